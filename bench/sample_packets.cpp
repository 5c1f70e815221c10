// CTG packets for the benchmarks.
#include "bench/sample_packets.h"

#include "tests/support/packets.h"
#include "wire/ebcdic037.h"

namespace bench {

namespace {

// Repeats the sentence, encoded once on the first call, and cuts it off at size bytes, so equal
// sizes give equal bytes.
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
    return wire::EncodeEbcdic037(text);
}

Bytes CtgPacket(uint8_t type, uint8_t role, const Bytes &payload, uint32_t session)
{
    // The helper takes the session before the role, the reverse of the order here; both are
    // integers, so a mix-up would still compile.
    return packets::CtgPacket(type, session, role, payload);
}

Bytes ApplicationData(const Bytes &data)
{
    return packets::GdsVariable(wire::kGdsApplicationData, data);
}

Bytes LuwRequest(uint32_t size)
{
    // size must be at least 16: the subtraction is unsigned, so 15 would ask for 4294967295 bytes
    // of filler.
    return CtgPacket(wire::kCtgTypeLuwActive, wire::kCtgRoleClient, ApplicationData(Filler(size - 16)));
}

Bytes AttachPacket(const std::string &program, uint32_t dataSize, uint32_t session)
{
    const Bytes name = Ebcdic(program);
    const uint8_t fixedLength = 3;
    // The first byte counts the whole header, itself included, but not the data after it: for
    // ECHO, 6 + 3 + 1 + 4 = 14. It is one byte wide, so a name can have at most 245 bytes.
    Bytes header{static_cast<uint8_t>(6 + fixedLength + 1 + name.size()), 0x05, 0x02, 0xFF, 0x00, fixedLength,
                 0x00, 0x00, 0x00, static_cast<uint8_t>(name.size())};
    header.insert(header.end(), name.begin(), name.end());
    const Bytes data = ApplicationData(Filler(dataSize));
    header.insert(header.end(), data.begin(), data.end());
    return CtgPacket(wire::kCtgTypeAttach, wire::kCtgRoleClient, header, session);
}

// dataSize counts the filler alone, whereas LuwRequest takes 16 off its size first.
Bytes ResponsePacket(uint32_t dataSize)
{
    return CtgPacket(wire::kCtgTypeResponse, wire::kCtgRoleServer, ApplicationData(Filler(dataSize)));
}

Bytes SenseDataPacket(uint16_t senseCode, uint16_t qualifier, const std::string &message)
{
    // The first 0x07 matches the seven bytes from itself through the 0x01 below: 2 + 2 + 2 + 1.
    Bytes payload{0x07, 0x07};
    wire::AppendBigEndian16(payload, senseCode);
    wire::AppendBigEndian16(payload, qualifier);
    payload.push_back(0x01); // an error-log variable follows
    // Encoded before the lengths are written, as both count encoded bytes: a text of 20 gives 28
    // and 20.
    const Bytes text = Ebcdic(message);
    // Identifier, a skip length of 3 that covers itself and one byte, the
    // message length and the message.
    wire::AppendGdsHeader(payload, static_cast<uint32_t>(8 + text.size()), wire::kGdsErrorLog);
    wire::AppendBigEndian16(payload, 3);
    wire::AppendBigEndian16(payload, static_cast<uint32_t>(text.size()));
    payload.insert(payload.end(), text.begin(), text.end());
    return CtgPacket(wire::kCtgTypeResponse, wire::kCtgRoleServer, payload);
}

} // namespace bench
