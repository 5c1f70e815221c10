// The region's own figures: none yet.
#include "platform/ostrin/region_metrics.h"

namespace ostrin {

void AppendRegionMetrics(std::string &)
{
}

} // namespace ostrin
