// Texts without a conversation: what every host gives the same way.
#include "platform/kit/text.h"

#include <cctype>
#include <cstdio>

namespace kit {

// Formats, compares and translates text in the caller's memory, with the null cases settled before
// a text is read.
int FormatText(char *text, size_t size, const char *format, va_list args)
{
    if (format == nullptr)
        return -1;
    return std::vsnprintf(text, size, format, args);
}

int CompareCaseless(const char *a, const char *b, size_t n)
{
    if (a == nullptr || b == nullptr)
        return (a != nullptr) - (b != nullptr);
    for (size_t i = 0; i < n; ++i) {
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        // Both are equal here, so a zero in x ends both texts, and nothing behind it may be read.
        if (x != y || x == 0)
            return x - y;
    }
    return 0;
}

int CompareCaseless(const char *a, const char *b)
{
    return CompareCaseless(a, b, SIZE_MAX);
}

void TranslateEToA(char *text, uint32_t count, std::span<const uint8_t, 256> table)
{
    if (text == nullptr)
        return;
    // Indexed as uint8_t, for a signed char from 0x80 up would give a negative index.
    for (uint32_t i = 0; i < count; ++i)
        text[i] = static_cast<char>(table[static_cast<uint8_t>(text[i])]);
}

} // namespace kit
