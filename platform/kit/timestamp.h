// Time stamps of trace lines, in local time.
#pragma once

#include <cstdint>
#include <ctime>

namespace kit {

// The local time of when, on every platform (all zero where the system
// cannot tell it).
tm LocalTime(time_t when);

// Style 2, the one the connector asks for: "2026-12-22 16:55:01". Style 1 is
// the date alone, style 0 the time alone; any other style is style 2. A text
// too short for the stamp is left empty, as strftime leaves it; text is
// returned.
char *FormatTimestamp(time_t when, char *text, uint32_t size, uint32_t style);

} // namespace kit
