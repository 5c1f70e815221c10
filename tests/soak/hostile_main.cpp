// Hostile peers against ostrin-host and the sample region, while well-behaved
// conversations run beside them.
//
// The well-behaved conversations (half CTG, half ISC) make ECHO requests and
// check every reply, first alone, then while the hostile peers do their
// worst: a slow sender giving one header byte a second against a 2-second
// receive time-out and then falling silent, one that keeps trickling a
// header a byte a second until request_timeout ends it, a QUIT with a
// request behind it whose whole reply must come, random garbage, length
// words far beyond what the host holds (a CTG one with and without the bytes
// behind it), a thousand connections opened and closed at once, sockets half
// closed after a whole request or in the middle of a header, a peer that
// never reads its replies against a 2-second send time-out, as many idle
// sockets from one address as an endpoint may hold in all, while a client
// from another address must still be served, and a peer of an endpoint that
// traces every packet into a FIFO that nobody reads. Every well-behaved reply
// must come; each hostile conversation must
// end, by the host, with at most one message of the connector's (exactly one
// where its failure is certain); and no other conversation may log a failure.
// Then P2P messages of max_request bytes, all but the last byte sent, are
// held open together beyond max_memory: the host must refuse some of them.
// The p99 latency of the well-behaved requests, alone and beside the hostile
// peers, is printed, and checked against a bound when one is given.
//
// Usage: hostile-peers [--well-behaved N] [--requests M] [--connect-close K]
//                      [--slow-bytes B] [--latency-bound RATIO]
#include <CLI/CLI.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <latch>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/soak/host_checks.h"
#include "tests/soak/soak_client.h"
#include "tools/ctgcall/load_run.h"
#include "tools/ctgcall/wire.h"
#include "wire/ebcdic037.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxRequest = 256 * 1024;
// The most conversations an endpoint holds, and the idle sockets that would
// fill it from one address: a quarter of them are held.
constexpr unsigned kMaxConversations = 600;
constexpr char kIdleAddress[] = "127.0.0.3";
constexpr char kFloodAddress[] = "127.0.0.4";
// What all conversations' buffers may hold: less than the messages held open
// would take together.
constexpr uint32_t kMaxMemory = 4 * kMaxRequest;
constexpr unsigned kHeldMessages = 8;
constexpr std::chrono::seconds kCloseBound{30};
// Longer than the slow sender's few bytes and its silence take.
constexpr int kRequestTimeout = 6;

// What one hostile peer did and what it got.
struct Hostile {
    std::string kind;
    uint16_t localPort = 0;
    bool failureCertain = false; // its conversation must log exactly one message
    bool hostMessage = false;    // the host itself must log one line for it
    bool hostMayLog = false;     // the host itself may log one line for it
    std::string got;             // what happened to it, or what went wrong
    bool ok = false;
    std::string from = "127.0.0.1"; // the address it connected from
    std::string listener;           // the endpoint it connected to
};

// A connection from the given loopback address (null: the one the kernel
// picks, 127.0.0.1).
int ConnectFrom(const char *from, uint16_t port, uint16_t &localPort)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket >= 0 && from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        if (bind(socket, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            close(socket);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket < 0 || connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (socket >= 0)
            close(socket);
        return -1;
    }
    const int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length);
    localPort = ntohs(local.sin_port);
    return socket;
}

int Connect(uint16_t port, uint16_t &localPort)
{
    return ConnectFrom(nullptr, port, localPort);
}

// Sends what the host takes; a host that has ended the conversation takes no
// more, which is no fault of the sender's.
void SendWhatIsTaken(int socket, const ctgcall::Bytes &bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t now = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (now <= 0)
            return;
        sent += static_cast<size_t>(now);
    }
}

// Waits for the host to end the conversation, reading and dropping whatever
// it sends; how long it took, or nothing when the bound passed first.
std::optional<double> AwaitClose(int socket, ctgcall::Bytes *received = nullptr)
{
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + kCloseBound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd watched{socket, POLLIN, 0};
        if (left <= 0 || poll(&watched, 1, static_cast<int>(left)) <= 0)
            return std::nullopt;
        uint8_t buffer[4096];
        const ssize_t count = recv(socket, buffer, sizeof buffer, 0);
        if (count <= 0)
            return std::chrono::duration<double>(Clock::now() - start).count();
        if (received != nullptr)
            received->insert(received->end(), buffer, buffer + count);
    }
}

