/*
 * Serves scripted connections one after another on a background thread, while the static helpers
 * let a script read whole framed messages, send replies and check for the client's close. The
 * constructor listens before it starts the thread, so a client can connect as soon as it has
 * Port().
 */
#include "tests/tools/canned_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/ctg_header.h"
#include "wire/p2p.h"

namespace ctgcalltest {
namespace {

constexpr int kWaitMilliseconds = 30000;

// Gathers a message that may arrive in pieces. The time limit applies to each wait, not to the
// whole message, and a timeout, a close and an error all give false.
bool ReadExactly(int socket, uint8_t *into, size_t size)
{
    size_t held = 0;
    while (held < size) {
        pollfd waiting{socket, POLLIN, 0};
        if (poll(&waiting, 1, kWaitMilliseconds) <= 0)
            return false;
        const ssize_t count = recv(socket, into + held, size - held, 0);
        if (count <= 0)
            return false;
        held += static_cast<size_t>(count);
    }
    return true;
}

} // namespace

// The zeroed address asks for port 0, so the system picks a free one and getsockname reports it.
// If setup fails, Port() stays 0 and no thread starts.
CannedPeer::CannedPeer(size_t connections, std::function<void(int socket, size_t index)> script)
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, connections, script = std::move(script)] {
        for (size_t index = 0; index < connections; ++index) {
            pollfd waiting{listener_, POLLIN, 0};
            // A client that does not come in time ends the whole run, including the connections
            // still due.
            if (poll(&waiting, 1, kWaitMilliseconds) <= 0)
                return;
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            script(connection, index);
            // The thread closes the connection, so a script must leave it open.
            close(connection);
        }
    });
}

CannedPeer::~CannedPeer()
{
    // The thread uses the listener until it ends, so the join comes before the close.
    if (thread_.joinable())
        thread_.join();
    close(listener_);
}

Bytes CannedPeer::ReadCtgPacket(int socket)
{
    Bytes packet(wire::kCtgHeaderLength);
    if (!ReadExactly(socket, packet.data(), wire::kCtgHeaderLength))
        return {};
    const uint32_t length = wire::ReadBigEndian32(packet.data());
    // The length counts the header itself; a smaller value would wrap around in the subtraction
    // below.
    if (length < wire::kCtgHeaderLength || length > (1u << 20))
        return {};
    packet.resize(length);
    if (!ReadExactly(socket, packet.data() + wire::kCtgHeaderLength, length - wire::kCtgHeaderLength))
        return {};
    return packet;
}

// A count of zero also gives an empty result, just as a failed read does.
Bytes CannedPeer::ReadP2PMessage(int socket)
{
    uint8_t count[wire::kP2PCountLength];
    if (!ReadExactly(socket, count, wire::kP2PCountLength))
        return {};
    Bytes message(wire::ReadBigEndian32(count));
    if (message.size() > (1u << 20) || !ReadExactly(socket, message.data(), message.size()))
        return {};
    return message;
}

void CannedPeer::Write(int socket, const Bytes &bytes, bool byteByByte)
{
    if (!byteByByte) {
        send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return;
    }
    for (const uint8_t byte : bytes)
        send(socket, &byte, 1, MSG_NOSIGNAL);
}

// Only an orderly close counts: unread data makes this false and costs one byte of it.
bool CannedPeer::ClientClosed(int socket)
{
    uint8_t byte;
    pollfd waiting{socket, POLLIN, 0};
    return poll(&waiting, 1, kWaitMilliseconds) > 0 && recv(socket, &byte, 1, 0) == 0;
}

} // namespace ctgcalltest
