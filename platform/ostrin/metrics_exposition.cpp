// The host's statistics exposition while its figures are still to come: the
// one gauge that says the host is up.
#include "platform/ostrin/metrics_exposition.h"

namespace ostrin {

std::string MetricsExposition()
{
    return "# HELP ostrin_up Whether the host is serving (1).\n"
           "# TYPE ostrin_up gauge\n"
           "ostrin_up 1\n";
}

} // namespace ostrin
