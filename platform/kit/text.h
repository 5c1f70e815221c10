// The host's texts: bounded formatting, comparison without regard to case,
// and EBCDIC texts translated in place through a host's table.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <span>

#include "host/host_services.h"

namespace kit {

// vsnprintf's answer: the length the whole text takes, cut to size in text;
// -1 without a format.
int FormatText(char *text, size_t size, const char *format, va_list args) QX_PRINTF_FORMAT(3, 0);

// strcasecmp and strncasecmp as the C locale has them, on every platform. A
// missing text comes before every text, and two missing texts are equal.
int CompareCaseless(const char *a, const char *b);
int CompareCaseless(const char *a, const char *b, size_t n);

// Each of count bytes of text replaced by its row in table (EBCDIC to
// ASCII); nothing without a text.
void TranslateEToA(char *text, uint32_t count, std::span<const uint8_t, 256> table);

} // namespace kit
