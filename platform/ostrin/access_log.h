// The access log: one line for each conversation that has ended, for the
// operator who wants to see every peer the host served, not only those whose
// conversations failed:
//
//   2026-12-24 13:12:49.123 endpoint=CTG1 peer=127.0.0.1:40312 conversation=5
//   requests=1 bytes_in=16 bytes_out=16 duration=0.012 end=closed
//
// (one line), to [host] access_log: a file appended to, "-" for standard
// error, none when the setting is absent. Like the host log it never waits
// for its destination (held_output.h): a line it cannot take now is held, and
// past the bound left out and counted, so no conversation waits on it. With
// [host] trace_max_size its file rotates as the host log's does (log_file.h);
// a rotation that fails is told once in the host log.
#pragma once

#include <optional>
#include <string>

#include "platform/ostrin/held_output.h"
#include "platform/ostrin/log_file.h"

namespace ostrin {

struct HostConversation;

// A destination opened ahead of its use, so that a reload that cannot open
// the new one changes nothing.
struct AccessLogTarget {
    std::string name; // as configured; empty: no access log
    OutputTarget output;
    LogFileBound bound; // of the file at name
};

// Opens the destination name gives; nullopt with what went wrong.
std::optional<AccessLogTarget> OpenAccessLogTarget(const std::string &name, std::string &error);
// The access log goes to target from now on; what the old one has not taken
// by now is left out.
void UseAccessLog(AccessLogTarget target);
// The name the access log was opened by (empty: none).
std::string AccessLogName();
// Opens the file again by its name, after a rotation (SIGHUP); empty on
// success, for standard error and with no access log, else what went wrong,
// and the lines go on to the file they went to.
std::string ReopenAccessLog();
// The line of a conversation that has ended.
void WriteAccessLine(const HostConversation &conversation);
// At the host's end: what is held goes out, given up after a second
// without progress.
void FinishAccessLog();

} // namespace ostrin
