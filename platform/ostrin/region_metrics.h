// The region's own figures (its programs' calls and sense replies), asked of
// the loaded region library, for the host's exposition.
#pragma once

#include <string>

namespace ostrin {

// Appends the region's families to an exposition; nothing when the region
// keeps none.
void AppendRegionMetrics(std::string &exposition);

} // namespace ostrin
