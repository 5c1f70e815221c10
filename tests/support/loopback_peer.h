// The peer's side of a loopback conversation, for the tests of the host
// runtime and of ostrin-host: every wait bounded generously, none a sleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/packets.h"

namespace loopback {

using Bytes = std::vector<uint8_t>;

inline constexpr std::chrono::seconds generous{30};

// What is left of a bound, for poll: at least 0.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline);

// A connected socket to 127.0.0.1:port, with TCP_NODELAY, so that each send
// leaves at once.
int ConnectTo(uint16_t port);
void SendAll(int socket, const Bytes &bytes);
// What arrives, up to count bytes; fewer when the peer stops short.
Bytes ReceiveExactly(int socket, size_t count);
// True when the other side ends the conversation (end of stream or reset).
bool WaitClosed(int socket);

// A P2P message's count, as the tests build it.
using packets::BigEndianCount;
Bytes Text(const std::string &text);
Bytes Join(std::initializer_list<Bytes> parts);
std::vector<std::string> FileLines(const std::string &path);

} // namespace loopback
