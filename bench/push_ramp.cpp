// New conversations while a ramp of PUSH clients comes onto a host.
//
// Opens N CTG conversations to one endpoint, evenly over the ramp, each
// calling PUSH again as soon as its acknowledgement and the three pushed
// parts have arrived; and all the while, on the other endpoint, opens one
// new conversation after another, each sending one ECHO attach, timing from
// the connect to the first reply's last byte. Once the ramp is over the PUSH
// clients go on for the hold. Prints one "name value" line per figure.
//
// With --pid it also reads the host's deepest conversation stack: the
// resident part of each thread stack of --stack-kib (their pages are
// touched only as deep as the thread went), the largest of them.
//
// Usage: push_ramp --push-port P --probe-port Q [--clients N] [--ramp S]
//                  [--hold S] [--pid HOSTPID --stack-kib K]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_client.h"
#include "bench/sample_packets.h"
#include "wire/framing.h"

namespace {

using Clock = std::chrono::steady_clock;

bool SendAll(int socket, const bench::Bytes &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t wrote = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

// Whole CTG packets taken off the front of what has arrived.
size_t TakePackets(std::vector<uint8_t> &arrived)
{
    size_t packets = 0, used = 0;
    for (;;) {
        const wire::Frame frame =
            wire::FramePacket(arrived.data() + used, arrived.size() - used, wire::Framing::CtgHeaderLength);
        if (frame.status != wire::FrameStatus::WholePacket)
            break;
        used += frame.length;
        ++packets;
    }
    arrived.erase(arrived.begin(), arrived.begin() + static_cast<ptrdiff_t>(used));
    return packets;
}

struct PushClient {
    int socket = -1;
    std::vector<uint8_t> arrived;
    size_t packets = 0; // of the PUSH in progress: the acknowledgement and three parts
};

struct PushLoad {
    size_t connected = 0;
    size_t pushes = 0;
    size_t failures = 0;
};

// The PUSH clients, all on this thread: connected along the ramp, each
// calling again once its four packets are in.
PushLoad RunPushClients(uint16_t port, size_t clients, Clock::duration ramp, Clock::time_point end)
{
    PushLoad load;
    const bench::Bytes request = bench::AttachPacket("PUSH", 64);
    const int events = epoll_create1(EPOLL_CLOEXEC);
    std::vector<PushClient> all(clients);
    const Clock::time_point start = Clock::now();
    while (Clock::now() < end) {
        const auto elapsed = Clock::now() - start;
        const size_t due = elapsed >= ramp ? clients
                                           : static_cast<size_t>(clients * std::chrono::duration<double>(elapsed) /
                                                                 std::chrono::duration<double>(ramp));
        while (load.connected < due) {
            PushClient &client = all[load.connected++];
            client.socket = bench::ConnectLoopback(port);
            epoll_event event{EPOLLIN, {.ptr = &client}};
            if (client.socket < 0 || !SendAll(client.socket, request) ||
                epoll_ctl(events, EPOLL_CTL_ADD, client.socket, &event) != 0)
                ++load.failures;
        }
        epoll_event ready[256];
        const int count = epoll_wait(events, ready, 256, 1);
        for (int i = 0; i < count; ++i) {
            PushClient &client = *static_cast<PushClient *>(ready[i].data.ptr);
            uint8_t chunk[4096];
            const ssize_t got = ::recv(client.socket, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got <= 0) {
                ++load.failures;
                epoll_ctl(events, EPOLL_CTL_DEL, client.socket, nullptr);
                continue;
            }
            client.arrived.insert(client.arrived.end(), chunk, chunk + got);
            client.packets += TakePackets(client.arrived);
            if (client.packets >= 4) {
                client.packets -= 4;
                ++load.pushes;
                if (!SendAll(client.socket, request))
                    ++load.failures;
            }
        }
    }
    for (PushClient &client : all)
        if (client.socket >= 0)
            ::close(client.socket);
    ::close(events);
    return load;
}

// One new conversation: milliseconds from the connect to its first whole
// reply; negative when it failed or took longer than the bound.
double FirstReply(uint16_t port, const bench::Bytes &request)
{
    const Clock::time_point begun = Clock::now();
    const int socket = bench::ConnectLoopback(port);
    if (socket < 0)
        return -1;
    std::vector<uint8_t> arrived;
    bool answered = false;
    if (SendAll(socket, request)) {
        const Clock::time_point bound = begun + std::chrono::seconds(30);
        while (!answered && Clock::now() < bound) {
            pollfd watched{socket, POLLIN, 0};
            if (::poll(&watched, 1, 100) < 0 && errno != EINTR)
                break;
            uint8_t chunk[4096];
            const ssize_t got = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                break;
            if (got > 0) {
                arrived.insert(arrived.end(), chunk, chunk + got);
                answered = TakePackets(arrived) > 0;
            }
        }
    }
    const std::chrono::duration<double, std::milli> took = Clock::now() - begun;
    ::close(socket);
    return answered ? took.count() : -1;
}

// The largest resident part of the host's thread stacks of the given size:
// in /proc/PID/smaps, a mapping of that size just above its guard page.
long DeepestStackKiB(int pid, long stackKiB, long &stacks)
{
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    long deepest = -1;
    bool guardBefore = false, isStack = false;
    unsigned long lastEnd = 0;
    while (std::getline(smaps, line)) {
        unsigned long from = 0, to = 0;
        char permissions[8] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, permissions) == 3) {
            const long kib = static_cast<long>((to - from) / 1024);
            isStack = guardBefore && from == lastEnd && std::strcmp(permissions, "rw-p") == 0 && kib == stackKiB;
            guardBefore = std::strcmp(permissions, "---p") == 0 && kib == 4;
            lastEnd = to;
            continue;
        }
        long rss = 0;
        if (isStack && std::sscanf(line.c_str(), "Rss: %ld kB", &rss) == 1) {
            deepest = std::max(deepest, rss);
            ++stacks;
        }
    }
    return deepest;
}

