// The packets that tests, fuzz targets and benchmarks send: CTG packets from
// their header's fields and a body, GDS variables, P2P requests and the
// counts that frame P2P messages, all written with the wire's own appends.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "wire/big_endian.h"
#include "wire/ctg_header.h"
#include "wire/gds.h"
#include "wire/p2p.h"

namespace packets {

using Bytes = std::vector<uint8_t>;

// The header's 12 bytes, its total length as given.
inline Bytes CtgHeader(const wire::CtgHeader &header)
{
    Bytes bytes;
    bytes.reserve(wire::kCtgHeaderLength);
    wire::AppendCtgHeader(bytes, header);
    return bytes;
}

// A CTG packet whose header is given whole, its total length too, so that a
// packet may claim more or less than it holds.
inline Bytes CtgPacket(const wire::CtgHeader &header, const Bytes &body)
{
    Bytes packet = CtgHeader(header);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// A CTG packet whose header's total length counts the header and the body.
inline Bytes CtgPacket(uint8_t type, uint32_t session, uint8_t role, const Bytes &body)
{
    return CtgPacket({.totalLength = static_cast<uint32_t>(wire::kCtgHeaderLength + body.size()),
                      .session = session,
                      .role = role,
                      .type = type},
                     body);
}

// A client's attach of totalLength bytes, every byte but the length, the
// role and the type fill: the session and the bytes not interpreted too.
inline Bytes FilledCtgPacket(uint32_t totalLength, uint8_t fill)
{
    return CtgPacket({.totalLength = totalLength,
                      .session = fill * 0x01010101u,
                      .spare8 = fill,
                      .role = wire::kCtgRoleClient,
                      .spare10 = fill,
                      .type = wire::kCtgTypeAttach},
                     Bytes(totalLength - wire::kCtgHeaderLength, fill));
}

// A GDS variable holding data, its length counting its header.
inline Bytes GdsVariable(uint16_t identifier, const Bytes &data)
{
    Bytes variable;
    variable.reserve(wire::kGdsHeaderLength + data.size());
    wire::AppendGdsHeader(variable, static_cast<uint32_t>(wire::kGdsHeaderLength + data.size()) & wire::kGdsLengthMask,
                          identifier);
    variable.insert(variable.end(), data.begin(), data.end());
    return variable;
}

inline Bytes GdsVariable(uint16_t identifier, std::string_view data)
{
    return GdsVariable(identifier, Bytes(data.begin(), data.end()));
}

// A count in its 4 big-endian bytes.
inline Bytes BigEndianCount(uint32_t count)
{
    Bytes bytes;
    wire::AppendBigEndian32(bytes, count);
    return bytes;
}

// A P2P request as the region gets it: the program's EBCDIC name, cut or
// blank-padded to 8 bytes, then the data.
inline Bytes P2PRequest(const Bytes &programEbcdic, std::string_view data)
{
    Bytes request;
    request.reserve(wire::kP2PNameLength + data.size());
    wire::AppendP2PProgramName(request, programEbcdic);
    request.insert(request.end(), data.begin(), data.end());
    return request;
}

// A P2P message as it goes on the wire: its count, then the message.
inline Bytes P2PMessage(const Bytes &message)
{
    Bytes framed = BigEndianCount(static_cast<uint32_t>(message.size()));
    framed.insert(framed.end(), message.begin(), message.end());
    return framed;
}

} // namespace packets
