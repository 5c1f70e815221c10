// CTG packets for the benchmarks.
#include "bench/sample_packets.h"

#include "tests/support/ebcdic037.h"

namespace bench {

namespace {

constexpr uint8_t roleClient = 0x0B;
constexpr uint8_t roleServer = 0x03;
constexpr uint8_t typeResponse = 0x01;
constexpr uint8_t typeLuwActive = 0x20;
constexpr uint8_t typeAttach = 0xA0;

void PutWord16(Bytes &bytes, uint32_t value)
{
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
}

Bytes Filler(uint32_t size)
{
    static const Bytes text = Ebcdic("THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789 ");
    Bytes bytes(size);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = text[i % text.size()];
    return bytes;
}

} // namespace

Bytes Ebcdic(const std::string &text)
{
    static const Bytes fromLatin1 = [] {
        Bytes table(256, 0x40);
        for (int code = 255; code >= 0; --code)
            table[ebcdic037ToLatin1[code]] = static_cast<uint8_t>(code);
        return table;
    }();
    Bytes bytes;
    for (unsigned char c : text)
        bytes.push_back(fromLatin1[c]);
    return bytes;
}

Bytes CtgPacket(uint8_t type, uint8_t role, const Bytes &payload)
{
    const uint32_t length = static_cast<uint32_t>(payload.size() + 12);
    Bytes packet{static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, 1, 0, role, 0, type};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

Bytes ApplicationData(const Bytes &data)
{
    Bytes variable;
    PutWord16(variable, static_cast<uint32_t>(data.size() + 4) & 0x7FFF);
    PutWord16(variable, 0x12FF);
    variable.insert(variable.end(), data.begin(), data.end());
    return variable;
}

Bytes LuwRequest(uint32_t size)
{
    return CtgPacket(typeLuwActive, roleClient, ApplicationData(Filler(size - 16)));
}

Bytes AttachPacket(const std::string &program, uint32_t dataSize)
{
    const Bytes name = Ebcdic(program);
    const uint8_t fixedLength = 3;
    Bytes header{static_cast<uint8_t>(6 + fixedLength + 1 + name.size()), 0x05, 0x02, 0xFF, 0x00, fixedLength,
                 0x00, 0x00, 0x00, static_cast<uint8_t>(name.size())};
    header.insert(header.end(), name.begin(), name.end());
    const Bytes data = ApplicationData(Filler(dataSize));
    header.insert(header.end(), data.begin(), data.end());
    return CtgPacket(typeAttach, roleClient, header);
}

Bytes ResponsePacket(uint32_t dataSize)
{
    return CtgPacket(typeResponse, roleServer, ApplicationData(Filler(dataSize)));
}

Bytes SenseDataPacket(uint16_t senseCode, uint16_t qualifier, const std::string &message)
{
    Bytes payload{0x07, 0x07};
    PutWord16(payload, senseCode);
    PutWord16(payload, qualifier);
    payload.push_back(0x01); // an error-log variable follows
    const Bytes text = Ebcdic(message);
    // Identifier, a skip length of 3 that covers itself and one byte, the
    // message length and the message.
    PutWord16(payload, static_cast<uint32_t>(8 + text.size()));
    PutWord16(payload, 0x12E1);
    PutWord16(payload, 3);
    PutWord16(payload, static_cast<uint32_t>(text.size()));
    payload.insert(payload.end(), text.begin(), text.end());
    return CtgPacket(typeResponse, roleServer, payload);
}

} // namespace bench
