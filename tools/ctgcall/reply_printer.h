// A reply as ctgcall prints it: its CTG header (or its P2P length), the SNA
// structures inside as the connector's own decoder reads them, then the
// application data as text.
#pragma once

#include <cstdio>
#include <string>

#include "tools/ctgcall/wire.h"

namespace ctgcall {

void PrintReply(std::FILE *out, const Bytes &reply, bool isc);

// The data between double quotes, with bytes that are not printable ASCII
// written as \xNN and the quote and backslash escaped.
std::string Quoted(const std::string &data);

} // namespace ctgcall
