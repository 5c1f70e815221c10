// The hex dump's line, composed in place: most of a large dump is its bytes,
// each looked up as its two digits and its character.
#include "platform/kit/hex_dump_line.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kit {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The offset in at least four hexadecimal digits; returns the end.
char *PutOffset(char *at, uint32_t offset)
{
    char digits[8];
    int count = 0;
    do {
        digits[count++] = hexDigits[offset & 0xF];
        offset >>= 4;
    } while (offset != 0);
    for (int i = count; i < 4; ++i)
        *at++ = '0';
    while (count > 0)
        *at++ = digits[--count];
    return at;
}

constexpr auto digitPairs = [] {
    std::array<char, 512> pairs{};
    for (size_t value = 0; value < 256; ++value) {
        pairs[2 * value] = hexDigits[value >> 4];
        pairs[2 * value + 1] = hexDigits[value & 0xF];
    }
    return pairs;
}();

constexpr auto shownCharacters = [] {
    std::array<char, 256> characters{};
    for (size_t value = 0; value < 256; ++value)
        characters[value] = value >= 0x20 && value < 0x7F ? static_cast<char>(value) : '.';
    return characters;
}();

#if defined(__SSE2__)
// A whole line's sixteen bytes, sixteen at a time: their digits in groups
// of two bytes, each group with a blank behind it, one more blank, and the
// sixteen characters, '.' for those not shown. Returns the end.
char *PutWholeLine(char *at, const uint8_t *bytes)
{
    const __m128i line = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(line, 4), nibble);
    const __m128i low = _mm_and_si128(line, nibble);
    // '0' + n, and 'a' - 10 + n for n above 9.
    auto digits = [](__m128i n) {
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letters);
    };
    char text[32];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(text), digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(text + 16), digits(_mm_unpackhi_epi8(high, low)));
    for (size_t group = 0; group < dumpBytesPerLine / 2; ++group) {
        std::memcpy(at, text + 4 * group, 4);
        at[4] = ' ';
        at += 5;
    }
    *at++ = ' ';
    // Shown from ' ' (0x20) up to '~' (0x7E): as signed bytes, above 0x1F
    // and below 0x7F.
    const __m128i shown = _mm_and_si128(_mm_cmpgt_epi8(line, _mm_set1_epi8(0x1F)),
                                        _mm_cmplt_epi8(line, _mm_set1_epi8(0x7F)));
    const __m128i characters =
        _mm_or_si128(_mm_and_si128(shown, line), _mm_andnot_si128(shown, _mm_set1_epi8('.')));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), characters);
    return at + dumpBytesPerLine;
}
#endif

} // namespace

DumpPrefix::DumpPrefix(std::string_view prefix)
{
    std::string *text = &before;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (prefix[i] == '%' && prefix.substr(i, 2) == "%%") {
            *text += '%';
            ++i;
        } else if (prefix[i] == '%' && !showsOffset && prefix.substr(i, 4) == "%04x") {
            showsOffset = true;
            text = &after;
            i += 3;
        } else {
            *text += prefix[i];
        }
    }
}

// The prefix with eight digits of offset, eight groups of two bytes each
// with a blank behind it, one more blank, sixteen characters.
size_t DumpLineRoom(const DumpPrefix &prefix)
{
    return prefix.before.size() + 8 + prefix.after.size() + dumpBytesPerLine / 2 * 5 + 1 + dumpBytesPerLine;
}

char *PutDumpLine(char *at, const DumpPrefix &prefix, uint32_t offset, const uint8_t *bytes, size_t count)
{
    at = std::copy(prefix.before.begin(), prefix.before.end(), at);
    if (prefix.showsOffset) {
        at = PutOffset(at, offset);
        at = std::copy(prefix.after.begin(), prefix.after.end(), at);
    }
    count = std::min(count, dumpBytesPerLine);
#if defined(__SSE2__)
    if (count == dumpBytesPerLine)
        return PutWholeLine(at, bytes);
#endif
    for (size_t i = 0; i < dumpBytesPerLine; i += 2) {
        if (i + 2 <= count) {
            std::memcpy(at, &digitPairs[2 * bytes[i]], 2);
            std::memcpy(at + 2, &digitPairs[2 * bytes[i + 1]], 2);
        } else if (i < count) {
            std::memcpy(at, &digitPairs[2 * bytes[i]], 2);
            std::memcpy(at + 2, "  ", 2);
        } else {
            std::memcpy(at, "    ", 4);
        }
        at[4] = ' ';
        at += 5;
    }
    *at++ = ' ';
    for (size_t i = 0; i < count; ++i)
        *at++ = shownCharacters[bytes[i]];
    return at;
}

void AppendDumpLine(std::string &line, std::string_view prefix, uint32_t offset, const uint8_t *bytes, size_t count)
{
    const DumpPrefix dumpPrefix(prefix);
    std::string text(DumpLineRoom(dumpPrefix), ' ');
    text.resize(static_cast<size_t>(PutDumpLine(text.data(), dumpPrefix, offset, bytes, count) - text.data()));
    line += text;
}

} // namespace kit
