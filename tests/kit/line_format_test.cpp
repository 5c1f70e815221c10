// A trace line's conversions by hand: the same text as vsnprintf for every
// conversion the connector's lines use, and vsnprintf's turn for the rest.
#include <cstdarg>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/kit/line_format.h"

namespace kit_test {
namespace {

// What one formatting gave: the length without the terminator, or -1 with an empty text where
// FormatLine declined the line.
struct Formatted {
    int length;
    std::string text;
};

// The attribute has the compiler check each call's arguments against its format. It needs a
// declaration of its own, since GCC does not take it there on a definition.
Formatted ByHand(size_t size, const char *format, ...) __attribute__((format(printf, 2, 3)));
Formatted ByHand(size_t size, const char *format, ...)
{
    // The filler makes a character that was counted but not written show up as '?' in the
    // comparison.
    std::string text(size, '?');
    va_list args;
    va_start(args, format);
    // FormatLine may have read some arguments before it answers -1, so a caller that then turns to
    // vsnprintf must start the list anew.
    const int length = kit::FormatLine(text.data(), size, format, args);
    va_end(args);
    return {length, length < 0 ? std::string() : text.substr(0, static_cast<size_t>(length))};
}

std::string ByPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string ByPrintf(const char *format, ...)
{
    // The same room as the macro gives ByHand. A case must stay under 512 characters and print no
    // NUL, or this text would end early.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Each case formats its line both ways.
#define EXPECT_AS_PRINTF(...)                                                  \
    do {                                                                       \
        const Formatted hand = ByHand(512, __VA_ARGS__);                       \
        const std::string printed = ByPrintf(__VA_ARGS__);                     \
        EXPECT_EQ(hand.length, static_cast<int>(printed.size())) << printed;   \
        EXPECT_EQ(hand.text, printed);                                         \
    } while (0)

TEST(LineFormat, MatchesPrintfForTheConversionsOfTheConnectorsLines)
{
    const char *volatile none = nullptr; // unseen by the compiler's format checks
    EXPECT_AS_PRINTF("2026-12-24 10:00:00 [7:127.0.0.1:4000] calling OrvCall(%s)", "CONVERSE");
    EXPECT_AS_PRINTF("%s CTG Header  Length: %10lu  Session: %10lu  Role: %8s  Type: %s", "Receive", 1054ul,
                     4294967295ul, "client", "attach");
    // The lowest int is written as a subtraction, because 2147483648 does not fit an int before
    // its sign is applied.
    EXPECT_AS_PRINTF("%d %d %d %i", 0, -1, 2147483647, -2147483647 - 1);
    EXPECT_AS_PRINTF("%u %lu %llu %zu", 4294967295u, 0ul, 18446744073709551615ull, size_t{42});
    // Arguments shorter than int arrive as int, and the h and hh lengths narrow them again.
    EXPECT_AS_PRINTF("%ld %lld %hd %hhd %hu %hhu", -5l, -9223372036854775807ll - 1, -3, -4, 65535, 255);
    EXPECT_AS_PRINTF("%04x %2x %02x %x %X %lx", 0xabu, 0x5u, 0xfu, 0u, 0xbeefu, 0xdeadbeeful);
    // "%-8.8s" both pads and cuts: "DEMO" gets four spaces after it, and "TOO LONG NAME" ends as
    // "TOO LONG".
    EXPECT_AS_PRINTF("[%-8.8s] [%-8.8s] [%.3s] [%8s] [%-6s]", "DEMO", "TOO LONG NAME", "abcdef", "x", "ab");
    // The zeros go after the sign: -42 in "%05d" is "-0042".
    EXPECT_AS_PRINTF("%c%c 100%% %04lu %5d|%-5d|%05d", 'O', 'K', 7ul, -42, -42, -42);
    // The C standard does not define a null text, so the C library at hand sets the expectation.
    // glibc prints "(null)", but nothing where the precision is below its six characters.
    EXPECT_AS_PRINTF("%s %.2s %.8s", none, none, none);
    EXPECT_AS_PRINTF("no conversion at all");
    EXPECT_AS_PRINTF("%s", "");
}

TEST(LineFormat, LeavesWhatItDoesNotKnowToPrintf)
{
    // One unknown conversion declines the line: floating point, a sign flag, a width taken from an
    // argument, a pointer, an integer's precision, wide text.
    for (const Formatted &formatted :
         {ByHand(64, "%f", 1.5), ByHand(64, "%+d", 1), ByHand(64, "%*d", 4, 1), ByHand(64, "%p", nullptr),
          ByHand(64, "%.3d", 1), ByHand(64, "%ls", L"wide"), ByHand(64, "%e", 2.5)})
        EXPECT_EQ(formatted.length, -1) << formatted.text;
}

// A line that does not fit is vsnprintf's, which tells its length; one that
// just fits, with its terminator, is formatted.
TEST(LineFormat, ALineThatDoesNotFitIsLeftToPrintf)
{
    EXPECT_EQ(ByHand(5, "%s", "abcde").length, -1);
    // "ab12c" has five characters too, but here the room runs out after a conversion, in the plain
    // text.
    EXPECT_EQ(ByHand(5, "ab%dc", 12).length, -1);
    EXPECT_EQ(ByHand(6, "%s", "abcde").text, "abcde");
    // An empty line still needs one byte for its terminator.
    EXPECT_EQ(ByHand(0, "%s", "").length, -1);
}

} // namespace
} // namespace kit_test
