// The EBCDIC to ASCII table of QxTranslateEToA, built with iconv from the
// configured code page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrin {

// Each byte of the code page translated to ISO-8859-1, whose first 128
// characters are ASCII; a byte without a single-character counterpart
// becomes '?'. nullopt when iconv does not know the code page.
std::optional<std::array<uint8_t, 256>> BuildEbcdicTable(const std::string &codePage);

// True when iconv can translate from the code page.
bool CodePageKnown(const std::string &codePage);

} // namespace ostrin
