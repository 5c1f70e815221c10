// What every fuzz target shares: a freshly loaded module in front of the
// scripted host and the test region, and the checks that hold after any
// input, whatever it made the connector do.
#pragma once

#include <string>

#include "tests/support/scripted_host.h"
#include "tests/support/test_region.h"

namespace fuzzing {

// Forgets the last input's scene: the host, the region, the module state.
void ResetScene();

// Releases the conversations as the host does, then tells the first thing
// that went wrong: a misused host service, the trace mutex still held,
// memory the connector left allocated. Empty when all is well.
std::string SceneProblems();

} // namespace fuzzing
