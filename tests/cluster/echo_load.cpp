#include "tests/cluster/echo_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "tools/ctgcall/wire.h"
#include "wire/big_endian.h"
#include "wire/ctg_header.h"
#include "wire/ebcdic037.h"

namespace cluster_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSession = 1;
constexpr size_t kMostData = 600;

enum class Step { Ok, Ended, Silent, Cut };

// Never negative, since poll takes a negative timeout as no limit: a deadline already past gives
// 0, which still picks up bytes that have arrived.
int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// A connection to HAProxy's frontend on 127.0.0.1; -1 when none is had.
int Connect(uint16_t port, uint16_t &localPort)
{
    const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    socklen_t length = sizeof address;
    if (connect(connection, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(connection, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(connection);
        return -1;
    }
    // getsockname has overwritten the address with the local end, so this is the port the system
    // chose for the client, not the one connected to.
    localPort = ntohs(address.sin_port);
    return connection;
}

Step SendAll(int connection, const ctgcall::Bytes &bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the whole test process.
        const ssize_t count = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            return Step::Ended;
        sent += static_cast<size_t>(count);
    }
    return Step::Ok;
}

// Reads exactly size bytes: Ended when the connection ends before the first,
// Cut when it ends inside them, Silent when the deadline passes.
Step ReadExactly(int connection, uint8_t *into, size_t size, Clock::time_point deadline)
{
    size_t held = 0;
    // A size of 0 returns Ok without touching the socket, as for a reply that is all header. The
    // deadline is absolute, so a reply arriving in pieces gets no extra time for each piece.
    while (held < size) {
        pollfd readable{connection, POLLIN, 0};
        if (poll(&readable, 1, MillisecondsUntil(deadline)) <= 0)
            return Step::Silent;
        const ssize_t count = recv(connection, into + held, size - held, 0);
        if (count <= 0)
            return held == 0 ? Step::Ended : Step::Cut;
        held += static_cast<size_t>(count);
    }
    return Step::Ok;
}

// The request's data: who sent it and its number, then random bytes, so
// that a reply meant for another request or conversation cannot pass.
std::string RequestData(size_t client, uint64_t sequence, std::mt19937_64 &random)
{
    std::string data = std::to_string(client) + ":" + std::to_string(sequence) + ":";
    // Adds 0 to 599 random bytes: client 2's request 7 begins "2:7:" and is 4 to 603 bytes long.
    const size_t size = data.size() + random() % kMostData;
    while (data.size() < size)
        data.push_back(static_cast<char>(random()));
    return data;
}

} // namespace

// The vectors get their full size before the first thread starts, as the clients index them and
// they must not grow afterwards.
EchoLoad::EchoLoad(uint16_t port, size_t clients, std::chrono::seconds replyBound)
    : port_(port), replyBound_(replyBound), answeredEach_(clients), ports_(clients)
{
    for (size_t client = 0; client < clients; ++client)
        threads_.emplace_back([this, client] { Client(client); });
}

EchoLoad::~EchoLoad()
{
    Stop();
}

// A client waiting for a reply notices stopping_ once that reply comes or its bound passes, so the
// join can take that long. A second call finds nothing joinable and does nothing.
void EchoLoad::Stop()
{
    stopping_ = true;
    for (std::thread &thread : threads_)
        if (thread.joinable())
            thread.join();
}

void EchoLoad::Client(size_t client)
{
    // Lives across conversations, so a client's request numbers go on rising after a reconnect and
    // are not used twice.
    uint64_t sequence = 0;
    while (!stopping_)
        Converse(client, sequence);
}