std::string Closed(const std::optional<double> &after)
{
    if (!after)
        return "the host kept the conversation open";
    char text[64];
    std::snprintf(text, sizeof text, "closed by the host after %.1f s", *after);
    return text;
}

// The hostile peer has had its say: the host must end the conversation.
Hostile EndedByHost(Hostile peer, int socket)
{
    peer.got = Closed(AwaitClose(socket));
    peer.ok = peer.got.rfind("closed", 0) == 0;
    close(socket);
    return peer;
}

ctgcall::Bytes EchoRequest(const std::string &data)
{
    return ctgcall::CtgRequest(true, 1, wire::EncodeEbcdic037("ECHO"), data);
}

// One byte a second, each within the time-out, then nothing: the time-out
// ends it. Between the bytes the peer waits on its socket, so an early end is
// seen at once.
Hostile SlowSender(uint16_t port, unsigned bytes)
{
    Hostile peer{"slow sender", 0, true};
    const int socket = Connect(port, peer.localPort);
    const ctgcall::Bytes request = EchoRequest("slow");
    for (unsigned i = 0; i < bytes && i < request.size(); ++i) {
        SendWhatIsTaken(socket, {request[i]});
        pollfd watched{socket, POLLIN, 0};
        if (poll(&watched, 1, 1000) != 0) {
            peer.got = "ended by the host while it was still sending";
            close(socket);
            return peer;
        }
    }
    return EndedByHost(std::move(peer), socket);
}

// A header trickled one byte a second, each within the receive time-out:
// request_timeout ends it while the peer still sends, with no reply, and the
// host says so.
Hostile HeaderTrickle(uint16_t port)
{
    Hostile peer{"header trickle", 0, true, true};
    const int socket = Connect(port, peer.localPort);
    const ctgcall::Bytes request = EchoRequest("trickled");
    const Clock::time_point start = Clock::now();
    for (uint8_t byte : request) {
        SendWhatIsTaken(socket, {byte});
        pollfd watched{socket, POLLIN, 0};
        if (poll(&watched, 1, 1000) != 0) {
            ctgcall::Bytes received;
            const std::optional<double> closed = AwaitClose(socket, &received);
            char text[96];
            std::snprintf(text, sizeof text, "ended by the host after %.1f s, %s",
                          std::chrono::duration<double>(Clock::now() - start).count(),
                          received.empty() ? "no reply" : "with a reply");
            peer.got = closed ? text : Closed(closed);
            peer.ok = closed.has_value() && received.empty();
            close(socket);
            return peer;
        }
    }
    peer.got = "the whole request went through, one byte a second";
    close(socket);
    return peer;
}

// An ISC QUIT whose reply is larger than the peer's receive buffer, a
// request right behind it, and the reply read in small pieces: the whole
// reply comes, then the end of stream, not a reset.
Hostile QuitWithARequestBehind(uint16_t port)
{
    Hostile peer{"QUIT with a request behind it", 0, false};
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 32 * 1024;
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        peer.got = "cannot connect";
        close(socket);
        return peer;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length);
    peer.localPort = ntohs(local.sin_port);
    std::string data(kMaxRequest - 16 * 1024, ' ');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    ctgcall::Bytes requests = ctgcall::P2PRequest(wire::EncodeEbcdic037("QUIT"), data);
    const ctgcall::Bytes behind = ctgcall::P2PRequest(wire::EncodeEbcdic037("ECHO"), "behind the quit");
    requests.insert(requests.end(), behind.begin(), behind.end());
    std::thread sender([&] { SendWhatIsTaken(socket, requests); });
    ctgcall::Bytes received;
    int error = 0;
    for (;;) {
        pollfd watched{socket, POLLIN, 0};
        if (poll(&watched, 1, static_cast<int>(std::chrono::milliseconds(kCloseBound).count())) <= 0) {
            error = ETIMEDOUT;
            break;
        }
        uint8_t piece[1024];
        const ssize_t count = recv(socket, piece, sizeof piece, 0);
        if (count <= 0) {
            error = count < 0 ? errno : 0;
            break;
        }
        received.insert(received.end(), piece, piece + count);
    }
    shutdown(socket, SHUT_RDWR);
    sender.join();
    close(socket);
    // One P2P message, its count first, that carries the data.
    const bool whole =
        received.size() > ctgcall::kP2PCountLength &&
        wire::ReadBigEndian32(received.data()) == received.size() - ctgcall::kP2PCountLength &&
        std::search(received.begin(), received.end(), data.begin(), data.end()) != received.end();
    peer.got = std::string(whole ? "its whole reply, then " : "no whole reply, then ") +
               (error == 0 ? "the end of stream" : std::strerror(error));
    peer.ok = whole && error == 0;
    return peer;
}

