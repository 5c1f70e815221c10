// The baseline echo server: what the host and the sample region's ECHO do
// for a CTG client, with nothing in between.
//
// It speaks the same CTG framing (12-byte header, big-endian total length)
// and answers every request as ECHO does: a response packet from the server,
// with the request's session number and a GDS variable 12FF holding the
// request's data. A thread per connection, blocking sockets, no connector,
// no region, no trace: the floor a host on TCP can be measured against.
//
// Usage: baseline_echo_server [--port P] [--ready-file PATH]
// With port 0 (the default) it picks a free port; the ready file then gets
// one line, "BASELINE PORT", once the listener is bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "wire/ctg_header.h"
#include "wire/gds.h"

namespace {

using wire::ReadBigEndian16;
using wire::ReadBigEndian32;
using wire::kCtgHeaderLength;

constexpr uint32_t largestRequest = 64u << 20;

bool ReadAll(int socket, uint8_t *data, size_t length)
{
    while (length > 0) {
        const ssize_t got = ::recv(socket, data, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int socket, const uint8_t *data, size_t length)
{
    while (length > 0) {
        const ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// The request's application data: the GDS variable 12FF at the start of the
// body, or behind the FMH-5 of an attach. Empty when there is none.
std::pair<const uint8_t *, size_t> ApplicationData(const std::vector<uint8_t> &packet)
{
    size_t offset = kCtgHeaderLength;
    if (packet[wire::kCtgTypeOffset] == wire::kCtgTypeAttach) {
        if (packet.size() < offset + 1)
            return {nullptr, 0};
        offset += packet[offset];
    }
    if (packet.size() < offset + 4 || ReadBigEndian16(&packet[offset + 2]) != wire::kGdsApplicationData)
        return {nullptr, 0};
    const size_t length = ReadBigEndian16(&packet[offset]) & wire::kGdsLengthMask;
    if (length < 4 || offset + length > packet.size())
        return {nullptr, 0};
    return {&packet[offset + 4], length - 4};
}

void ServeConversation(int socket)
{
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
    for (;;) {
        request.resize(kCtgHeaderLength);
        if (!ReadAll(socket, request.data(), kCtgHeaderLength))
            break;
        const uint32_t total = ReadBigEndian32(request.data());
        if (total < kCtgHeaderLength || total > largestRequest)
            break;
        request.resize(total);
        if (!ReadAll(socket, request.data() + kCtgHeaderLength, total - kCtgHeaderLength))
            break;

        const auto [data, length] = ApplicationData(request);
        reply.clear();
        wire::AppendCtgHeader(reply, static_cast<uint32_t>(4 + length), ReadBigEndian32(&request[wire::kCtgSessionOffset]),
                              wire::kCtgRoleServer,
                              wire::kCtgTypeResponse);
        wire::AppendGdsHeader(reply, static_cast<uint32_t>(4 + length), wire::kGdsApplicationData);
        reply.insert(reply.end(), data, data + length);
        if (!WriteAll(socket, reply.data(), reply.size()))
            break;
    }
    ::close(socket);
}

int Fail(const char *what)
{
    std::fprintf(stderr, "baseline_echo_server: %s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0;
    std::string readyFile;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (option == "--ready-file" && i + 1 < argc) {
            readyFile = argv[++i];
        } else {
            std::fprintf(stderr, "usage: baseline_echo_server [--port P] [--ready-file PATH]\n");
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        return Fail("socket");
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return Fail("bind");
    if (::listen(listener, SOMAXCONN) != 0)
        return Fail("listen");
    socklen_t addressLength = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &addressLength);

    if (!readyFile.empty()) {
        const std::string partial = readyFile + ".partial";
        FILE *ready = std::fopen(partial.c_str(), "w");
        if (ready == nullptr)
            return Fail(readyFile.c_str());
        std::fprintf(ready, "BASELINE %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
        std::fclose(ready);
        std::rename(partial.c_str(), readyFile.c_str());
    }

    for (;;) {
        const int socket = ::accept(listener, nullptr, nullptr);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: let conversations end before taking more.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            return Fail("accept");
        }
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread(ServeConversation, socket).detach();
    }
}
