// A flood of readiness checks on a host's metrics port, as a misconfigured
// load balancer or an attacker sends them: each client connects, sends
// GET /readyz, reads the answer to its close and at once begins again, until
// the flood is told to stop (SIGTERM or SIGINT) or its seconds are over.
// Then it prints one "name value" line per figure: the answers (200s), the
// failures (no connection, or an answer that was not 200), the seconds, the
// answers per second, and the answers' p99 in ms, from the connect to the
// close.
//
// Usage: readyz_flood --port P [--clients N] [--seconds S]
#include <signal.h>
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
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char check[] = "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

struct Client {
    std::vector<uint32_t> micros; // each answer's time
    uint64_t failures = 0;
};

// One check on a connection of its own: whether it was answered 200.
bool Check(uint16_t port)
{
    const int socket = bench::ConnectLoopback(port);
    if (socket < 0)
        return false;
    bool sent = ::send(socket, check, sizeof check - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof check - 1);
    std::string answer;
    char bytes[1024];
    while (sent) {
        const ssize_t got = ::recv(socket, bytes, sizeof bytes, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        answer.append(bytes, static_cast<size_t>(got));
    }
    ::close(socket);
    return answer.rfind("HTTP/1.1 200 ", 0) == 0;
}

void Flood(uint16_t port, const std::atomic<bool> &stopping, Client &client)
{
    while (!stopping.load(std::memory_order_relaxed)) {
        const Clock::time_point begun = Clock::now();
        if (!Check(port)) {
            ++client.failures;
            continue;
        }
        client.micros.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun).count()));
    }
}

} // namespace

int main(int argc, char **argv)
{
    long port = 0, clients = 8, seconds = 0;
    for (int at = 1; at + 1 < argc; at += 2) {
        const std::string option = argv[at];
        const long value = std::strtol(argv[at + 1], nullptr, 10);
        if (option == "--port")
            port = value;
        else if (option == "--clients")
            clients = value;
        else if (option == "--seconds")
            seconds = value;
        else {
            std::fprintf(stderr, "readyz_flood: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (port <= 0 || port > 65535 || clients <= 0 || seconds < 0) {
        std::fprintf(stderr, "usage: readyz_flood --port P [--clients N] [--seconds S]\n");
        return 2;
    }

    // The stopping signals are waited for here alone.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::atomic<bool> stopping{false};
    std::vector<Client> results(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    const Clock::time_point begun = Clock::now();
    for (Client &client : results)
        threads.emplace_back(Flood, static_cast<uint16_t>(port), std::cref(stopping), std::ref(client));
    if (seconds > 0) {
        const timespec bound{seconds, 0};
        while (sigtimedwait(&stop, nullptr, &bound) < 0 && errno == EINTR) {
        }
    } else {
        int signal = 0;
        sigwait(&stop, &signal);
    }
    stopping.store(true);
    for (std::thread &thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();

    std::vector<uint32_t> micros;
    uint64_t failures = 0;
    for (const Client &client : results) {
        micros.insert(micros.end(), client.micros.begin(), client.micros.end());
        failures += client.failures;
    }
    std::sort(micros.begin(), micros.end());
    const double p99 = micros.empty() ? 0 : micros[std::min(micros.size() - 1, micros.size() * 99 / 100)] / 1000.0;
    std::printf("answers %zu\nfailures %llu\nseconds %.2f\nper_s %.0f\np99_ms %.3f\n", micros.size(),
                static_cast<unsigned long long>(failures), elapsed, micros.size() / elapsed, p99);
    return 0;
}
