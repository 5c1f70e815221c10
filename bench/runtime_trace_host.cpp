// The trace benchmarks on the host runtime, which writes every trace line
// and every chunk of a dump straight to its file: nothing is held to flush.
#include "bench/trace_host.h"

void bench::FlushTraceFiles() {}
