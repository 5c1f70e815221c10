// The end of a conversation as a slow ISC peer of the sample region sees it:
// every reply the host sent arrives whole and then the end of stream, never
// a reset, also when the peer had sent more behind its last request, whether
// the region ended the conversation (QUIT) or the host shut down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/host_under_test.h"
#include "tests/support/packets.h"
#include "wire/ebcdic037.h"
#include "wire/framing.h"

namespace e2e {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr auto kWait = std::chrono::seconds(30);

// A peer whose receive buffer is small, so most of a large reply waits in
// the host's send buffer while the peer reads.
int ConnectSmall(uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 32 * 1024;
    const int one = 1;
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(socket);
        return -1;
    }
    const timeval bound{kWait.count(), 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return socket;
}

// One P2P request: the program's name in 8 EBCDIC bytes, blank-padded, then
// the data, the whole preceded by its length.
Bytes Request(const Bytes &programEbcdic, const std::string &data)
{
    return packets::P2PMessage(packets::P2PRequest(programEbcdic, data));
}

const Bytes kQuit = wire::EncodeEbcdic037("QUIT");
const Bytes kEcho = wire::EncodeEbcdic037("ECHO");

bool SendAll(int socket, const Bytes &bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t now = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (now <= 0)
            return false;
        sent += static_cast<size_t>(now);
    }
    return true;
}

// What the peer reads in small pieces, and how its stream ended: 0 at the end
// of stream, else the error (a reset: ECONNRESET).
struct Read {
    Bytes bytes;
    int error = 0;
};

// Reads one more piece; false at the end of the stream or an error.
bool ReadPiece(int socket, Read &read)
{
    uint8_t piece[1024];
    const ssize_t count = recv(socket, piece, sizeof piece, 0);
    if (count <= 0) {
        read.error = count < 0 ? errno : 0;
        return false;
    }
    read.bytes.insert(read.bytes.end(), piece, piece + count);
    return true;
}

// The whole P2P messages at the front of bytes; the rest is left over.
std::vector<Bytes> Messages(const Bytes &bytes, size_t &leftOver)
{
    std::vector<Bytes> messages;
    size_t at = 0;
    for (;;) {
        const wire::Frame frame = wire::FramePacket(bytes.data() + at, bytes.size() - at, wire::Framing::P2PCount);
        if (frame.status != wire::FrameStatus::WholePacket)
            break;
        messages.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + wire::kP2PCountLength),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + frame.length));
        at += frame.length;
    }
    leftOver = bytes.size() - at;
    return messages;
}

bool Carries(const Bytes &reply, const std::string &data)
{
    return std::search(reply.begin(), reply.end(), data.begin(), data.end()) != reply.end();
}

// Letters, beginning at the shift's one, so each request's data differs.
std::string Data(size_t size, size_t shift)
{
    std::string data(size, ' ');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + (i + shift) % 26);
    return data;
}

class Closing : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(host.Start(TestConfig(), error)) << error;
    }

    HostUnderTest host;
};

TEST_F(Closing, AQuitWithARequestBehindItGetsItsWholeReplyAndThenTheEnd)
{
    const int peer = ConnectSmall(host.Port("ISC1"));
    ASSERT_GE(peer, 0);
    const std::string data = Data(300 * 1000, 0);
    Bytes requests = Request(kQuit, data);
    const Bytes behind = Request(kEcho, "behind the quit");
    requests.insert(requests.end(), behind.begin(), behind.end());
    std::thread sender([&] { SendAll(peer, requests); });
    Read read;
    while (ReadPiece(peer, read)) {
    }
    sender.join();
    close(peer);
    EXPECT_EQ(read.error, 0) << std::strerror(read.error) << " after " << read.bytes.size() << " bytes";
    size_t leftOver = 0;
    const std::vector<Bytes> replies = Messages(read.bytes, leftOver);
    ASSERT_EQ(replies.size(), 1u) << read.bytes.size() << " bytes";
    EXPECT_TRUE(Carries(replies[0], data)) << "the QUIT's reply carries its data";
    EXPECT_EQ(leftOver, 0u);
}

// Peers that keep one request ahead of the reply they read, in small
// pieces, when the host is told to stop: each reads every reply the host
// sent whole, and then the end of stream. A reply whose send the shutdown
// cut short may end the stream inside it; a reset may not.
TEST_F(Closing, AtSigtermPipelinedSlowReadersGetEveryReplyWholeAndThenTheEnd)
{
    constexpr int kPeers = 8;
    constexpr int kBeforeStop = 2; // replies each peer has read before the host is told to stop
    std::mutex lock;
    std::condition_variable progressed;
    int ready = 0;
    std::vector<Read> reads(kPeers);
    std::vector<std::vector<std::string>> sent(kPeers);
    std::vector<std::thread> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.emplace_back([&, i] {
            const int peer = ConnectSmall(host.Port("ISC1"));
            Read &read = reads[i];
            if (peer < 0) {
                read.error = errno;
                std::lock_guard guard(lock);
                ++ready;
                progressed.notify_all();
                return;
            }
            const auto next = [&] {
                sent[i].push_back(Data(64 * 1024, sent[i].size()));
                return SendAll(peer, Request(kEcho, sent[i].back()));
            };
            bool sending = next() && next();
            size_t whole = 0;
            while (ReadPiece(peer, read)) {
                size_t leftOver = 0;
                const size_t now = Messages(read.bytes, leftOver).size();
                for (; whole < now; ++whole) {
                    if (whole + 1 == kBeforeStop) {
                        std::lock_guard guard(lock);
                        ++ready;
                        progressed.notify_all();
                    }
                    sending = sending && next();
                }
            }
            if (whole < kBeforeStop) {
                std::lock_guard guard(lock);
                ++ready;
                progressed.notify_all();
            }
            close(peer);
        });
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(progressed.wait_for(guard, kWait, [&] { return ready == kPeers; }));
    }
    EXPECT_EQ(host.Stop(), 0);
    for (std::thread &peer : peers)
        peer.join();
    for (int i = 0; i < kPeers; ++i) {
        const Read &read = reads[i];
        EXPECT_EQ(read.error, 0) << "peer " << i << ": " << std::strerror(read.error) << " after "
                                 << read.bytes.size() << " bytes";
        size_t leftOver = 0;
        const std::vector<Bytes> replies = Messages(read.bytes, leftOver);
        EXPECT_GE(replies.size(), static_cast<size_t>(kBeforeStop)) << "peer " << i;
        for (size_t reply = 0; reply < replies.size() && reply < sent[i].size(); ++reply)
            EXPECT_TRUE(Carries(replies[reply], sent[i][reply])) << "peer " << i << ", reply " << reply << " of " << replies.size() << ": " << replies[reply].size() << " bytes";
    }
}

} // namespace
} // namespace e2e
