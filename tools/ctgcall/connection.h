// One TCP connection to the host, with every wait bounded by a deadline; with
// a TLS context, the handshake and then every request and reply go through a
// TLS session over it, its waits bounded alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/tls/tls_session.h"
#include "tools/ctgcall/wire.h"

namespace ctgcall {

using Clock = std::chrono::steady_clock;

// How a step on the connection ended. Closed: the host closed the connection
// before the first byte of what was read, as it does at a conversation's end.
// Lost: the host closed it inside what was read, reset it, or refused it.
enum class IoResult { Ok, Closed, Lost, TimedOut, Failed };

class Connection {
public:
    // Null, with the reason, when no connection could be made by the deadline:
    // Lost when the host refused it, its name does not resolve or the TLS
    // handshake failed (the host's certificate not trusted, no version or
    // cipher both sides allow, the host's bytes not TLS), TimedOut when it did
    // not answer, Failed when no socket could be had. Without a TLS context
    // (null), the connection is plain.
    static std::unique_ptr<Connection> Open(const std::string &host, uint16_t port,
                                            const std::shared_ptr<tls::Context> &tls, Clock::time_point deadline,
                                            IoResult &failure, std::string &error);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    IoResult Send(const Bytes &bytes, Clock::time_point deadline, std::string &error);
    // Reads exactly size bytes.
    IoResult Read(uint8_t *into, size_t size, Clock::time_point deadline, std::string &error);

private:
    Connection(int socket, std::unique_ptr<tls::Session> session) : socket_(socket), session_(std::move(session)) {}
    IoResult Wait(short events, Clock::time_point deadline, std::string &error);
    // What a step that must wait for the socket waits for: TLS may want to
    // write while it reads, and the other way round.
    short Wanted(bool reading) const;
    // A step that failed with errno: what ended it, with the reason after
    // what ("send", "receive").
    IoResult StepFailed(const char *what, std::string &error) const;
    int socket_;
    std::unique_ptr<tls::Session> session_; // null: plain TCP
};

} // namespace ctgcall
