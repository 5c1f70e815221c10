// The trace benchmarks on the host runtime, which gathers trace lines and
// dumps in each file's block: a stretch ends when its block is written out.
#include "bench/trace_host.h"

#include "platform/ostrin/trace_files.h"

void bench::FlushTraceFiles()
{
    ostrin::FlushTraceFiles();
}
