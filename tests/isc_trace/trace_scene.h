// The scene of isc-trace's tests: a folder of their own for the files they
// make, captures written with libpcap's writer from the packets of
// tests/support/packets.h, and what isc-trace prints, as lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/packets.h"
#include "tools/isc-trace/capture_writer.h"

namespace isctrace_test {

using packets::Bytes;

inline Bytes operator+(Bytes left, const Bytes &right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

inline Bytes Cut(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// What a function prints to a stream, as its lines.
inline std::vector<std::string> LinesOf(const std::function<void(std::FILE *)> &print)
{
    char *text = nullptr;
    size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    print(out);
    std::fclose(out);
    std::vector<std::string> lines;
    std::string all(text, size);
    std::free(text);
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\n', at);
        lines.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    return lines;
}

// A client's attach and the server's reply, session 7: the conversation the
// captures carry.
inline Bytes ClientAttach()
{
    return packets::CtgPacket(wire::kCtgTypeAttach, 7, wire::kCtgRoleClient,
                              packets::GdsVariable(0x12ff, std::string_view("hello, region")));
}

inline Bytes ServerReply()
{
    return packets::CtgPacket(wire::kCtgTypeResponse, 7, wire::kCtgRoleServer,
                              packets::GdsVariable(0x12ff, std::string_view("hello, region")));
}

class TraceScene : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "isc-trace-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string File(const std::string &name) const { return (folder / name).string(); }

    static void WriteFile(const std::string &path, const Bytes &bytes)
    {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }

    std::filesystem::path folder;
};

} // namespace isctrace_test
