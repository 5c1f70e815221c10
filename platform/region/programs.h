// The region's transaction programs.
//
//   ECHO  the data back
//   MORE  the data back in three parts, one per call: CONVERSE, CONTINUE, CONTINUE
//   PUSH  a short acknowledgement; the data goes out through AsyncAction as a
//         three-part send made on a region thread
//   QUIT  the data back, and the conversation ends
// Any other name is answered with SNA sense data: TPN not recognized.
#pragma once

#include <cstdint>
#include <vector>

#include "host/region_gateway.h"
#include "platform/region/output.h"
#include "platform/region/request.h"

namespace region {

inline constexpr uint16_t kSenseAllocationError = 0x1008;
inline constexpr uint16_t kQualifierTpnNotRecognized = 0x6021;
inline constexpr uint16_t kQualifierNoRetry = 0x600B;
inline constexpr int32_t kReplyEnd = 0; // neither open nor more: the conversation ends

// What one request makes of the conversation: the outputs that the region
// hands out one per call, the reply that follows the last of them, and the
// parts of an output that the region pushes by itself.
struct Exchange {
    std::vector<Bytes> parts;
    int32_t finalReply = REPLY_OPEN;
    std::vector<Bytes> pushed;
};

// A request that names no program (a later CTG packet) runs the one its
// conversation attached, if it attached one.
Exchange RunProgram(Kind kind, const Request &request, const Bytes *attachedProgram);
// The same into exchange, the task's last one: ECHO and QUIT write their
// output into the storage of its first part.
void RunProgram(Kind kind, const Request &request, const Bytes *attachedProgram, Exchange &exchange);

// The data in three parts whose sizes differ by one at most, the larger first.
std::vector<ByteSpan> SplitInThree(ByteSpan data);

} // namespace region
