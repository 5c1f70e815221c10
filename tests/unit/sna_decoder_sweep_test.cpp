// Random and truncated payloads of every length from 0 to 300 bytes, for each
// packet type, through the data trace at each level and through the decoder
// alone. Each packet lies in a heap block of exactly its own size, so that
// under AddressSanitizer a read outside it, before or behind, stops the test.
// Whatever the bytes, every line written is one line of printable text: a
// peer's texts cannot break it or write a line of their own.
// The generator is seeded and uses the engine's raw output only, so every run
// sees the same packets.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <random>
#include <set>

#include "tests/support/data_trace_scene.h"

namespace scripted {
namespace {

constexpr size_t longestPayload = 300;
constexpr size_t shapedPerLength = 24;
constexpr uint8_t packetTypes[] = {wire::kCtgTypeResponse, wire::kCtgTypeLuwActive, wire::kCtgTypeAttach, wire::kCtgTypeDetach, 0x02};

// Well-formed payloads of each kind, longer than any sweep, to be cut short.
std::vector<Bytes> Templates()
{
    const Bytes log = Hex("00 14 12 e1 00 03 00 0c") + Ebcdic("CSMI abended");
    const Bytes fmh5 = Hex("0e 05 02 ff 00 03 aa bb cc 04") + Ebcdic("CSMI");
    std::vector<Bytes> templates = {
        Hex("01 2c 12 ff") + Zeros(296),
        Hex("00 0e 12 f2") + Ebcdic("CSMIINQUIR"),
        Hex("00 0e 12 f2 0a 43") + Zeros(8),
        Hex("07 07 08 89 00 01 01") + log,
        Hex("87 07 10 08 60 21 01") + log,
        fmh5 + Hex("01 00 12 ff") + Zeros(252),
        fmh5 + Hex("00 0c 12 f2 0a 43") + Zeros(6),
        Hex("06 0c 00 00 00 00") + Hex("00 06 12 f2 00 00"),
    };
    for (Bytes &bytes : templates)
        bytes.resize(longestPayload + 40, 0x40);
    return templates;
}

// Payloads of exactly the length asked for, in the shapes that the decoder
// knows, with each length field set around the bytes that are really there,
// so that every boundary test of the decoder is met from both sides. Fields
// that would lie beyond the payload are left out.
class PayloadMaker {
public:
    explicit PayloadMaker(uint32_t seed)
        : random_(seed)
    {
    }

    Bytes Shaped(uint8_t type, size_t length)
    {
        payload_.resize(length);
        for (uint8_t &byte : payload_)
            byte = static_cast<uint8_t>(random_());
        const bool attach = type == wire::kCtgTypeAttach || (!CarriesSNAStructures(type) && Below(2) == 0);
        if (attach)
            AttachShape();
        else if (Below(2) == 0)
            GdsShape(0);
        else
            Fmh7Shape();
        return payload_;
    }

    Bytes Noise(size_t length)
    {
        Bytes noise(length);
        for (uint8_t &byte : noise)
            byte = static_cast<uint8_t>(random_());
        return noise;
    }

private:
    uint32_t Below(uint32_t bound) { return random_() % bound; }

    template <typename... Values> uint32_t OneOf(Values... values)
    {
        const uint32_t choices[] = {static_cast<uint32_t>(values)...};
        return choices[Below(sizeof...(Values))];
    }

    // A length whose structure ends just before, at or just behind the
    // payload's end, or anywhere.
    uint32_t Around(size_t end, size_t start, uint32_t anywhere)
    {
        const auto fit = static_cast<uint32_t>(end - std::min(end, start));
        return OneOf(fit - 1, fit, fit + 1, Below(anywhere));
    }

    void Put8(size_t offset, uint32_t value)
    {
        if (offset < payload_.size())
            payload_[offset] = static_cast<uint8_t>(value);
    }

