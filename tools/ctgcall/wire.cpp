/*
 * Builds whole requests for the two protocols and finds the application data in a CTG reply's
 * body. A CTG request is put together from the inside out, because its header needs the size of
 * the finished body; a P2P request's length is known beforehand, so it is written front to back.
 */
#include "tools/ctgcall/wire.h"

namespace ctgcall {

// The FMH-5's length is its 10 fixed bytes plus the name: 14 for a four-letter program. It is
// stored in one byte, so the caller must keep the name within kFmh5NameLimit.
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
    // The variable's length counts its own 4 header bytes: 5 bytes of data give 9.
    wire::AppendGdsHeader(body, static_cast<uint32_t>(4 + data.size()), wire::kGdsApplicationData);
    body.insert(body.end(), data.begin(), data.end());

    Bytes packet;
    packet.reserve(wire::kCtgHeaderLength + body.size());
    wire::AppendCtgHeader(packet, static_cast<uint32_t>(body.size()), session, wire::kCtgRoleClient,
                          attach ? wire::kCtgTypeAttach : wire::kCtgTypeLuwActive);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

Bytes P2PRequest(const Bytes &programEbcdic, const std::string &data)
{
    Bytes message;
    message.reserve(kP2PCountLength + wire::kP2PNameLength + data.size());
    // Counts the padded name and the data but not itself: 8 + 5 = 13 for 5 bytes of data.
    wire::AppendBigEndian32(message, static_cast<uint32_t>(wire::kP2PNameLength + data.size()));
    wire::AppendP2PProgramName(message, programEbcdic);
    message.insert(message.end(), data.begin(), data.end());
    return message;
}

bool ApplicationData(const uint8_t *body, size_t size, std::string &data)
{
    if (size < wire::kGdsHeaderLength)
        return false;
    const wire::GdsHeader gds = wire::ReadGdsHeader(body);
    // The lower bound keeps the subtraction below from wrapping, and the upper one keeps the copy
    // inside the body. On false, data is left as it was.
    if (gds.identifier != wire::kGdsApplicationData || gds.length < wire::kGdsHeaderLength || gds.length > size)
        return false;
    data.assign(reinterpret_cast<const char *>(body) + wire::kGdsHeaderLength, gds.length - wire::kGdsHeaderLength);
    return true;
}

} // namespace ctgcall
