// ostrin-host as the soak and hostile-peer runs start and judge it: its
// configuration, its resident memory, its log read per conversation, and a
// stop that must be clean.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/host_under_test.h"

namespace soak {

// CTG1 and ISC1 on ephemeral loopback ports, the shipped connector and the
// sample region, at most 5000 conversations an endpoint unless hostKeys set
// max_conversations; hostKeys are added to [host], storeKeys to each endpoint's
// store. With a data-trace word, each endpoint traces its conversations'
// steps and data at that level into a file of its own; without, tracing is
// off.
std::string HostConfig(const std::string &hostKeys, const std::string &storeKeys = "",
                       const std::string &dataTrace = "");

// The process's resident memory; 0 when it cannot be read.
long ResidentKiB(pid_t pid);

// The host's log, line by line.
std::vector<std::string> HostLog(const e2e::HostUnderTest &host);

// Waits until the host's log holds count lines with the text, watching the
// log's directory; false when the bound passes first.
bool AwaitLogLines(const e2e::HostUnderTest &host, const std::string &text, size_t count,
                   std::chrono::seconds bound);

// The number the host gave the conversation that the peer opened from this
// address and local port to the listener, from the connector's announcement
// of it. The listener counts: the kernel may give a port that is in use
// towards one listener to a connection towards another.
std::optional<unsigned long> ConversationFrom(const std::vector<std::string> &log, const std::string &address,
                                              uint16_t localPort, const std::string &listener);

// The numbers of every conversation the connector announced from the
// address.
std::vector<unsigned long> ConversationsFrom(const std::vector<std::string> &log, const std::string &address);

// The log lines that carry the conversation's number: "[N]".
std::vector<std::string> LinesOf(const std::vector<std::string> &log, unsigned long conversation);

// Stops the host and tells what was wrong, empty when nothing: an exit other
// than 0, a sanitizer's report, a numbered failure of a conversation not
// among those expected to fail.
std::string StopCleanly(e2e::HostUnderTest &host, const std::set<unsigned long> &failing);

} // namespace soak
