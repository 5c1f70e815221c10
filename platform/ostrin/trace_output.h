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

// One dump line: the prefix with its "%04x" filled with the offset, then up
// to 16 bytes as xxd shows them (groups of two bytes, then the characters),
// so that `xxd -r` rebuilds the bytes once the text before the offset is cut
// off. Appends to line, without a line end.
void AppendDumpLine(std::string &line, std::string_view prefix, uint32_t offset, const uint8_t *bytes, size_t count);

} // namespace ostrin
