/*
 * Fills two 256-entry tables through iconv, after which translating text is one table lookup per
 * byte. LoadEbcdicTables must have returned true before either translation is used: the tables
 * start out filled with zeros. They are shared by the whole process, and translation does not
 * change them.
 */
#include "tools/ctgcall/ebcdic_text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/kit/text.h"

namespace ctgcall {
namespace {

std::array<uint8_t, 256> toAscii;  // EBCDIC to Latin-1
std::array<uint8_t, 256> toEbcdic; // Latin-1 to EBCDIC

bool BuildTable(const char *to, const char *from, std::array<uint8_t, 256> &table, std::string &error)
{
    iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        error = std::string("no conversion from ") + from + " to " + to + ": " + std::strerror(errno);
        return false;
    }
    // Each code is converted alone, so the table index is the input byte itself and a failed
    // conversion affects just its own entry.
    for (int code = 0; code < 256; ++code) {
        char in = static_cast<char>(code);
        char out = '?';
        char *inAt = &in;
        char *outAt = &out;
        size_t inLeft = 1;
        size_t outLeft = 1;
        if (iconv(converter, &inAt, &inLeft, &outAt, &outLeft) == static_cast<size_t>(-1))
            out = '?';
        table[static_cast<size_t>(code)] = static_cast<uint8_t>(out);
    }
    iconv_close(converter);
    return true;
}

} // namespace

bool LoadEbcdicTables(std::string &error)
{
    return BuildTable("ISO-8859-1", "IBM037", toAscii, error) && BuildTable("IBM037", "ISO-8859-1", toEbcdic, error);
}

void TranslateToAscii(char *text, uint32_t count)
{
    kit::TranslateEToA(text, count, toAscii);
}

std::vector<uint8_t> EbcdicOf(const std::string &text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size());
    // Without the cast, a char above 0x7F could be negative where char is signed and index outside
    // the table.
    for (char character : text)
        out.push_back(toEbcdic[static_cast<uint8_t>(character)]);
    return out;
}

} // namespace ctgcall
