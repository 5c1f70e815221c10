// Many idle conversations held open on a host, then one request on each.
//
// Opens N CTG conversations to the host and leaves them idle until the
// host's process has settled (its thread count and resident memory no longer
// move), then reads how much resident memory the host gained; then sends one
// ECHO attach on every conversation and counts the replies that come back
// whole and for the right session. Prints one "name value" line per figure.
//
// Usage: idle_conversations --port P --pid HOSTPID [--connections N]
//                           [--timeout SECONDS]
// The time-out bounds each phase: the settling before, the settling after
// the conversations are open, and the wait for the replies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_client.h"
#include "bench/sample_packets.h"
#include "wire/ctg_header.h"

namespace {

using Clock = std::chrono::steady_clock;

struct HostProcess {
    long residentKiB = -1;
    long threads = -1;
    long descriptors = -1;
};

long OpenDescriptors(int pid)
{
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && entry != end; entry.increment(error))
        ++count;
    return error ? -1 : count;
}

// The host's soft limit on open descriptors: each conversation takes at
// least its socket.
long DescriptorLimit(int pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0)
            return std::strtol(line.c_str() + std::strlen("Max open files"), nullptr, 10);
    }
    return -1;
}

HostProcess ReadHost(int pid)
{
    HostProcess host;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:")
            status >> host.residentKiB;
        else if (key == "Threads:")
            status >> host.threads;
        std::string rest;
        std::getline(status, rest);
    }
    host.descriptors = OpenDescriptors(pid);
    return host;
}

// Waits until the host's threads and resident memory have stood still for a
// second, or the deadline has passed.
HostProcess SettledHost(int pid, Clock::time_point deadline)
{
    HostProcess last = ReadHost(pid);
    Clock::time_point stillSince = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const HostProcess now = ReadHost(pid);
        if (now.threads != last.threads || now.residentKiB != last.residentKiB ||
            now.descriptors != last.descriptors) {
            last = now;
            stillSince = Clock::now();
        } else if (Clock::now() - stillSince >= std::chrono::seconds(1)) {
            break;
        }
    }
    return last;
}

using wire::ReadBigEndian32;

struct Conversation {
    int socket = -1;
    uint32_t session = 0;
    std::vector<uint8_t> reply;
    bool answered = false;
    bool failed = false;
};

// Reads what has arrived; a reply is whole once its header's length is in.
void ReadReply(Conversation &conversation)
{
    uint8_t chunk[4096];
    const ssize_t got = ::recv(conversation.socket, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        conversation.failed = true;
        return;
    }
    conversation.reply.insert(conversation.reply.end(), chunk, chunk + got);
    if (conversation.reply.size() < wire::kCtgHeaderLength)
        return;
    const uint32_t length = ReadBigEndian32(conversation.reply.data());
    if (conversation.reply.size() < length)
        return;
    const wire::CtgHeader header = wire::ReadCtgHeader(conversation.reply.data());
    conversation.answered = header.role == wire::kCtgRoleServer && header.session == conversation.session;
    conversation.failed = !conversation.answered;
}

int Usage()
{
    std::fprintf(stderr, "usage: idle_conversations --port P --pid HOSTPID [--connections N] [--timeout SECONDS]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0, pid = 0, timeoutSeconds = 60;
    size_t connections = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--port")
            port = std::atoi(argv[i + 1]);
        else if (option == "--pid")
            pid = std::atoi(argv[i + 1]);
        else if (option == "--connections")
            connections = std::strtoul(argv[i + 1], nullptr, 10);
        else if (option == "--timeout")
            timeoutSeconds = std::atoi(argv[i + 1]);
        else
            return Usage();
    }
    if (port <= 0 || pid <= 0 || connections == 0 || argc % 2 == 0)
        return Usage();
    const auto timeout = std::chrono::seconds(timeoutSeconds);

    const HostProcess before = SettledHost(pid, Clock::now() + timeout);
    std::vector<Conversation> conversations(connections);
    size_t opened = 0;
    for (Conversation &conversation : conversations) {
        conversation.socket = bench::ConnectLoopback(static_cast<uint16_t>(port));
        if (conversation.socket < 0) {
            std::fprintf(stderr, "idle_conversations: connection %zu: %s\n", opened + 1, std::strerror(errno));
            break;
        }
        conversation.session = static_cast<uint32_t>(++opened);
    }
    const HostProcess idle = SettledHost(pid, Clock::now() + timeout);

    // One request on each conversation, then the replies as they come.
    for (Conversation &conversation : conversations) {
        if (conversation.socket < 0)
            continue;
        const bench::Bytes request = bench::AttachPacket("ECHO", 64, conversation.session);
        if (::send(conversation.socket, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            conversation.failed = true;
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    std::vector<pollfd> waiting;
    std::vector<Conversation *> owners;
    size_t answered = 0;
    for (;;) {
        waiting.clear();
        owners.clear();
        for (Conversation &conversation : conversations) {
            if (conversation.socket >= 0 && !conversation.answered && !conversation.failed) {
                waiting.push_back({conversation.socket, POLLIN, 0});
                owners.push_back(&conversation);
            }
        }
        if (waiting.empty() || Clock::now() >= deadline)
            break;
        if (::poll(waiting.data(), waiting.size(), 100) < 0 && errno != EINTR)
            break;
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents != 0) {
                ReadReply(*owners[i]);
                answered += owners[i]->answered ? 1 : 0;
            }
        }
    }
    const HostProcess busy = ReadHost(pid);

    for (Conversation &conversation : conversations) {
        if (conversation.socket >= 0)
            ::close(conversation.socket);
    }
    const long gained = idle.residentKiB - before.residentKiB;
    std::printf("conversations %zu\n", connections);
    std::printf("opened %zu\n", opened);
    std::printf("answered %zu\n", answered);
    std::printf("host_rss_kib_before %ld\n", before.residentKiB);
    std::printf("host_rss_kib_idle %ld\n", idle.residentKiB);
    std::printf("host_rss_kib_answered %ld\n", busy.residentKiB);
    std::printf("host_threads_idle %ld\n", idle.threads);
    std::printf("host_descriptors_before %ld\n", before.descriptors);
    std::printf("host_descriptors_idle %ld\n", idle.descriptors);
    std::printf("host_descriptor_limit %ld\n", DescriptorLimit(pid));
    std::printf("idle_kib_per_conversation %.1f\n", opened ? static_cast<double>(gained) / opened : 0.0);
    std::printf("answered_kib_per_conversation %.1f\n",
                opened ? static_cast<double>(busy.residentKiB - before.residentKiB) / opened : 0.0);
    return answered == connections ? 0 : 1;
}