Hostile Garbage(uint16_t port, bool isc, uint64_t seed)
{
    // A random P2P count or CTG length word may pass what the host holds,
    // which the host says.
    Hostile peer{isc ? "random garbage, ISC" : "random garbage, CTG", 0, false, false, true};
    const int socket = Connect(port, peer.localPort);
    std::mt19937_64 random(seed);
    ctgcall::Bytes garbage(200);
    for (uint8_t &byte : garbage)
        byte = static_cast<uint8_t>(random());
    SendWhatIsTaken(socket, garbage);
    return EndedByHost(std::move(peer), socket);
}

// Sends the bytes, as far as the host takes them, while waiting for the
// host to close: the peer is right when the host closes it.
Hostile ClosedWhileSending(Hostile peer, int socket, const ctgcall::Bytes &bytes)
{
    std::thread sender([&] { SendWhatIsTaken(socket, bytes); });
    peer.got = Closed(AwaitClose(socket));
    shutdown(socket, SHUT_RDWR);
    sender.join();
    peer.ok = peer.got.rfind("closed", 0) == 0;
    close(socket);
    return peer;
}

// A length word far beyond what the host holds for a conversation, and more
// bytes than it holds: a CTG header's total length, or the count before a
// P2P message.
Hostile Oversized(uint16_t port, bool isc)
{
    Hostile peer{isc ? "oversized P2P count" : "oversized CTG length word", 0, true, true};
    const int socket = Connect(port, peer.localPort);
    ctgcall::Bytes packet = isc ? ctgcall::P2PRequest(wire::EncodeEbcdic037("ECHO"), "") : EchoRequest("");
    packet[0] = 0x7F;
    packet.resize(kMaxRequest + 64 * 1024, 0x5A);
    return ClosedWhileSending(std::move(peer), socket, packet);
}

// A CTG header announcing far more than max_request, a little of the body,
// then silence: the host refuses it at the header, not once max_request
// bytes have come or the receive time-out has passed.
Hostile AnnouncedBeyondMaxRequest(uint16_t port)
{
    Hostile peer{"CTG length word, then silence", 0, true, true};
    const int socket = Connect(port, peer.localPort);
    ctgcall::Bytes packet = EchoRequest("");
    const uint32_t announced = 64u << 20;
    for (int i = 0; i < 4; ++i)
        packet[static_cast<size_t>(i)] = static_cast<uint8_t>(announced >> (24 - 8 * i));
    packet.resize(4096, 0x5A);
    SendWhatIsTaken(socket, packet);
    return EndedByHost(std::move(peer), socket);
}

// A P2P message of max_request bytes, all but its last byte sent, then
// silence: held until the receive time-out, unless the host's buffers would
// pass max_memory, which refuses it at once.
Hostile HeldMessage(uint16_t port)
{
    Hostile peer{"P2P message held open", 0, true, false, true};
    const int socket = Connect(port, peer.localPort);
    ctgcall::Bytes message(4 + kMaxRequest - 1, 0x5A);
    for (int i = 0; i < 4; ++i)
        message[static_cast<size_t>(i)] = static_cast<uint8_t>(kMaxRequest >> (24 - 8 * i));
    return ClosedWhileSending(std::move(peer), socket, message);
}

