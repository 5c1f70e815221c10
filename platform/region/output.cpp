#include "platform/region/output.h"

#include <stdexcept>

namespace region {
namespace {

void AppendBigEndian16(Bytes &out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void StoreBigEndian32(uint8_t *at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Room for the CTG header, which is written once the body's length is known.
Bytes BeginOutput(Kind kind, size_t bodyLength)
{
    Bytes out;
    out.reserve(bodyLength + (kind == Kind::CTG ? kCtgHeaderLength : 0));
    if (kind == Kind::CTG)
        out.resize(kCtgHeaderLength);
    return out;
}

Bytes FinishOutput(Kind kind, uint32_t session, Bytes out)
{
    if (kind != Kind::CTG)
        return out;
    StoreBigEndian32(&out[0], static_cast<uint32_t>(out.size()));
    StoreBigEndian32(&out[4], session);
    out[9] = kCtgRoleServer;
    out[11] = kCtgTypeResponse;
    return out;
}

} // namespace

Bytes ApplicationOutput(Kind kind, uint32_t session, ByteSpan data)
{
    if (kind == Kind::ISC)
        return Bytes(data.begin(), data.end());
    if (data.size() > kGdsDataLimit)
        throw std::length_error("output larger than a GDS variable");
    Bytes out = BeginOutput(kind, 4 + data.size());
    AppendBigEndian16(out, static_cast<uint32_t>(4 + data.size()));
    AppendBigEndian16(out, kGdsApplicationData);
    out.insert(out.end(), data.begin(), data.end());
    return FinishOutput(kind, session, std::move(out));
}

// The error-log variable: length, identifier, a skip length of 3 that puts
// the message length right behind it, then the message.
Bytes SenseOutput(Kind kind, uint32_t session, uint16_t sense, uint16_t qualifier, ByteSpan message)
{
    if (message.size() > 0xFFFF - 8)
        throw std::length_error("error-log message too long");
    Bytes out = BeginOutput(kind, 7 + 8 + message.size());
    out.insert(out.end(), {0x07, 0x07});
    AppendBigEndian16(out, sense);
    AppendBigEndian16(out, qualifier);
    out.push_back(0x01); // an error-log variable follows
    AppendBigEndian16(out, static_cast<uint32_t>(8 + message.size()));
    AppendBigEndian16(out, kGdsErrorLog);
    AppendBigEndian16(out, 3);
    AppendBigEndian16(out, static_cast<uint32_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return FinishOutput(kind, session, std::move(out));
}

} // namespace region
