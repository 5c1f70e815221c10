// EBCDIC for ctgcall: program names go to the region in EBCDIC, and the
// structure decoder reads the region's EBCDIC texts through the host service
// QxTranslateEToA, which ctgcall provides from the same code page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ctgcall {

// Builds both translation tables from iconv's code page 037; false, with the
// reason, when the system has no such code page.
bool LoadEbcdicTables(std::string &error);

std::vector<uint8_t> EbcdicOf(const std::string &text);
void TranslateToAscii(char *text, uint32_t count);

} // namespace ctgcall
