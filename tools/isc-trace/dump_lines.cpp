#include "tools/isc-trace/dump_lines.h"

namespace isctrace {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Digits at the front of text, at least least of them and at most 16 (a
// number the reader keeps whole); returns how many were read, 0 when too few.
size_t ReadNumber(std::string_view text, unsigned base, size_t least, uint64_t &value)
{
    size_t i = 0;
    value = 0;
    while (i < text.size() && i < 16) {
        const int digit = base == 16 ? HexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0)
            break;
        value = value * base + static_cast<unsigned>(digit);
        ++i;
    }
    if (i < text.size() && i == 16 && HexValue(text[i]) >= 0)
        return 0; // longer than any number a dump writes
    return i >= least ? i : 0;
}

// "(N more bytes not dumped: trace_dump_max is M)"
bool ReadLeftOut(std::string_view text, DumpLine &line)
{
    if (text.empty() || text.front() != '(')
        return false;
    text.remove_prefix(1);
    size_t used = ReadNumber(text, 10, 1, line.leftOut);
    constexpr std::string_view middle = " more bytes not dumped: trace_dump_max is ";
    if (used == 0 || text.substr(used, middle.size()) != middle)
        return false;
    text.remove_prefix(used + middle.size());
    used = ReadNumber(text, 10, 1, line.dumpMax);
    return used != 0 && text.substr(used, 1) == ")";
}

// The digits of up to sixteen bytes, in groups with a blank between them;
// two blanks end them (the characters follow).
bool ReadBytes(std::string_view text, DumpLine &line)
{
    size_t i = 0;
    while (line.count < 16 && i + 1 < text.size()) {
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0)
            break;
        line.bytes[line.count++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
        if (i < text.size() && text[i] == ' ' && (i + 1 >= text.size() || text[i + 1] != ' '))
            ++i; // between groups
        else if (i < text.size() && text[i] != ' ' && HexValue(text[i]) < 0)
            return false;
        else if (i < text.size() && text[i] == ' ')
            break; // the blanks before the characters
    }
    return line.count > 0;
}

} // namespace

DumpLine ParseDumpLine(std::string_view text)
{
    DumpLine line;
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    size_t used = ReadNumber(text, 10, 4, line.conversation);
    if (used == 0 || used >= text.size() || (text[used] != '>' && text[used] != '<'))
        return {};
    line.received = text[used] == '>';
    text.remove_prefix(used + 1);
    used = ReadNumber(text, 16, 4, line.offset);
    if (used == 0 || text.substr(used, 2) != ": ")
        return {};
    text.remove_prefix(used + 2);
    if (ReadLeftOut(text, line)) {
        line.what = DumpLine::What::LeftOut;
        return line;
    }
    if (!ReadBytes(text, line))
        return {};
    line.what = DumpLine::What::Bytes;
    return line;
}

} // namespace isctrace
