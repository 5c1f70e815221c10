#include "tools/ctgcall/wire.h"

namespace ctgcall {
namespace {

void AppendBigEndian(Bytes &out, uint32_t value, int size)
{
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

} // namespace

uint16_t BigEndian16(const uint8_t *bytes)
{
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint32_t BigEndian32(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

Bytes CtgRequest(bool attach, uint32_t session, const Bytes &programEbcdic, const std::string &data)
{
    Bytes body;
    if (attach) {
        // FMH-5 ATTACH: its length, type 05, the attach command 02FF, no
        // flags, three bytes of fixed parameters, then the program name.
        body = {static_cast<uint8_t>(10 + programEbcdic.size()), 0x05, 0x02, 0xFF, 0x00, 0x03, 0xD0, 0x00, 0x00,
                static_cast<uint8_t>(programEbcdic.size())};
        body.insert(body.end(), programEbcdic.begin(), programEbcdic.end());
    }
    AppendBigEndian(body, static_cast<uint32_t>(4 + data.size()), 2);
    AppendBigEndian(body, kGdsApplicationData, 2);
    body.insert(body.end(), data.begin(), data.end());

    Bytes packet;
    packet.reserve(kCtgHeaderLength + body.size());
    AppendBigEndian(packet, static_cast<uint32_t>(kCtgHeaderLength + body.size()), 4);
    AppendBigEndian(packet, session, 4);
    packet.insert(packet.end(), {0x00, kCtgRoleClient, 0x00, attach ? kCtgTypeAttach : kCtgTypeLuwActive});
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

Bytes P2PRequest(const Bytes &programEbcdic, const std::string &data)
{
    Bytes message;
    message.reserve(kP2PCountLength + kP2PNameLength + data.size());
    AppendBigEndian(message, static_cast<uint32_t>(kP2PNameLength + data.size()), 4);
    message.insert(message.end(), programEbcdic.begin(), programEbcdic.end());
    message.resize(kP2PCountLength + kP2PNameLength, 0x40);
    message.insert(message.end(), data.begin(), data.end());
    return message;
}

bool ApplicationData(const uint8_t *body, size_t size, std::string &data)
{
    if (size < 4 || BigEndian16(body + 2) != kGdsApplicationData)
        return false;
    const size_t length = BigEndian16(body) & 0x7FFFu;
    if (length < 4 || length > size)
        return false;
    data.assign(reinterpret_cast<const char *>(body) + 4, length - 4);
    return true;
}

} // namespace ctgcall
