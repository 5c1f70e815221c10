// Building the EBCDIC table with iconv.
#include "platform/ostrin/ebcdic_table.h"

#include <iconv.h>

namespace ostrin {

std::optional<std::array<uint8_t, 256>> BuildEbcdicTable(const std::string &codePage)
{
    iconv_t converter = iconv_open("ISO-8859-1", codePage.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::array<uint8_t, 256> table{};
    for (unsigned code = 0; code < 256; ++code) {
        // Byte by byte, from the initial shift state, so a stateful code
        // page cannot carry one byte's meaning into the next.
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
        char in = static_cast<char>(code);
        char out[8];
        char *inPointer = &in;
        char *outPointer = out;
        size_t inLeft = 1;
        size_t outLeft = sizeof out;
        const size_t converted = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
        const bool single = converted != static_cast<size_t>(-1) && inLeft == 0 && outPointer - out == 1;
        table[code] = single ? static_cast<uint8_t>(out[0]) : static_cast<uint8_t>('?');
    }
    iconv_close(converter);
    return table;
}

bool CodePageKnown(const std::string &codePage)
{
    iconv_t converter = iconv_open("ISO-8859-1", codePage.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(converter);
    return true;
}

} // namespace ostrin
