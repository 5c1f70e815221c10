// Files that stay bounded: when a trace file, the host log or the access log
// reaches [host] trace_max_size, it is renamed FILE.1 (FILE.1 to FILE.2 and so
// on, up to trace_keep files, the oldest removed) and a new FILE is begun.
// A file is only ever cut between lines, so each rotated file ends with a
// whole line and is never larger than the size, unless its one line is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrin {

struct RotationLimit {
    uint64_t maxSize = 0; // 0: files grow without bound
    uint32_t keep = 1;    // FILE.1 to FILE.keep are kept; 0: none
    bool On() const { return maxSize != 0; }
};

// The limit every writer of a log or trace file reads before each write; the
// configuration sets it at the start and at each reload.
void SetRotationLimit(RotationLimit limit);
RotationLimit CurrentRotationLimit();

// How many bytes from the front of text (whole lines) go into a file that
// holds `size` bytes before it would pass maxSize: all of it when it fits
// (or maxSize is 0); the first line whole into an empty file, even one longer
// than maxSize, for a line is never cut; otherwise the lines that fit, which
// may be none.
size_t BytesBeforeLimit(std::string_view text, uint64_t size, uint64_t maxSize);

// Renames name.(keep-1) to name.keep, and so on down to name to name.1; with
// keep 0 name is removed. A missing older file is no fault, and older files
// move up only as far as the first missing one. 0, or the errno of the first
// rename (or removal) that failed, with no file written over but the oldest.
int RotateFileNames(const std::string &name, uint32_t keep);

} // namespace ostrin
