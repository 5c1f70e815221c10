#include "platform/region/output.h"

#include <algorithm>
#include <stdexcept>

namespace region {
namespace {

// Room for size bytes in out, emptied. Storage that grew for a larger output
// than this one is given back, down to what is kept for small outputs.
void Prepare(Bytes &out, size_t size)
{
    out.clear();
    const size_t kept = std::max(size, kKeptOutputStorage);
    if (out.capacity() > kept) {
        Bytes smaller;
        smaller.reserve(kept);
        out.swap(smaller);
    }
    out.reserve(size);
}

// Room for the body, behind the CTG header of a reply when there is one.
void BeginOutput(Kind kind, uint32_t session, size_t bodyLength, Bytes &out)
{
    Prepare(out, bodyLength + wire::kCtgHeaderLength);
    if (kind == Kind::CTG)
        wire::AppendCtgHeader(out, static_cast<uint32_t>(bodyLength), session, wire::kCtgRoleServer,
                              wire::kCtgTypeResponse);
}

} // namespace

Bytes ApplicationOutput(Kind kind, uint32_t session, ByteSpan data)
{
    Bytes out;
    WriteApplicationOutput(kind, session, data, out);
    return out;
}

void WriteApplicationOutput(Kind kind, uint32_t session, ByteSpan data, Bytes &out)
{
    if (kind == Kind::ISC) {
        Prepare(out, data.size());
        out.assign(data.begin(), data.end());
        return;
    }
    if (data.size() > wire::kGdsDataLimit)
        throw std::length_error("output larger than a GDS variable");
    BeginOutput(kind, session, 4 + data.size(), out);
    wire::AppendGdsHeader(out, static_cast<uint32_t>(4 + data.size()), wire::kGdsApplicationData);
    out.insert(out.end(), data.begin(), data.end());
}

// The error-log variable: length, identifier, a skip length of 3 that puts
// the message length right behind it, then the message.
Bytes SenseOutput(Kind kind, uint32_t session, uint16_t sense, uint16_t qualifier, ByteSpan message)
{
    if (message.size() > 0xFFFF - 8)
        throw std::length_error("error-log message too long");
    Bytes out;
    BeginOutput(kind, session, 7 + 8 + message.size(), out);
    out.insert(out.end(), {0x07, 0x07});
    wire::AppendBigEndian16(out, sense);
    wire::AppendBigEndian16(out, qualifier);
    out.push_back(0x01); // an error-log variable follows
    wire::AppendGdsHeader(out, static_cast<uint32_t>(8 + message.size()), wire::kGdsErrorLog);
    wire::AppendBigEndian16(out, 3);
    wire::AppendBigEndian16(out, static_cast<uint32_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

} // namespace region
