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
    // Before text (whole lines) goes to output, the file at name: when the
    // text would take it past the size, the file is renamed away and output
    // becomes a new one at the name; what the old one has not taken by then
    // goes first into the new one. How many bytes from the front of text go
    // into output now:
    // at least a line, and all of it when the file cannot be rotated; then
    // error is the errno of the failure to tell, the first since a rotation
    // succeeded (else 0).
    size_t MakeRoom(std::string_view text, const std::string &name, HeldText &held, OutputTarget &output,
                    int &error);
    // What a write of text added to the file.
    void Added(size_t bytes) { size_ += bytes; }

private:
    size_t Fits(std::string_view text) const;
    std::optional<OutputTarget> Rotate(const std::string &name, int &error);

    uint64_t size_ = 0;
    bool bounded_ = false;
    bool renamed_ = false; // renamed away, the new file not opened yet
    bool told_ = false;    // a failure was told since the last rotation
};

// Opens a log file to be appended to, without waiting for a FIFO's reader;
// bound learns its size. Not Open() on failure, with errno.
OutputTarget OpenLogFile(const std::string &name, LogFileBound &bound);

} // namespace ostrin