double Percentile(std::vector<double> sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
    return sorted[at];
}

int Usage()
{
    std::fprintf(stderr, "usage: push_ramp --push-port P --probe-port Q [--clients N] [--ramp S] [--hold S]"
                         " [--pid HOSTPID --stack-kib K]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int pushPort = 0, probePort = 0, pid = 0;
    long stackKiB = 0;
    size_t clients = 1000;
    double rampSeconds = 3, holdSeconds = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char *value = argv[i + 1];
        if (option == "--push-port")
            pushPort = std::atoi(value);
        else if (option == "--probe-port")
            probePort = std::atoi(value);
        else if (option == "--clients")
            clients = std::strtoul(value, nullptr, 10);
        else if (option == "--ramp")
            rampSeconds = std::atof(value);
        else if (option == "--hold")
            holdSeconds = std::atof(value);
        else if (option == "--pid")
            pid = std::atoi(value);
        else if (option == "--stack-kib")
            stackKiB = std::atol(value);
        else
            return Usage();
    }
    if (pushPort <= 0 || probePort <= 0 || clients == 0 || rampSeconds <= 0 || holdSeconds < 0 || argc % 2 == 0)
        return Usage();

    const auto ramp = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(rampSeconds));
    const auto hold = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(holdSeconds));
    const Clock::time_point end = Clock::now() + ramp + hold;

    std::atomic<bool> loadOver = false;
    std::vector<double> firstReplies;
    size_t probeFailures = 0;
    std::thread probes([&] {
        const bench::Bytes request = bench::AttachPacket("ECHO", 64);
        while (!loadOver.load()) {
            const double took = FirstReply(static_cast<uint16_t>(probePort), request);
            if (took < 0)
                ++probeFailures;
            else
                firstReplies.push_back(took);
        }
    });
    const PushLoad load = RunPushClients(static_cast<uint16_t>(pushPort), clients, ramp, end);
    long stacks = 0;
    const long deepest = pid > 0 && stackKiB > 0 ? DeepestStackKiB(pid, stackKiB, stacks) : -1;
    loadOver = true;
    probes.join();

    std::printf("push_clients %zu\n", clients);
    std::printf("push_connected %zu\n", load.connected);
    std::printf("push_exchanges %zu\n", load.pushes);
    std::printf("push_failures %zu\n", load.failures);
    std::printf("probes %zu\n", firstReplies.size());
    std::printf("probe_failures %zu\n", probeFailures);
    std::printf("first_reply_p50_ms %.3f\n", Percentile(firstReplies, 0.50));
    std::printf("first_reply_p99_ms %.3f\n", Percentile(firstReplies, 0.99));
    std::printf("first_reply_max_ms %.3f\n",
                firstReplies.empty() ? 0.0 : *std::max_element(firstReplies.begin(), firstReplies.end()));
    if (deepest >= 0) {
        std::printf("conversation_stacks %ld\n", stacks);
        std::printf("conversation_stack_deepest_kib %ld\n", deepest);
    }
    return load.failures == 0 && probeFailures == 0 && !firstReplies.empty() ? 0 : 1;
}
