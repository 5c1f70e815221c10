// One line of a hex dump, as every host's QxHexDump writes it.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/kit/hex_dump_line.h"

namespace {

TEST(HexDumpLineTest, ADumpLineFillsThePrefixAndShowsBytesAsXxdDoes)
{
    const uint8_t bytes[] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!', 0x00, 0x01, 0xFF, 'A'};
    std::string full;
    std::string partial;
    std::string odd;
    kit::AppendDumpLine(full, "0007>%04x: ", 0x10, bytes, 16);
    kit::AppendDumpLine(partial, "0007>%04x: ", 0x12345, bytes + 14, 3);
    kit::AppendDumpLine(odd, "100%% %s %d %04x|", 0, bytes, 1);
    EXPECT_EQ(full, "0007>0010: 4865 6c6c 6f2c 2077 6f72 6c64 2100 01ff  Hello, world!...");
    EXPECT_EQ(partial, "0007>12345: 01ff 41" + std::string(34, ' ') + "..A");
    EXPECT_EQ(odd, "100% %s %d 0000|48" + std::string(39, ' ') + "H");
}

// Only the first "%04x" is the offset; a prefix without one shows none; a
// line shows 16 bytes at the most, appended to what the text held.
TEST(HexDumpLineTest, ThePrefixShowsOneOffsetAtTheMost)
{
    const uint8_t bytes[18] = {0x30, 0x31};
    struct Case {
        const char *prefix;
        uint32_t offset;
        size_t count;
        std::string line;
    };
    const Case cases[] = {
        {"", 0x20, 2, "3031" + std::string(37, ' ') + "01"},
        {"> ", 0x20, 1, "> 30" + std::string(39, ' ') + "0"},
        {"%04x %04x:", 0xABC, 2, "0abc %04x:3031" + std::string(37, ' ') + "01"},
        {"%04", 0, 2, "%043031" + std::string(37, ' ') + "01"},
        {"", 0, 18, "3031 0000 0000 0000 0000 0000 0000 0000  01.............."},
    };
    for (const Case &c : cases) {
        std::string line = "held|";
        kit::AppendDumpLine(line, c.prefix, c.offset, bytes, c.count);
        EXPECT_EQ(line, "held|" + c.line) << c.prefix;
    }
}

// The widest line, eight digits of offset and 16 bytes, fills its room.
TEST(HexDumpLineTest, TheWidestLineFillsItsRoomExactly)
{
    const uint8_t bytes[16] = {};
    const kit::DumpPrefix prefix("0042<%04x: ");
    std::string line;
    kit::AppendDumpLine(line, "0042<%04x: ", 0xFFFFFFF0u, bytes, 16);
    EXPECT_EQ(line.size(), kit::DumpLineRoom(prefix));
    EXPECT_EQ(line.substr(0, 16), "0042<fffffff0: 0");
}

} // namespace

// Every byte value, in whole lines (composed sixteen bytes at a time where
// the machine can) and the same bytes a few at a time: digits and shown
// characters alike.
TEST(HexDumpLineTest, EveryByteValueShowsAsXxdShowsIt)
{
    uint8_t bytes[256];
    for (int value = 0; value < 256; ++value)
        bytes[value] = static_cast<uint8_t>(value);
    for (size_t start = 0; start < 256; start += 16) {
        std::string expected = "0000: ";
        std::string shown;
        for (size_t i = start; i < start + 16; ++i) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
            expected += digits;
            if (i % 2 == 1)
                expected += ' ';
            shown += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
        }
        expected += ' ' + shown;
        std::string whole;
        kit::AppendDumpLine(whole, "%04x: ", 0, bytes + start, 16);
        EXPECT_EQ(whole, expected) << "bytes from " << start;
        std::string fifteen;
        kit::AppendDumpLine(fifteen, "%04x: ", 0, bytes + start, 15);
        EXPECT_EQ(fifteen.substr(0, 6 + 35), expected.substr(0, 6 + 35)) << "bytes from " << start;
    }
}
