// One TCP connection to the host, with every wait bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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
    // Lost when the host refused it or its name does not resolve, TimedOut when
    // it did not answer, Failed when no socket could be had.
    static std::unique_ptr<Connection> Open(const std::string &host, uint16_t port, Clock::time_point deadline,
                                            IoResult &failure, std::string &error);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    IoResult Send(const Bytes &bytes, Clock::time_point deadline, std::string &error);
    // Reads exactly size bytes.
    IoResult Read(uint8_t *into, size_t size, Clock::time_point deadline, std::string &error);

private:
    explicit Connection(int socket) : socket_(socket) {}
    IoResult Wait(short events, Clock::time_point deadline, std::string &error);
    int socket_;
};

} // namespace ctgcall
