// The files of the host log and the access log, kept bounded: each log knows
// how much its file holds, and before a line would take it past [host]
// trace_max_size the file is renamed away (FILE.1, older ones shifted up,
// file_rotation.h) and a new one begun at its name, between lines. A rename
// that fails leaves the log writing on to the file it has; the log says so
// once, and tries again at its later lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ostrin/held_output.h"

namespace ostrin {

// How much a log's file holds, and where its rotation stands.
class LogFileBound {
public:
    // The file was just opened: its size. Only a regular file is ever cut; a
    // FIFO or a device (and standard error, which keeps the default) is not.
    void Opened(int descriptor);
    // How many bytes from the front of text (whole lines) go into the file
    // before it must be rotated: all of them while it is not bounded.
    size_t Fits(std::string_view text) const;
    // What a write of text added to the file.
    void Added(size_t bytes) { size_ += bytes; }
    // Renames the file at name away and opens a new one there, which the log
    // goes on to. nullopt when that cannot be done; then error is the errno
    // of the failure, only for the first since a rotation succeeded (0 after).
    std::optional<OutputTarget> Rotate(const std::string &name, int &error);

private:
    uint64_t size_ = 0;
    bool bounded_ = false;
    bool renamed_ = false; // renamed away, the new file not opened yet
    bool told_ = false;    // a failure was told since the last rotation
};

// Opens a log file to be appended to, without waiting for a FIFO's reader;
// bound learns its size. Not Open() on failure, with errno.
OutputTarget OpenLogFile(const std::string &name, LogFileBound &bound);

} // namespace ostrin
