// Reading requests: every field is checked against the bytes that are there
// before it is read, and a request that does not hold together is described,
// not guessed at.
#include "platform/region/request.h"

#include "platform/region/ebcdic.h"

namespace region {
namespace {

ByteSpan TrimBlanks(ByteSpan name)
{
    while (!name.empty() && name.back() == kEbcdicBlank)
        name = name.first(name.size() - 1);
    return name;
}

Request Fault(Request request, const char *fault)
{
    request.fault = fault;
    request.data = {};
    return request;
}

// A GDS variable 12FF at the start of the bytes: its length word (top bit
// masked, as the length is 15 bits) counts its own 4 header bytes.
Request ReadApplicationData(Request request, ByteSpan bytes)
{
    if (bytes.size() < 4)
        return Fault(request, "the request has no GDS variable 12FF");
    const wire::GdsHeader gds = wire::ReadGdsHeader(bytes.data());
    const uint32_t length = gds.length;
    if (gds.identifier != wire::kGdsApplicationData)
        return Fault(request, "the request has no GDS variable 12FF");
    if (length < 4 || length > bytes.size())
        return Fault(request, "the GDS variable 12FF does not fit the request");
    request.data = bytes.subspan(4, length - 4);
    return request;
}

// The FMH-5 ATTACH: its length L, type 05, the length F of its fixed
// parameters at offset 5, then the program name's length N and the name.
Request ReadAttach(Request request, ByteSpan body)
{
    if (body.size() < 2 || body[1] != 0x05)
        return Fault(request, "the attach has no FMH-5");
    const uint32_t headerLength = body[0];
    if (headerLength < 7 || headerLength > body.size())
        return Fault(request, "the FMH-5 does not fit the request");
    const uint32_t fixedLength = body[5];
    if (fixedLength + 7 > headerLength)
        return Fault(request, "the FMH-5 names no program");
    const uint32_t nameLength = body[6 + fixedLength];
    if (fixedLength + 7 + nameLength > headerLength)
        return Fault(request, "the FMH-5 names no program");
    request.namesProgram = true;
    request.program = TrimBlanks(body.subspan(7 + fixedLength, nameLength));
    return ReadApplicationData(request, body.subspan(headerLength));
}

} // namespace

Request ReadCtgRequest(ByteSpan packet)
{
    Request request;
    if (packet.size() < wire::kCtgHeaderLength)
        return Fault(request, "the packet is shorter than a CTG header");
    const wire::CtgHeader header = wire::ReadCtgHeader(packet.data());
    request.session = header.session;
    const ByteSpan body = packet.subspan(wire::kCtgHeaderLength);
    switch (header.type) {
    case wire::kCtgTypeAttach:
        return ReadAttach(request, body);
    case wire::kCtgTypeLuwActive:
    case wire::kCtgTypeResponse:
        return ReadApplicationData(request, body);
    default:
        return Fault(request, "the packet is neither an attach nor data for the attached program");
    }
}

Request ReadP2PRequest(ByteSpan bytes)
{
    Request request;
    if (bytes.size() < wire::kP2PNameLength)
        return Fault(request, "the request is shorter than a program name");
    request.namesProgram = true;
    request.program = TrimBlanks(bytes.first(wire::kP2PNameLength));
    request.data = bytes.subspan(wire::kP2PNameLength);
    return request;
}

} // namespace region