    void Put16(size_t offset, uint32_t value)
    {
        Put8(offset, value >> 8);
        Put8(offset + 1, value);
    }

    void GdsShape(size_t at)
    {
        const uint32_t topBit = Below(2) == 0 ? 0x8000 : 0;
        Put16(at, (OneOf(Around(payload_.size(), at, 0x8000), 14, 4, 6) & 0x7FFF) | topBit);
        Put8(at + 2, OneOf(0x12, 0x12, 0x12, Below(256)));
        Put8(at + 3, OneOf(0xF2, 0xF2, 0xFF, 0xE1, Below(256)));
        Put8(at + 5, OneOf(0x43, Below(256)));
    }

    void Fmh7Shape()
    {
        Put8(0, OneOf(0x07, 0x87));
        Put8(1, 0x07);
        Put16(2, OneOf(0x080F, 0x0824, 0x0864, 0x1008, Below(0x10000)));
        Put16(4, OneOf(0x0000, 0x0001, 0x6031, 0x8000, 0x81FF, Below(0x10000)));
        Put8(6, OneOf(0, 1, Below(256)));

        const size_t variable = 7;
        const uint32_t skip = OneOf(0, 1, 2, 3, 7, Below(0x10000));
        Put16(variable, OneOf(Around(payload_.size(), variable, 0x10000), 5 + skip));
        Put16(variable + 2, OneOf(0x12E1, 0x12E1, 0x12E1, Below(0x10000)));
        Put16(variable + 4, skip);
        Put16(variable + 3 + skip, OneOf(Around(payload_.size(), variable + 5 + skip, 0x10000), 0));
    }

    void AttachShape()
    {
        const uint32_t headerLength = OneOf(Around(payload_.size(), 0, 256), 5, 6, Below(256)) & 0xFF;
        Put8(0, headerLength);
        Put8(1, OneOf(0x05, 0x05, 0x0C, Below(256)));
        const uint32_t fixedLength = OneOf(0, 3, headerLength - 6, headerLength - 7, Below(256)) & 0xFF;
        Put8(5, fixedLength);
        Put8(6 + fixedLength, OneOf(Around(headerLength, 7 + fixedLength, 256), 0, 25) & 0xFF);
        GdsShape(headerLength);
    }

    std::mt19937 random_;
    Bytes payload_;
};

const std::set<std::string> dataTraceFormats = {
    "%s CTG Header  Length: %10lu  Session: %10lu  Role: %8s  Type: %s",
    "[%s User Data Trace placeholder]",
    "%s GDS %04x%s length %u truncated",
    "%s GDS %04x%s  Length: %u  %s",
    "%s FMH-43 CICS FUNCTION  Length: %u",
    "%s FMH-7 SNA SENSE DATA  Sense code: %04x-%04x  Description: %s  Log message: %s",
    "%s FMH-%02x length %u truncated",
    "%s FMH-%02x  Length: %u",
    "%s GDS %04x length %u truncated",
    "%s FMH-5 ATTACH  Length: %u  Transaction Program \"%s\"",
    "%s GDS %04x%s  Length: %u",
};

std::string CallerFormat(const std::string &pattern)
{
    const size_t header = pattern.find("] ");
    return header == std::string::npos ? pattern : pattern.substr(header + 2);
}

bool Printable(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isprint(static_cast<unsigned char>(c)); });
}

// Each length's payloads: every template cut to it, shaped ones, and noise.
std::vector<Bytes> PayloadsOf(PayloadMaker &maker, const std::vector<Bytes> &templates, uint8_t type, size_t length)
{
    std::vector<Bytes> payloads;
    for (const Bytes &from : templates)
        payloads.emplace_back(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(length));
    for (size_t i = 0; i < shapedPerLength; ++i)
        payloads.push_back(maker.Shaped(type, length));
    payloads.push_back(maker.Noise(length));
    return payloads;
}

