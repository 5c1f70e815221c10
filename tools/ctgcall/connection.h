// One TCP connection to the host, with every wait bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/ctgcall/wire.h"

namespace ctgcall {

using Clock = std::chrono::steady_clock;

enum class ReadResult { Ok, Closed, TimedOut, Failed };

class Connection {
public:
    // Null, with the reason, when no connection could be made by the deadline.
    static std::unique_ptr<Connection> Open(const std::string &host, uint16_t port, Clock::time_point deadline,
                                            std::string &error);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool Send(const Bytes &bytes, Clock::time_point deadline, std::string &error);
    // Reads exactly size bytes. Closed: the peer closed before the first of them.
    ReadResult Read(uint8_t *into, size_t size, Clock::time_point deadline, std::string &error);

private:
    explicit Connection(int socket) : socket_(socket) {}
    ReadResult Wait(short events, Clock::time_point deadline, std::string &error);
    int socket_;
};

} // namespace ctgcall
