// Trace lines and hex dumps: to a named trace file, opened on first use, kept
// open and appended to (and opened again by name when the log is rotated),
// or with no name to the host's standard output; each gathered in its
// file's block (trace_files.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ostrin/trace_files.h"

namespace ostrin {

// Writes text (whole lines) to the trace file, or to standard output when
// file is null. ResultOk, or ResultFailed when the file cannot be opened or
// written (the first failure of each file is logged).
int32_t WriteTrace(const char *file, std::string_view text);

// The most bytes of each packet a hex dump shows ([host] trace_dump_max);
// 0: all of them. Past it, one line of the dump says how many were left out.
void SetTraceDumpMax(uint64_t bytes);

} // namespace ostrin