void EchoLoad::Converse(size_t client, uint64_t &sequence)
{
    // Seeded from client and request number, so a run's data can be repeated: client 2 starting at
    // request 5 uses 2000011.
    std::mt19937_64 random(client * 1000003 + sequence);
    uint16_t localPort = 0;
    const int connection = Connect(port_, localPort);
    if (connection < 0) {
        std::lock_guard lock(mutex_);
        faults_.push_back("client " + std::to_string(client) + " could not connect to HAProxy: " + std::strerror(errno));
        stopping_ = true;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ports_[client] = localPort;
    }
    const ctgcall::Bytes program = wire::EncodeEbcdic037("ECHO");
    // Just the first request of a connection asks to attach; the later ones go on in the same
    // session.
    for (bool attach = true; !stopping_; attach = false) {
        const std::string data = RequestData(client, sequence++, random);
        const Clock::time_point deadline = Clock::now() + replyBound_;
        Step step = SendAll(connection, ctgcall::CtgRequest(attach, kSession, program, data));
        uint8_t header[wire::kCtgHeaderLength];
        if (step == Step::Ok)
            step = ReadExactly(connection, header, sizeof header, deadline);
        ctgcall::Bytes body;
        if (step == Step::Ok) {
            const uint32_t length = wire::ReadBigEndian32(header);
            // The length counts the header too, so the body is the rest; a length below the
            // header's size gives an empty body rather than wrapping round to a huge one.
            body.resize(length >= sizeof header ? length - sizeof header : 0);
            step = ReadExactly(connection, body.data(), body.size(), deadline);
            // The header has already come, so an end before the body's first byte still cuts a
            // reply short.
            if (step == Step::Ended)
                step = Step::Cut;
        }
        std::string replied;
        std::lock_guard lock(mutex_);
        if (step == Step::Ok && header[wire::kCtgRoleOffset] == wire::kCtgRoleServer &&
            header[wire::kCtgTypeOffset] == wire::kCtgTypeResponse &&
            ctgcall::ApplicationData(body.data(), body.size(), replied) && replied == data) {
            ++answeredEach_[client];
            answered_.notify_all();
            continue;
        }
        if (step == Step::Ok || step == Step::Cut) {
            faults_.push_back("client " + std::to_string(client) + " request " + std::to_string(sequence - 1) + ": " +
                              (step == Step::Cut ? "a reply cut short" : "a reply otherwise than sent"));
            // Reached with Ok when the reply came whole but its role, type or data did not match.
            stopping_ = true;
        } else if (!stopping_ || step == Step::Ended) {
            ++lost_;
            endings_.push_back({client, localPort,
                                step == Step::Ended ? "the connection ended"
                                                    : "no reply within " + std::to_string(replyBound_.count()) + " s"});
        }
        break;
    }
    close(connection);
}

std::vector<uint64_t> EchoLoad::AnsweredEach() const
{
    std::lock_guard lock(mutex_);
    return answeredEach_;
}

// A fault ends the wait too, and the check after it turns that into false, as a passed bound does.
// The list may name fewer clients than there are, but not more.
bool EchoLoad::WaitAnswered(const std::vector<uint64_t> &least, std::chrono::seconds bound)
{
    std::unique_lock lock(mutex_);
    return answered_.wait_for(lock, bound, [&] {
        if (!faults_.empty())
            return true;
        for (size_t client = 0; client < least.size(); ++client)
            if (answeredEach_[client] < least[client])
                return false;
        return true;
    }) && faults_.empty();
}

std::vector<uint16_t> EchoLoad::Ports() const
{
    std::lock_guard lock(mutex_);
    return ports_;
}

uint64_t EchoLoad::Answered() const
{
    std::lock_guard lock(mutex_);
    uint64_t answered = 0;
    for (const uint64_t each : answeredEach_)
        answered += each;
    return answered;
}

uint64_t EchoLoad::Lost() const
{
    std::lock_guard lock(mutex_);
    return lost_;
}

std::vector<Ending> EchoLoad::Endings() const
{
    std::lock_guard lock(mutex_);
    return endings_;
}

std::vector<std::string> EchoLoad::Faults() const
{
    std::lock_guard lock(mutex_);
    return faults_;
}

} // namespace cluster_test