TEST_F(DataTraceTest, EveryLengthOfEveryPacketTypeAtEveryLevelStaysInsideThePacket)
{
    PayloadMaker maker(20261222);
    const std::vector<Bytes> templates = Templates();
    const size_t baseline = host.OutstandingAllocations();
    size_t packets = 0;

    for (uint8_t type : packetTypes) {
        for (int32_t level = DataTraceHeader; level <= DataTraceDump; ++level) {
            Data().dataTraceLevel = level;
            for (size_t length = 0; length <= longestPayload; ++length) {
                for (const Bytes &payload : PayloadsOf(maker, templates, type, length)) {
                    const Bytes packet = CtgPacket(type, payload);
                    const auto size = static_cast<uint32_t>(packet.size());
                    const std::unique_ptr<uint8_t[]> bytes = ExactCopy(packet);
                    const int32_t direction = packets % 2 == 0 ? TraceReceived : TraceSent;
                    conversation->context.receivedLength = size;
                    host.ClearRecords();

                    ASSERT_EQ(DataTrace(Context(), direction, bytes.get(), size, size), ResultOk);

                    ++packets;
                    const std::vector<TraceLine> lines = host.Traces();
                    if (level == DataTraceDump) {
                        ASSERT_EQ(host.Dumps().size(), 1u);
                        ASSERT_EQ(host.Dumps()[0].bytes, packet);
                        ASSERT_TRUE(lines.empty());
                    } else {
                        ASSERT_GE(lines.size(), 1u);
                        ASSERT_LE(lines.size(), level == DataTraceHeader ? 1u : 4u);
                    }
                    for (const TraceLine &line : lines) {
                        ASSERT_EQ(dataTraceFormats.count(CallerFormat(line.pattern)), 1u) << line.pattern;
                        ASSERT_TRUE(Printable(line.text)) << ::testing::PrintToString(line.text);
                    }
                    ASSERT_LE(host.MallocCount(), 1u);
                    ASSERT_EQ(host.OutstandingAllocations(), baseline);
                    ASSERT_TRUE(std::equal(packet.begin(), packet.end(), bytes.get()));
                }
            }
        }
    }
    EXPECT_EQ(packets, std::size(packetTypes) * 4 * (longestPayload + 1) * (templates.size() + shapedPerLength + 1));
    EXPECT_THAT(host.Problems(), ::testing::IsEmpty());
}

// Keeps the first line that is not printable text, if there is one.
void CheckLine(void *target, const char *format, va_list args) QX_PRINTF_FORMAT(2, 0);

void CheckLine(void *target, const char *format, va_list args)
{
    auto *unprintable = static_cast<std::string *>(target);
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    if (unprintable->empty() && !Printable(line))
        *unprintable = line;
}

// Without the header in front of it, a read before the payload's start
// leaves the block too.
TEST_F(DataTraceTest, TheDecoderAloneStaysInsideThePayload)
{
    PayloadMaker maker(4096);
    const std::vector<Bytes> templates = Templates();
    std::string unprintable;
    const SnaLineSink sink{CheckLine, &unprintable};

    for (uint8_t type : packetTypes) {
        for (size_t length = 0; length <= longestPayload; ++length) {
            for (const Bytes &bytes : PayloadsOf(maker, templates, type, length)) {
                const std::unique_ptr<uint8_t[]> payload = ExactCopy(bytes);
                TraceSNAStructures(sink, "", payload.get(), static_cast<uint32_t>(length), type);
                ASSERT_TRUE(unprintable.empty()) << ::testing::PrintToString(unprintable);
                char *message = ExtractLogMessage(payload.get(), payload.get() + length);
                const bool printable = message == nullptr || Printable(message);
                QxFree(message);
                ASSERT_TRUE(printable);
            }
        }
    }
    EXPECT_EQ(host.OutstandingAllocations(), 1u) << "only the connector data";
}

} // namespace
} // namespace scripted
