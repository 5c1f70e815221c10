#include "tools/ctgcall/replies.h"

#include "trace/sna_decoder.h"

namespace ctgcall {
namespace {

// The region splits MORE's and PUSH's data into three parts, the larger
// first; parts of no bytes carry nothing on ISC.
size_t PartsWithBytes(bool isc, size_t dataSize)
{
    if (!isc)
        return 3;
    return dataSize < 3 ? dataSize : 3;
}

// An FMH-7: its length byte, 7 (whatever its high bit), then its type, 7.
bool BeginsWithSenseData(const uint8_t *bytes, size_t size)
{
    return size >= 7 && (bytes[0] & 0x7F) == 0x07 && bytes[1] == 0x07;
}

} // namespace

ExpectedReplies RepliesOf(const std::string &program, bool isc, size_t dataSize)
{
    const size_t whole = isc && dataSize == 0 ? 0 : 1;
    if (program == "ECHO")
        return {whole, false};
    if (program == "QUIT")
        return {whole, true};
    if (program == "MORE")
        return {PartsWithBytes(isc, dataSize), false};
    if (program == "PUSH")
        return {1 + PartsWithBytes(isc, dataSize), false};
    return {1, false};
}

IoResult ReadReply(Connection &connection, bool isc, Clock::time_point deadline, Bytes &reply, std::string &error)
{
    uint8_t prefix[wire::kCtgHeaderLength];
    const size_t prefixLength = isc ? kP2PCountLength : wire::kCtgHeaderLength;
    if (const IoResult result = connection.Read(prefix, prefixLength, deadline, error); result != IoResult::Ok)
        return result;
    // A CTG reply keeps its header, whose length counts it; a P2P reply is
    // what follows its count.
    const size_t length = wire::ReadBigEndian32(prefix);
    const size_t kept = isc ? 0 : wire::kCtgHeaderLength;
    if (length < kept || length > kReplyLimit) {
        error = "the host sent a reply of length " + std::to_string(length);
        return IoResult::Failed;
    }
    reply.assign(prefix, prefix + kept);
    reply.resize(length);
    if (length == kept)
        return IoResult::Ok;
    const IoResult result = connection.Read(reply.data() + kept, length - kept, deadline, error);
    if (result == IoResult::Closed) {
        error = "the host closed the conversation in the middle of a reply";
        return IoResult::Lost;
    }
    return result;
}

bool CarriesSenseData(const Bytes &reply, bool isc)
{
    if (isc)
        return BeginsWithSenseData(reply.data(), reply.size());
    return reply.size() > wire::kCtgHeaderLength && CarriesSNAStructures(reply[wire::kCtgTypeOffset]) &&
           BeginsWithSenseData(reply.data() + wire::kCtgHeaderLength, reply.size() - wire::kCtgHeaderLength);
}

} // namespace ctgcall
