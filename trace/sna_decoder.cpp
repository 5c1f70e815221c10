// SNA structure decoding.
//
// Only the structure at the start of the payload is decoded (and, behind an
// FMH-7, its error-log variable). Each field is tested against the bytes that
// are there before it is read, since a peer's lengths are not to be trusted.
// Texts are EBCDIC on the wire: each one that a line shows is copied into a
// text of the decoder's own and translated there, never in the packet, which
// the region still has to receive as the peer sent it. A text is the peer's
// to choose, so once translated its characters that are not printable show
// as '.': a line break or a terminal's control sequence in it would let the
// peer write lines of its own into the operator's trace.
#include "trace/sna_decoder.h"

#include <cctype>
#include <cstring>

#include "wire/ctg_header.h"
#include "wire/gds.h"

namespace {

constexpr uint32_t fmh7LengthValue = 0x0707;
constexpr uint32_t fmh7Size = 7;
constexpr uint8_t fmh5Type = 0x05;
constexpr uint8_t fmh43Type = 0x43;
constexpr uint32_t commandVariableLength = 14;
constexpr uint32_t commandBytes = 10;
constexpr size_t programNameLimit = 19;

// A structure header: a length, whose top bit is not part of it, and an
// identifier, as a GDS variable's header has them.
using StructureHeader = wire::GdsHeader;
using wire::ReadBigEndian16;

void WriteLine(const SnaLineSink &sink, const char *format, ...) QX_PRINTF_FORMAT(2, 3);

void WriteLine(const SnaLineSink &sink, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    sink.writeLine(sink.target, format, args);
    va_end(args);
}

// Writes each character of a translated text that is not printable as '.',
// up to the text's end: a control character (the tab, line ends, a C1 code
// that a translation gives) never reaches a line. Characters are classified
// as unsigned bytes.
void ShowUnprintableAsDots(char *text)
{
    for (char *c = text; *c != '\0'; ++c)
        if (!std::isprint(static_cast<unsigned char>(*c)))
            *c = '.';
}

const char *GdsSuffix(uint16_t identifier)
{
    switch (identifier) {
    case wire::kGdsUserControlData:
        return " (User Control Data)";
    case wire::kGdsApplicationData:
        return " (Application Data)";
    default:
        return "";
    }
}

// "Command: " and the ten bytes of a 14-byte User Control Data variable.
void CommandText(const uint8_t *variable, char (&detail)[24])
{
    static constexpr char lead[] = "Command: ";
    std::memcpy(detail, lead, sizeof lead - 1);
    char *command = detail + sizeof lead - 1;
    std::memcpy(command, variable + 4, commandBytes);
    command[commandBytes] = '\0';
    QxTranslateEToA(command, commandBytes);
    ShowUnprintableAsDots(command);
}

bool TraceGdsVariable(const SnaLineSink &sink, const char *label, const uint8_t *payload, uint32_t length,
                      StructureHeader gds)
{
    if (gds.length > length) {
        WriteLine(sink, "%s GDS %04x%s length %u truncated", label, unsigned{gds.identifier},
                  GdsSuffix(gds.identifier), gds.length);
        return false;
    }

    char detail[24] = "";
    bool fmh43 = false;
    if (gds.identifier == wire::kGdsUserControlData) {
        if (length > 5 && payload[5] == fmh43Type)
            fmh43 = true;
        else if (gds.length == commandVariableLength)
            CommandText(payload, detail);
    }
    WriteLine(sink, "%s GDS %04x%s  Length: %u  %s", label, unsigned{gds.identifier}, GdsSuffix(gds.identifier),
              gds.length, detail);
    if (fmh43)
        WriteLine(sink, "%s FMH-43 CICS FUNCTION  Length: %u", label, unsigned{payload[4]});
    return true;
}

bool TraceFmh7(const SnaLineSink &sink, const char *label, const uint8_t *payload, uint32_t length)
{
    if (length < fmh7Size)
        return true;
    const uint16_t senseCode = ReadBigEndian16(payload + 2);
    const uint16_t qualifier = ReadBigEndian16(payload + 4);
    char *message = ExtractLogMessage(payload, payload + length);
    WriteLine(sink, "%s FMH-7 SNA SENSE DATA  Sense code: %04x-%04x  Description: %s  Log message: %s", label,
              unsigned{senseCode}, unsigned{qualifier}, DescribeSenseCode(senseCode, qualifier),
              message != nullptr ? message : "(none)");
    QxFree(message);
    return true;
}

// Response and LUW-active packets: a GDS variable or an FMH-7.
bool TraceResponse(const SnaLineSink &sink, const char *label, const uint8_t *payload, uint32_t length)
{
    if (length < 4)
        return false;
    const StructureHeader header = wire::ReadGdsHeader(payload);
    if (payload[2] == wire::kGdsIdentifierHighByte)
        return TraceGdsVariable(sink, label, payload, length, header);
    if (header.length == fmh7LengthValue)
        return TraceFmh7(sink, label, payload, length);
    return true;
}

// The transaction program name of an FMH-5 of headerLength bytes whose
// fixed-length parameters take fixedLength bytes; empty when the header
// holds none.
void ProgramName(const uint8_t *fmh5, uint32_t headerLength, uint32_t fixedLength, char (&name)[programNameLimit + 1])
{
    name[0] = '\0';
    if (headerLength < fixedLength + 7)
        return;
    const uint32_t nameLength = fmh5[fixedLength + 6];
    if (nameLength == 0 || fixedLength + 7 + nameLength > headerLength)
        return;
    const size_t shown = nameLength < programNameLimit ? nameLength : programNameLimit;
    std::memcpy(name, fmh5 + fixedLength + 7, shown);
    name[shown] = '\0';
    QxTranslateEToA(name, static_cast<uint32_t>(shown));
    ShowUnprintableAsDots(name);
}

// Attach packets: a function management header, normally an FMH-5, and the
// GDS variable behind it.
bool TraceAttach(const SnaLineSink &sink, const char *label, const uint8_t *payload, uint32_t length)
{
    if (length < 2)
        return false;
    const uint32_t headerLength = payload[0];
    const uint8_t type = payload[1];
    if (headerLength > length) {
        WriteLine(sink, "%s FMH-%02x length %u truncated", label, unsigned{type}, headerLength);
        return false;
    }
    if (type != fmh5Type)
        WriteLine(sink, "%s FMH-%02x  Length: %u", label, unsigned{type}, headerLength);

    bool gdsFollows = false;
    StructureHeader gds{};
    if (length - headerLength >= 4 && payload[headerLength + 2] == wire::kGdsIdentifierHighByte) {
        gds = wire::ReadGdsHeader(payload + headerLength);
        if (gds.length > length - headerLength)
            WriteLine(sink, "%s GDS %04x length %u truncated", label, unsigned{gds.identifier}, gds.length);
        else
            gdsFollows = true;
    }

    if (type == fmh5Type) {
        if (headerLength < 6 || headerLength < payload[5] + 6u)
            return false;
        char name[programNameLimit + 1];
        ProgramName(payload, headerLength, payload[5], name);
        WriteLine(sink, "%s FMH-5 ATTACH  Length: %u  Transaction Program \"%s\"", label, headerLength, name);
    }

    if (gdsFollows)
        WriteLine(sink, "%s GDS %04x%s  Length: %u", label, unsigned{gds.identifier}, GdsSuffix(gds.identifier),
                  gds.length);
    return true;
}

// A sense-code row: the qualifiers it covers are those that give value when
// masked with mask, so a mask of 0 stands for any qualifier.
struct SenseRow {
    uint16_t senseCode;
    uint16_t mask;
    uint16_t value;
    const char *description;
};

// The first row that matches gives the description: each code's "any" rows
// stand after its particular ones.
constexpr SenseRow senseRows[] = {
    {0x080F, 0xFFFF, 0x0983, "allocation error: access denied"},
    {0x080F, 0xFFFF, 0x6051, "allocation error: security not valid"},
    {0x080F, 0xFE00, 0x8000, "allocation error: security not valid"},
    {0x0824, 0x0001, 0x0001, "backed out: resync in progress"},
    {0x0824, 0x0001, 0x0000, "backed out: resync not in progress"},
    {0x084B, 0xFFFF, 0x6031, "allocation error: TP not available; retry"},
    {0x084C, 0xFFFF, 0x0000, "allocation error: TP not available; no retry"},
    {0x0864, 0xFFFF, 0x0000, "deallocate: program abend"},
    {0x0864, 0xFFFF, 0x0001, "deallocate: SVC abend"},
    {0x0864, 0xFFFF, 0x0002, "deallocate: timer abend"},
    {0x0864, 0x0000, 0x0000, "deallocate: abend"},
    {0x0889, 0xFFFF, 0x0000, "program error: no-trunc or purging"},
    {0x0889, 0xFFFF, 0x0001, "program error: trunc"},
    {0x0889, 0xFFFF, 0x0100, "SVC error: no-trunc or purging"},
    {0x0889, 0xFFFF, 0x0101, "SVC error: trunc"},
    {0x1008, 0xFFFF, 0x600B, "resource failure, no retry"},
    {0x1008, 0xFFFF, 0x6021, "allocation error: TPN not recognized"},
    {0x1008, 0xF000, 0x6000, "allocation error"},
};

} // namespace

