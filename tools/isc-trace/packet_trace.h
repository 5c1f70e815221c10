// A packet as the connector's data trace writes it: the connector's own
// data trace and SNA decoder run on the packet's bytes, and each line they
// write goes to the caller, without the trace writer's time stamp and
// "[id:address:port]" prefix (the caller prefixes its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace isctrace {

enum class Kind { Ctg, Isc };

// The data trace's levels, as the connector numbers them.
enum class Level : int32_t { Header = 1, Structure = 2, All = 3, Dump = 4 };

using LineSink = std::function<void(std::string_view line)>;

// received: the packet came from the client (the connector's "Receive"),
// else it went to it ("Send"). A dump's lines carry conversation's number.
// A P2P packet is given with its count, which the trace leaves out as the
// connector never sees it.
void TracePacket(Kind kind, Level level, uint32_t conversation, bool received, const uint8_t *bytes, size_t length,
                 const LineSink &sink);

// Where the host services send the data trace's lines and dumps.
void SetTraceSink(const LineSink *sink);

} // namespace isctrace
