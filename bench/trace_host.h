// What the trace benchmarks need of the host they run on, beyond the Qx
// services: a way to have every line it holds reach its file.
#pragma once

namespace bench {

void FlushTraceFiles();

} // namespace bench