bool CarriesSNAStructures(uint8_t packetType)
{
    return packetType == wire::kCtgTypeResponse || packetType == wire::kCtgTypeLuwActive ||
           packetType == wire::kCtgTypeAttach;
}

bool TraceSNAStructures(const SnaLineSink &sink, const char *label, const uint8_t *payload, uint32_t length,
                        uint8_t packetType)
{
    switch (packetType) {
    case wire::kCtgTypeResponse:
    case wire::kCtgTypeLuwActive:
        return TraceResponse(sink, label, payload, length);
    case wire::kCtgTypeAttach:
        return TraceAttach(sink, label, payload, length);
    default:
        return true;
    }
}

const char *DescribeSenseCode(uint16_t senseCode, uint16_t qualifier)
{
    for (const SenseRow &row : senseRows)
        if (row.senseCode == senseCode && (qualifier & row.mask) == row.value)
            return row.description;
    return "";
}

char *ExtractLogMessage(const uint8_t *fmh7, const uint8_t *payloadEnd)
{
    if (fmh7 == nullptr || payloadEnd - fmh7 < static_cast<ptrdiff_t>(fmh7Size))
        return nullptr;
    const size_t behind = static_cast<size_t>(payloadEnd - fmh7) - fmh7Size;
    const uint8_t *variable = fmh7 + fmh7Size;

    if (fmh7[6] == 0 || behind < 6 || ReadBigEndian16(variable + 2) != wire::kGdsErrorLog ||
        ReadBigEndian16(variable) > behind)
        return nullptr;
    const size_t skip = ReadBigEndian16(variable + 4);
    if (3 + skip + 2 > behind)
        return nullptr;
    const size_t messageLength = ReadBigEndian16(variable + 3 + skip);
    if (messageLength == 0 || 5 + skip + messageLength > behind)
        return nullptr;

    auto *message = static_cast<char *>(QxMalloc(messageLength + 1));
    if (message == nullptr)
        return nullptr;
    std::memcpy(message, variable + 5 + skip, messageLength);
    message[messageLength] = '\0';
    QxTranslateEToA(message, static_cast<uint32_t>(messageLength));
    ShowUnprintableAsDots(message);
    return message;
}
