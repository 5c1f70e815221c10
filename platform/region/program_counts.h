// What the region's programs have done since the region was loaded: the
// requests each program ran and the ones answered with SNA sense data,
// written for the host as the Prometheus text exposition of two families.
//
// The counters are relaxed atomics, one cache line a program, so a request
// counts itself without a lock or an allocation. A name the region does not
// know is counted under one label, "(unknown)", with the requests the region
// could not read: the labels are the region's own, never the peer's bytes.
#pragma once

#include <cstdint>

namespace region {

enum class Program : uint8_t { Echo, More, Push, Quit, Unknown };

// One request run by the program; sense when its reply was sense data.
void CountCall(Program program, bool sense);

// Writes the exposition into text as snprintf does: at most size bytes, the
// last of them a NUL; returns the length of the whole text, so a caller whose
// buffer was too small (the result not below size) retries with one larger.
int32_t WriteProgramCounts(char *text, uint32_t size);

} // namespace region
