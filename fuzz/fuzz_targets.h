// The fuzz targets. Each plays one input and returns what went wrong, or the
// empty text; the fuzzer aborts on a non-empty answer, and the unit suite
// replays every kept input through the same functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// Packet reception over random chunkings, header bytes and receive outcomes.
std::string PacketReception(const uint8_t *data, size_t size);

// A whole conversation driven by a fuzzed script of host and region results.
std::string WholeConversation(const uint8_t *data, size_t size);

// The data trace and the SNA structure decoder on random packets, at every
// level, for both kinds and each of the data trace's callers.
std::string DataTraceOf(const uint8_t *data, size_t size);

// The trace settings on random values, and trace lines for random peers.
std::string TraceSettings(const uint8_t *data, size_t size);

// isc-trace: any bytes as a capture to decode, and any text as a trace file
// to undump. They link isc-trace's own host services, not the scripted host.
std::string CaptureReading(const uint8_t *data, size_t size);
std::string Undumping(const uint8_t *data, size_t size);

// The host's TLS receive path: handshake bytes, raw records after a real
// handshake, and application data through the host's own receive. It links
// the host runtime, not the scripted host.
std::string TlsReceive(const uint8_t *data, size_t size);

// The host's PROXY header parse at every length the bytes could be held
// at. It links the host runtime, where the parse lives.
std::string ProxyHeaderParse(const uint8_t *data, size_t size);

} // namespace fuzzing