// Requests, and never a reply read: the host's sends stall until its send
// time-out ends the conversation. The peer sends while the host takes its
// bytes and waits, without reading, for the host to end it.
Hostile NeverReads(uint16_t port)
{
    Hostile peer{"never reads its replies", 0, true};
    const int socket = Connect(port, peer.localPort);
    const int small = 4096;
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const ctgcall::Bytes request = EchoRequest(std::string(16 * 1024, 'r'));
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + kCloseBound;
    size_t sent = 0;
    bool ended = false;
    while (!ended && Clock::now() < deadline && sent < (size_t{64} << 20)) {
        const ssize_t now = send(socket, request.data() + sent % request.size(),
                                 request.size() - sent % request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (now > 0) {
            sent += static_cast<size_t>(now);
            continue;
        }
        if (now < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break; // the host has reset the connection
        pollfd watched{socket, POLLOUT | POLLRDHUP, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (poll(&watched, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0)
            break;
        ended = (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    pollfd watched{socket, POLLRDHUP, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ended = ended || (poll(&watched, 1, static_cast<int>(std::max<long long>(left, 0))) == 1);
    peer.got = ended ? Closed(std::chrono::duration<double>(Clock::now() - start).count()) : Closed(std::nullopt);
    peer.ok = ended;
    close(socket);
    return peer;
}

// CTG2 dumps every packet into a FIFO that a reader holds open and never
// reads: far more trace than the host holds, and every request is still
// answered, while the host says it leaves trace lines out.
constexpr char kUnreadTrace[] = "unread-trace.fifo";
constexpr unsigned kUnreadTraceRequests = 200;

std::string UnreadTraceEndpoint()
{
    return std::string("[[endpoint]]\nname = \"CTG2\"\ntype = 2\nlisten = \"127.0.0.1:0\"\n"
                       "[endpoint.store.Trace]\ntrace = \"yes\"\ndata-trace = \"dump\"\nfile = \"@DIR@/") +
           kUnreadTrace + "\"\n";
}

Hostile UnreadTrace(const e2e::HostUnderTest &host, uint16_t port)
{
    Hostile peer{"traced into a FIFO nobody reads", 0, false};
    std::string error;
    std::unique_ptr<soak::Client> client = soak::Client::Open(port, false, 1, error);
    const std::string data(1024, 't');
    unsigned answered = 0;
    while (client != nullptr && answered < kUnreadTraceRequests && client->Call("ECHO", data, error))
        ++answered;
    const bool told = soak::AwaitLogLines(host, "ostrin: trace output to " + host.Directory() + "/" + kUnreadTrace +
                                                    " does not keep up", 1, kCloseBound);
    peer.got = std::to_string(answered) + " of " + std::to_string(kUnreadTraceRequests) + " answered" +
               (told ? ", trace lines left out" : ", the log never said it left trace lines out") +
               (error.empty() ? "" : ": " + error);
    peer.ok = answered == kUnreadTraceRequests && told;
    return peer;
}

// A whole request, then no more to say: the reply still comes.
Hostile HalfClosedAfterRequest(uint16_t port)
{
    Hostile peer{"half-closed after a request", 0, false};
    const int socket = Connect(port, peer.localPort);
    const std::string data = "half closed";
    SendWhatIsTaken(socket, EchoRequest(data));
    shutdown(socket, SHUT_WR);
    ctgcall::Bytes received;
    const std::optional<double> after = AwaitClose(socket, &received);
    std::string replied;
    const bool whole = received.size() > wire::kCtgHeaderLength &&
                       ctgcall::ApplicationData(received.data() + wire::kCtgHeaderLength,
                                                received.size() - wire::kCtgHeaderLength, replied) &&
                       replied == data;
    peer.got = (whole ? "its reply, then " : "no whole reply, then ") + Closed(after);
    peer.ok = whole && after.has_value();
    close(socket);
    return peer;
}

Hostile HalfClosedInHeader(uint16_t port)
{
    Hostile peer{"half-closed inside a header", 0, true};
    const int socket = Connect(port, peer.localPort);
    const ctgcall::Bytes request = EchoRequest("x");
    SendWhatIsTaken(socket, ctgcall::Bytes(request.begin(), request.begin() + 5));
    shutdown(socket, SHUT_WR);
    return EndedByHost(std::move(peer), socket);
}

// One ECHO's reply, whole, within the bound: its application data.
std::optional<std::string> EchoReply(int socket)
{
    ctgcall::Bytes received;
    const Clock::time_point deadline = Clock::now() + kCloseBound;
    for (;;) {
        if (received.size() >= wire::kCtgHeaderLength) {
            const size_t length = wire::ReadBigEndian32(received.data());
            std::string data;
            if (received.size() >= length &&
                ctgcall::ApplicationData(received.data() + wire::kCtgHeaderLength, length - wire::kCtgHeaderLength,
                                         data))
                return data;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd watched{socket, POLLIN, 0};
        if (left <= 0 || poll(&watched, 1, static_cast<int>(left)) <= 0)
            return std::nullopt;
        uint8_t buffer[4096];
        const ssize_t count = recv(socket, buffer, sizeof buffer, 0);
        if (count <= 0)
            return std::nullopt;
        received.insert(received.end(), buffer, buffer + count);
    }
}

// Idle sockets from one address, as many as the endpoint holds in all, then a
// client from another address: the bound per peer address keeps them from
// shutting it out. The host accepts in the order peers connected, so the
// client comes after every idle socket.
Hostile IdleFromOneAddress(uint16_t port)
{
    Hostile peer{"idle sockets from one address", 0, false};
    std::vector<int> idle;
    for (unsigned i = 0; i < kMaxConversations; ++i) {
        uint16_t localPort = 0;
        if (const int socket = ConnectFrom(kIdleAddress, port, localPort); socket >= 0)
            idle.push_back(socket);
    }
    peer.from = "127.0.0.2";
    const int client = ConnectFrom(peer.from.c_str(), port, peer.localPort);
    const std::string data = "from another address";
    SendWhatIsTaken(client, EchoRequest(data));
    const std::optional<std::string> reply = EchoReply(client);
    peer.ok = idle.size() == kMaxConversations && reply == data;
    peer.got = std::to_string(idle.size()) + " idle sockets; a client from 127.0.0.2 " +
               (reply == data ? "was served" : "got no reply");
    for (int socket : idle)
        close(socket);
    close(client);
    return peer;
}

// Opens and closes connections as fast as it can, from an address of its
// own, as one flooding client does: the bound on what one address holds
// meets the flood, not the other peers; how many it opened.
size_t ConnectAndClose(uint16_t port, size_t count)
{
    size_t opened = 0;
    for (size_t i = 0; i < count; ++i) {
        uint16_t localPort = 0;
        const int socket = ConnectFrom(kFloodAddress, port, localPort);
        if (socket >= 0) {
            ++opened;
            close(socket);
        }
    }
    return opened;
}

struct WellBehaved {
    std::mutex lock;
    std::vector<double> latencies; // milliseconds
    std::vector<uint16_t> localPorts;
    uint64_t requests = 0;
    std::string error;
};

// ECHO requests of 1 KiB on each conversation: at least `requests` of them,
// and for as long as `busy` says the hostile peers are at work. Every
// conversation is open before `open` is counted down, so the hostile peers
// meet clients that are already being served.
void RunWellBehaved(WellBehaved &run, unsigned conversations, unsigned requests, uint16_t ctgPort,
                    uint16_t iscPort, const std::atomic<bool> *busy, std::latch *open)
{
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < conversations; ++i)
        threads.emplace_back([&, i] {
            const bool isc = i % 2 == 1;
            std::string error;
            auto client = soak::Client::Open(isc ? iscPort : ctgPort, isc, i + 1, error);
            if (open != nullptr)
                open->count_down();
            std::vector<double> latencies;
            std::mt19937_64 random(i);
            std::string data(1024, '\0');
            for (char &byte : data)
                byte = static_cast<char>(random());
            for (unsigned request = 0;
                 client != nullptr && (request < requests || (busy != nullptr && *busy)) && request < 1000000;
                 ++request) {
                const Clock::time_point start = Clock::now();
                if (!client->Call("ECHO", data, error)) {
                    client.reset();
                    break;
                }
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            std::lock_guard guard(run.lock);
            run.latencies.insert(run.latencies.end(), latencies.begin(), latencies.end());
            run.requests += latencies.size();
            if (client == nullptr && run.error.empty())
                run.error = "well-behaved conversation " + std::to_string(i) + ": " + error;
        });
    for (std::thread &thread : threads)
        thread.join();
    std::sort(run.latencies.begin(), run.latencies.end());
}

} // namespace

int main(int argc, char **argv)
{
    unsigned wellBehaved = 50;
    unsigned requests = 100;
    size_t connectClose = 1000;
    unsigned slowBytes = 3;
    double latencyBound = 0;
    CLI::App app{"Hostile peers against ostrin-host while well-behaved conversations run."};
    app.add_option("--well-behaved", wellBehaved, "well-behaved conversations")->capture_default_str();
    app.add_option("--requests", requests, "ECHO requests of each, at least")->capture_default_str();
    app.add_option("--connect-close", connectClose, "connections opened and closed at once")->capture_default_str();
    app.add_option("--slow-bytes", slowBytes, "bytes the slow sender sends, one a second")->capture_default_str();
    app.add_option("--latency-bound", latencyBound, "fail when the loaded p99 exceeds the unloaded p99 this often");
    CLI11_PARSE(app, argc, argv);

    std::string error;
    e2e::HostUnderTest host;
    if (!host.Start(soak::HostConfig("max_request = " + std::to_string(kMaxRequest) + "\nmax_memory = " +
                                         std::to_string(kMaxMemory) + "\nsend_timeout = 2\nrequest_timeout = " +
                                         std::to_string(kRequestTimeout) + "\nmax_conversations = " +
                                         std::to_string(kMaxConversations) + "\n",
                                     "[endpoint.store.Operation]\ntimeout = \"2\"\n") +
                        UnreadTraceEndpoint(),
                    error)) {
        std::fprintf(stderr, "hostile-peers: %s\n", error.c_str());
        return 1;
    }
    const uint16_t ctgPort = host.Port("CTG1");
    const uint16_t iscPort = host.Port("ISC1");
    // Made before CTG2's first conversation opens it, and held until the
    // host has stopped.
    const std::string unreadTrace = host.Directory() + "/" + kUnreadTrace;
    const int unreadTraceReader = mkfifo(unreadTrace.c_str(), 0600) == 0
                                      ? open(unreadTrace.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                      : -1;
    if (unreadTraceReader < 0) {
        std::fprintf(stderr, "hostile-peers: cannot make the FIFO %s: %s\n", unreadTrace.c_str(),
                     std::strerror(errno));
        return 1;
    }

    WellBehaved alone;
    RunWellBehaved(alone, wellBehaved, requests, ctgPort, iscPort, nullptr, nullptr);

    std::atomic<bool> busy{true};
    WellBehaved beside;
    std::latch besideOpen(wellBehaved);
    std::thread wellBehavedThread(
        [&] { RunWellBehaved(beside, wellBehaved, requests, ctgPort, iscPort, &busy, &besideOpen); });
    besideOpen.wait();
    std::vector<Hostile> hostiles;
    std::mutex hostileLock;
    std::atomic<size_t> opened{0};
    {
        std::vector<std::thread> peers;
        peers.reserve(32);
        const auto keep = [&](const char *listener, Hostile peer) {
            peer.listener = listener;
            std::lock_guard guard(hostileLock);
            hostiles.push_back(std::move(peer));
        };
        peers.emplace_back([&] { keep("CTG1", SlowSender(ctgPort, slowBytes)); });
        peers.emplace_back([&] { keep("CTG1", NeverReads(ctgPort)); });
        peers.emplace_back([&] { keep("CTG1", IdleFromOneAddress(ctgPort)); });
        peers.emplace_back([&] { keep("CTG1", HeaderTrickle(ctgPort)); });
        for (int i = 0; i < 2; ++i)
            peers.emplace_back([&] { keep("ISC1", QuitWithARequestBehind(iscPort)); });
        peers.emplace_back([&] { keep("CTG2", UnreadTrace(host, host.Port("CTG2"))); });
        for (uint64_t seed = 1; seed <= 8; ++seed)
            peers.emplace_back([&, seed] {
                keep(seed % 2 ? "ISC1" : "CTG1", Garbage(seed % 2 ? iscPort : ctgPort, seed % 2 == 1, seed));
            });
        for (int i = 0; i < 4; ++i)
            peers.emplace_back(
                [&, i] { keep(i % 2 ? "ISC1" : "CTG1", Oversized(i % 2 ? iscPort : ctgPort, i % 2 == 1)); });
        for (int i = 0; i < 4; ++i)
            peers.emplace_back([&] { keep("CTG1", AnnouncedBeyondMaxRequest(ctgPort)); });
        for (int i = 0; i < 5; ++i) {
            peers.emplace_back([&] { keep("CTG1", HalfClosedAfterRequest(ctgPort)); });
            peers.emplace_back([&] { keep("CTG1", HalfClosedInHeader(ctgPort)); });
        }
        for (int i = 0; i < 4; ++i)
            peers.emplace_back([&, i] { opened += ConnectAndClose(i % 2 ? iscPort : ctgPort, connectClose / 4); });
        for (std::thread &peer : peers)
            peer.join();
        // Alone, so that no other hostile peer's request meets max_memory.
        peers.clear();
        for (unsigned i = 0; i < kHeldMessages; ++i)
            peers.emplace_back([&] { keep("ISC1", HeldMessage(iscPort)); });
        for (std::thread &peer : peers)
            peer.join();
    }
    busy = false;
    wellBehavedThread.join();

    const std::vector<std::string> log = soak::HostLog(host);
    std::set<unsigned long> failing;
    bool clean = alone.error.empty() && beside.error.empty();
    std::printf("%-30s %-60s %s\n", "hostile peer", "what it got", "messages logged for it");
    for (Hostile &peer : hostiles) {
        const std::optional<unsigned long> conversation =
            soak::ConversationFrom(log, peer.from, peer.localPort, peer.listener);
        size_t connectorLines = 0;
        size_t hostLines = 0;
        if (conversation) {
            failing.insert(*conversation);
            for (const std::string &line : soak::LinesOf(log, *conversation))
                ++(line.find("ISC connector:") != std::string::npos ? connectorLines : hostLines);
        }
        const bool logged = connectorLines <= 1 && (!peer.failureCertain || connectorLines == 1) &&
                            (peer.hostMessage ? hostLines == 1 : hostLines <= (peer.hostMayLog ? 1u : 0u));
        peer.ok = peer.ok && logged;
        clean = clean && peer.ok;
        std::printf("%-30s %-60s %zu of the connector's, %zu of the host's%s\n", peer.kind.c_str(),
                    peer.got.c_str(), connectorLines, hostLines, peer.ok ? "" : "  <- wrong");
    }
    // The idle sockets' conversations that a time-out ended may say so, once
    // each.
    for (const unsigned long conversation : soak::ConversationsFrom(log, kIdleAddress)) {
        failing.insert(conversation);
        size_t connectorLines = 0;
        for (const std::string &line : soak::LinesOf(log, conversation))
            connectorLines += line.find("ISC connector:") != std::string::npos ? 1 : 0;
        if (connectorLines > 1) {
            std::printf("hostile-peers: idle conversation %lu logged %zu messages\n", conversation, connectorLines);
            clean = false;
        }
    }
    std::printf("%-30s %zu of %zu opened and closed\n", "connect and close", opened.load(), connectClose / 4 * 4);
    const auto overMemory = static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const std::string &line) {
        return line.find("past max_memory") != std::string::npos;
    }));
    std::printf("%-30s %zu of %u refused for max_memory\n", "P2P messages held open", overMemory, kHeldMessages);
    if (overMemory == 0) {
        std::printf("hostile-peers: the messages held open took the host's buffers past max_memory unrefused\n");
        clean = false;
    }

    const double p99Alone = ctgcall::Percentile(alone.latencies, 99);
    const double p99Beside = ctgcall::Percentile(beside.latencies, 99);
    const double ratio = p99Alone > 0 ? p99Beside / p99Alone : 0;
    std::printf("well-behaved: %llu requests alone, p99 %.3f ms; %llu beside the hostile peers, p99 %.3f ms "
                "(%.2f times)\n",
                static_cast<unsigned long long>(alone.requests), p99Alone,
                static_cast<unsigned long long>(beside.requests), p99Beside, ratio);
    for (const std::string *failure : {&alone.error, &beside.error})
        if (!failure->empty())
            std::printf("hostile-peers: %s\n", failure->c_str());
    if (latencyBound > 0 && ratio > latencyBound) {
        std::printf("hostile-peers: the p99 beside the hostile peers is more than %.1f times the p99 alone\n",
                    latencyBound);
        clean = false;
    }
    if (const std::string problems = soak::StopCleanly(host, failing); !problems.empty()) {
        std::printf("hostile-peers: %s\n", problems.c_str());
        clean = false;
    }
    close(unreadTraceReader);
    std::printf("hostile-peers: %s\n", clean ? "clean" : "FAILED");
    return clean ? 0 : 1;
}
