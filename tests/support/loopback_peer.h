// The peer's side of a loopback conversation, for the tests of the host
// runtime and of ostrin-host: every wait bounded generously, none a sleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "tests/support/packets.h"

namespace loopback {

using Bytes = std::vector<uint8_t>;

inline constexpr std::chrono::seconds generous{30};

// What is left of a bound, for poll: at least 0.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline);

// A loopback port below the system's range of ephemeral ports, free now and
// not among those taken (it joins them); 0 when there is none. No
// connection's own port can take it between its choosing and its binding,
// nor while a host that listens on it restarts, as an ephemeral port can be
// taken on a busy machine.
uint16_t PortBelowEphemeral(std::set<uint16_t> &taken);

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
