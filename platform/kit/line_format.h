// A trace line's conversions, expanded without the C library's printf for
// what the connector's lines use: %d %i %u %x %X %c %s and %%, with the
// flags - and 0, a width, a precision for %s, and the lengths h, hh, l, ll
// and z. A trace of every packet formats millions of short lines a second,
// and printf's general machinery costs more than the rest of the line.
// Anything else is vsnprintf's, as is a line that does not fit.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace kit {

// Formats into text as vsnprintf would, and returns the length; returns
// -1, with args as they were, when the format asks for what it does not
// know or the line does not fit in size: vsnprintf's turn.
int FormatLine(char *text, size_t size, const char *format, va_list args);

} // namespace kit
