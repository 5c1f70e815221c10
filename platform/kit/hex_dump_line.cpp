// The hex dump's line, composed in place: most of a large dump is its bytes,
// each looked up as its two digits and its character.
#include "platform/kit/hex_dump_line.h"

#include <algorithm>
#include <array>
#include <cstring>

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
