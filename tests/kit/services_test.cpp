// The context-free services as every host gives them (isc_kit_services):
// result texts, time stamps, byte order, bounded formatting and comparison;
// and the EBCDIC translation through a host's table.
#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/host_services.h"
#include "platform/kit/text.h"
#include "platform/kit/timestamp.h"

namespace {

int Sign(int value)
{
    return (value > 0) - (value < 0);
}

TEST(ServicesTest, ResultTextsAreCutToTheirArea)
{
    char text[8];
    EXPECT_STREQ(QxSimpleErrorDescription(ResultClosed, text, sizeof text), "connect");
    EXPECT_STREQ(QxErrorName(ResultWaitEnded), "WAITENDED");
    EXPECT_STREQ(QxErrorName(-1), "UNKNOWN");
}

// Without a text to fill, the description is answered as it stands.
TEST(ServicesTest, AResultDescriptionWithoutATextIsTheHostsOwn)
{
    EXPECT_STREQ(QxSimpleErrorDescription(ResultNotAuthorized, nullptr, 0), "peer not authorised");
    char text[4] = "old";
    EXPECT_STREQ(QxSimpleErrorDescription(ResultClosed, text, 0), "connection closed by peer");
    EXPECT_STREQ(text, "old");
    EXPECT_STREQ(QxSimpleErrorDescription(99, nullptr, 0), "unknown result code");
}

TEST(ServicesTest, ABigEndianWordTurnsIntoAHostNumber)
{
    uint8_t word[4] = {0x80, 0x00, 0x01, 0x02};
    ASSERT_EQ(QxTranslateInteger(word, 4, 1, 0), ResultOk);
    uint32_t number = 0;
    std::memcpy(&number, word, 4);
    EXPECT_EQ(number, 0x80000102u);
    EXPECT_EQ(QxTranslateInteger(word, 3, 1, 0), ResultBadParameter);
}

// Each size the host turns round, and each argument it refuses, leaving the
// word as it was.
TEST(ServicesTest, TranslateIntegerTakesTwoFourOrEightBytesBetweenTwoOrders)
{
    struct Case {
        uint32_t size, from, to;
        int32_t result;
        bool turned;
    };
    const Case cases[] = {
        {2, 1, 0, ResultOk, true},
        {4, 0, 1, ResultOk, true},
        {8, 1, 0, ResultOk, true},
        {4, 1, 1, ResultOk, false},
        {4, 0, 0, ResultOk, false},
        {1, 1, 0, ResultBadParameter, false},
        {3, 1, 0, ResultBadParameter, false},
        {16, 1, 0, ResultBadParameter, false},
        {4, 2, 0, ResultBadParameter, false},
        {4, 0, 2, ResultBadParameter, false},
    };
    for (const Case &c : cases) {
        uint8_t word[16];
        std::iota(word, word + 16, uint8_t{1});
        uint8_t expected[16];
        std::copy(word, word + 16, expected);
        if (c.turned && std::endian::native == std::endian::little)
            std::reverse(expected, expected + c.size);
        EXPECT_EQ(QxTranslateInteger(word, c.size, c.from, c.to), c.result) << c.size << " " << c.from << c.to;
        EXPECT_TRUE(std::equal(word, word + 16, expected)) << c.size << " " << c.from << c.to;
    }
    EXPECT_EQ(QxTranslateInteger(nullptr, 4, 1, 0), ResultBadParameter);
}

TEST(ServicesTest, TimeStampsAndComparisons)
{
    char stamp[40];
    EXPECT_TRUE(std::regex_match(QxFormatTimestamp(0, stamp, sizeof stamp, 2),
                                 std::regex(R"(19[67][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9])")))
        << stamp;
    char cut[6];
    EXPECT_EQ(QxSnprintf(cut, sizeof cut, "%s", "truncated"), 9);
    EXPECT_STREQ(cut, "trunc");
    EXPECT_EQ(QxStrCmpCI("Dump", "dUMP"), 0);
    EXPECT_EQ(QxStrCmpCIN("NOne", "no", 2), 0);
    EXPECT_NE(QxStrCmpCI("header", "head"), 0);
}

// A stamp is made once a second and kept: the texts stay strftime's own, for
// every style, when the second changes back and forth, and in a text too
// short for them.
TEST(ServicesTest, TimeStampsAreStrftimesTexts)
{
    auto strftimeText = [](char (&text)[40], uint32_t style, const tm &local) {
        if (style == 0)
            std::strftime(text, sizeof text, "%H:%M:%S", &local);
        else if (style == 1)
            std::strftime(text, sizeof text, "%Y-%m-%d", &local);
        else
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    };
    std::vector<time_t> whens = {0, 1767052800, 1767052800, 1767052801, 0};
    // The last second of the year 9999, where time_t reaches it (not the
    // 32-bit Windows build's).
    if constexpr (sizeof(time_t) > 4)
        whens.push_back(static_cast<time_t>(253402300799LL));
    for (const time_t when : whens) {
        const tm local = kit::LocalTime(when);
        for (uint32_t style = 0; style < 4; ++style) {
            char expected[40];
            strftimeText(expected, style, local);
            char stamp[40];
            EXPECT_STREQ(QxFormatTimestamp(when, stamp, sizeof stamp, style), expected) << when << " " << style;
            const auto length = static_cast<uint32_t>(std::strlen(expected));
            EXPECT_STREQ(QxFormatTimestamp(when, stamp, length + 1, style), expected);
            EXPECT_STREQ(QxFormatTimestamp(when, stamp, length, style), "");
        }
    }
}

// Without a text, or with no room at all, the text is not touched.
TEST(ServicesTest, ATimeStampWithoutRoomLeavesTheTextAlone)
{
    EXPECT_EQ(QxFormatTimestamp(0, nullptr, 40, 2), nullptr);
    char text[4] = "old";
    EXPECT_EQ(QxFormatTimestamp(0, text, 0, 2), text);
    EXPECT_STREQ(text, "old");
}

// strcasecmp's order, in the C locale; a missing text comes before every
// text, and two missing texts are equal.
TEST(ServicesTest, ComparisonsIgnoreCaseAndTakeAMissingText)
{
    struct Case {
        const char *a;
        const char *b;
        size_t n; // SIZE_MAX: QxStrCmpCI
        int sign;
    };
    const Case cases[] = {
        {"Trace", "tRACE", SIZE_MAX, 0}, {"dump", "DUMPS", SIZE_MAX, -1}, {"yes", "No", SIZE_MAX, 1},
        {"", "", SIZE_MAX, 0},           {nullptr, nullptr, SIZE_MAX, 0}, {nullptr, "", SIZE_MAX, -1},
        {"", nullptr, SIZE_MAX, 1},      {"NOne", "no", 2, 0},            {"NOne", "no", 3, 1},
        {"abc", "ABD", 2, 0},            {"abc", "xyz", 0, 0},            {nullptr, "no", 2, -1},
        {"no", nullptr, 2, 1},           {nullptr, nullptr, 0, 0},        {"[", "{", SIZE_MAX, -1},
    };
    for (const Case &c : cases) {
        const int answer = c.n == SIZE_MAX ? QxStrCmpCI(c.a, c.b) : QxStrCmpCIN(c.a, c.b, c.n);
        EXPECT_EQ(Sign(answer), c.sign) << (c.a ? c.a : "(null)") << " " << (c.b ? c.b : "(null)") << " " << c.n;
    }
}

TEST(ServicesTest, AFormatIsNeededAndTheWholeLengthIsAnswered)
{
    char text[8];
    EXPECT_EQ(QxSnprintf(text, sizeof text, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(text, "42-x");
    EXPECT_EQ(QxSnprintf(nullptr, 0, "%s", "measured"), 8);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    const char *noFormat = nullptr;
    EXPECT_EQ(QxSnprintf(text, sizeof text, noFormat), -1);
#pragma GCC diagnostic pop
}

// Each byte through the host's table, as many as counted; nothing without a
// text.
TEST(ServicesTest, EbcdicTextGoesThroughTheHostsTable)
{
    uint8_t table[256];
    for (size_t i = 0; i < 256; ++i)
        table[i] = static_cast<uint8_t>(255 - i);
    char text[] = "\xFF\xBE\x9D\x00\x01";
    kit::TranslateEToA(text, 3, table);
    EXPECT_EQ(std::string(text, 5), std::string("\x00\x41\x62\x00\x01", 5));
    kit::TranslateEToA(nullptr, 3, table);
}

} // namespace
