// The host's statistics as an operator's scraper reads them: the Prometheus
// text exposition format (version 0.0.4), every family with its HELP and
// TYPE lines, names "ostrin_..." with their unit, counters ending "_total",
// labels "endpoint" and, where they fit, "result" or "program".
#pragma once

#include <string>

namespace ostrin {

// The whole exposition as it stands at this moment: the host's own figures,
// each endpoint's, and the region's where it gives any.
std::string MetricsExposition();

} // namespace ostrin
