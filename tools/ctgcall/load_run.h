// Load: many conversations at once, and what they measured.
#pragma once

#include <cstdio>
#include <vector>

#include "tools/ctgcall/conversation_run.h"

namespace ctgcall {

// Runs the requests on the given number of conversations in parallel and
// prints the rate and the latency percentiles. What the run came to: the
// outcome of the first conversation that failed, by its number; else
// SenseData when any reply carried sense data; else Replied.
Outcome RunLoad(const CallOptions &options, unsigned connections, std::FILE *out);

// The nearest-rank percentile of sorted latencies, in the same unit.
double Percentile(const std::vector<double> &sorted, double percent);

} // namespace ctgcall
