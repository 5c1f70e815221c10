// ctgcall: calls a transaction program of the region through the host, as a
// CTG client (or an ISC peer) would, and prints each reply decoded; or puts
// load on the host from many conversations at once and prints what it
// measured.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tools/ctgcall/conversation_run.h"
#include "tools/ctgcall/ebcdic_text.h"
#include "tools/ctgcall/load_run.h"
#include "tools/ctgcall/reply_printer.h"

namespace ctgcall {
namespace {

constexpr uint16_t kDefaultCtgPort = 2006;
constexpr uint16_t kDefaultIscPort = 2007;
constexpr int kUsageError = 2;

bool ReadFile(const std::string &path, std::string &data)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// What the wire can carry: an ISC request names its program in 8 bytes, a
// CTG attach in its FMH-5, and a CTG request's data fits one GDS variable.
std::string CheckRequest(const CallOptions &options)
{
    if (options.program.empty())
        return "--program names no program";
    if (options.isc && options.program.size() > wire::kP2PNameLength)
        return "an ISC request names a program of 8 characters at most";
    if (!options.isc && options.program.size() > kFmh5NameLimit)
        return "a CTG attach names a program of " + std::to_string(kFmh5NameLimit) + " characters at most";
    if (!options.isc && options.data.size() > wire::kGdsDataLimit)
        return "a CTG request carries " + std::to_string(wire::kGdsDataLimit) + " bytes of data at most, not " +
               std::to_string(options.data.size());
    return {};
}

int CallOnce(const CallOptions &options)
{
    RunHandlers handlers;
    handlers.reply = [&](const Bytes &reply) { PrintReply(stdout, reply, options.isc); };
    handlers.conversationEnded = [] { std::printf("the host ended the conversation\n"); };
    std::string error;
    const bool ok = RunRequests(options, 1, handlers, error);
    std::fflush(stdout);
    if (!ok) {
        std::fprintf(stderr, "ctgcall: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

} // namespace
} // namespace ctgcall

int main(int argc, char **argv)
{
    using namespace ctgcall;
    CallOptions options;
    int port = 0;
    std::string file;
    unsigned connections = 0;
    double timeoutSeconds = 10;

    CLI::App app{"Calls a transaction program through the host's CTG or ISC listener and prints each reply"
                 " decoded; with --connections, puts load on the host and prints what it measured."};
    app.add_option("--host", options.host, "host to connect to")->capture_default_str();
    app.add_option("--port", port, "port of the listener (default 2006, with --isc 2007)")->check(CLI::Range(1, 65535));
    app.add_flag("--isc", options.isc, "speak ISC (P2P requests) instead of CTG");
    app.add_option("--program", options.program, "transaction program to call, e.g. ECHO, MORE, PUSH, QUIT")
        ->required();
    auto *data = app.add_option("--data", options.data, "the request's data, as text");
    app.add_option("--file", file, "a file whose bytes are the request's data")->excludes(data);
    app.add_option("--repeat", options.repeat, "requests to make on each conversation")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--connections", connections, "run this many conversations in parallel and measure them")
        ->check(CLI::PositiveNumber);
    app.add_option("--timeout", timeoutSeconds, "seconds to wait for each request's replies")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &failure) {
        const int status = app.exit(failure);
        return status == 0 ? 0 : kUsageError;
    }

    if (!file.empty() && !ReadFile(file, options.data)) {
        std::fprintf(stderr, "ctgcall: cannot read %s\n", file.c_str());
        return kUsageError;
    }
    options.port = static_cast<uint16_t>(port != 0 ? port : options.isc ? kDefaultIscPort : kDefaultCtgPort);
    options.timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
    if (const std::string problem = CheckRequest(options); !problem.empty()) {
        std::fprintf(stderr, "ctgcall: %s\n", problem.c_str());
        return kUsageError;
    }
    std::string error;
    if (!LoadEbcdicTables(error)) {
        std::fprintf(stderr, "ctgcall: %s\n", error.c_str());
        return 1;
    }
    return connections == 0 ? CallOnce(options) : RunLoad(options, connections, stdout);
}
