// What every fuzz target shares: a freshly loaded module in front of the
// scripted host and the test region, and the checks that hold after any
// input, whatever it made the connector do.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tests/support/scripted_host.h"
#include "tests/support/test_region.h"

namespace fuzzing {

// Forgets the last input's scene: the host, the region, the module state.
void ResetScene();

// A conversation of the scripted host with its connector data, as request 0
// leaves it; null when the record could not be made.
scripted::Conversation *ConversationWithData(const scripted::ConversationSetup &setup);

// A receive that ends in one of the ways a host's receive can end, other
// than with bytes: the peer closing, a communications error, a time-out, the
// region's close, an ended wait, a code of the host's own.
scripted::Outcome FailedReceive(FuzzInput &input);

// Makes the receive set the region's close request as its own outcome says,
// clearing it otherwise, as a host does when each receive begins, and tell
// `delivered` the bytes it brings.
void AsTheHostReceives(scripted::Outcome &outcome, std::function<void(const Bytes &)> delivered);

// Empty when the log names conversation 7 at most once, and before its first
// numbered message.
std::string AnnouncementProblems(const std::vector<std::string> &logs);

// Releases the conversations as the host does, then tells the first thing
// that went wrong: a misused host service, the trace mutex still held,
// memory the connector left allocated. Empty when all is well.
std::string SceneProblems();

} // namespace fuzzing
