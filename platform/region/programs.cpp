/*
 * Turns one request into the exchange its task hands out: RunProgram settles which program is
 * meant, counts the request and fills in the parts, the final reply and whatever is to be pushed.
 * ECHO and QUIT write into the exchange they are given, while the other outcomes build a new one
 * and assign it over the old. Nothing is sent from here; pushed parts wait in the exchange for the
 * caller.
 */
#include "platform/region/programs.h"

#include <cstdio>
#include <string_view>

#include "platform/region/ebcdic.h"
#include "platform/region/program_counts.h"

namespace region {
namespace {

// The match is exact in length and case: a name padded with blanks, or in lower case, is a
// different name.
bool NameIs(ByteSpan name, std::string_view text)
{
    if (name.size() != text.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (name[i] != EbcdicOf(text[i]))
            return false;
    return true;
}

Exchange SenseReply(Kind kind, uint32_t session, uint16_t qualifier, const Bytes &message, int32_t reply)
{
    Exchange exchange;
    exchange.parts.push_back(SenseOutput(kind, session, kSenseAllocationError, qualifier, message));
    exchange.finalReply = reply;
    return exchange;
}

// A request the region cannot read ends its conversation: there is nothing
// the client could send next that would be read differently.
Exchange Refuse(Kind kind, uint32_t session, const char *fault)
{
    Bytes message;
    AppendEbcdic(message, fault);
    return SenseReply(kind, session, kQualifierNoRetry, message, kReplyEnd);
}

// Unlike Refuse, this leaves the conversation open, so the client may name another program next.
Exchange UnknownProgram(Kind kind, uint32_t session, ByteSpan program)
{
    Bytes message;
    AppendEbcdic(message, "program ");
    AppendPrintableEbcdic(message, program);
    AppendEbcdic(message, " is not known");
    return SenseReply(kind, session, kQualifierTpnNotRecognized, message, REPLY_OPEN);
}

// Empty data still makes three parts, each with an empty output, so the client gets the same
// number of replies.
Exchange Pieces(Kind kind, uint32_t session, ByteSpan data)
{
    Exchange exchange;
    for (ByteSpan part : SplitInThree(data))
        exchange.parts.push_back(ApplicationOutput(kind, session, part));
    return exchange;
}

Exchange Push(Kind kind, uint32_t session, ByteSpan data)
{
    // The fixed text takes 30 characters and a 64-bit size at most 20, so the text is never cut
    // and length stays within the buffer.
    char acknowledgement[64];
    const int length = std::snprintf(acknowledgement, sizeof acknowledgement, "PUSH: %zu bytes follow in 3 parts",
                                     data.size());
    Exchange exchange;
    exchange.parts.push_back(ApplicationOutput(
        kind, session, ByteSpan(reinterpret_cast<const uint8_t *>(acknowledgement), static_cast<size_t>(length))));
    exchange.pushed = Pieces(kind, session, data).parts;
    return exchange;
}

// One output, for a conversation that asks again and again: it goes into
// the storage of the last exchange's first part.
void SingleOutput(Exchange &exchange, Kind kind, uint32_t session, ByteSpan data, int32_t reply)
{
    // Output too large for the reply throws before the last exchange is
    // touched.
    if (exchange.parts.empty())
        exchange.parts.emplace_back();
    WriteApplicationOutput(kind, session, data, exchange.parts.front());
    // After MORE there are three parts here; the extra ones go only now, and the first keeps the
    // storage just written.
    exchange.parts.resize(1);
    exchange.finalReply = reply;
    // Otherwise parts left from an earlier exchange could be pushed again with this reply.
    exchange.pushed.clear();
}

} // namespace

std::vector<ByteSpan> SplitInThree(ByteSpan data)
{
    // Rounding up by 2 and then by 1 spreads the remainder: 8 bytes give 3, 3 and 2; 7 give 3, 2
    // and 2; 1 gives 1, 0 and 0.
    const size_t size = data.size();
    const size_t first = (size + 2) / 3;
    const size_t second = (size + 1) / 3;
    return {data.first(first), data.subspan(first, second), data.subspan(first + second)};
}

Exchange RunProgram(Kind kind, const Request &request, const Bytes *attachedProgram)
{
    Exchange exchange;
    RunProgram(kind, request, attachedProgram, exchange);
    return exchange;
}

void RunProgram(Kind kind, const Request &request, const Bytes *attachedProgram, Exchange &exchange)
{
    if (request.fault != nullptr) {
        CountCall(Program::Unknown, true);
        exchange = Refuse(kind, request.session, request.fault);
        return;
    }
    if (!request.namesProgram && attachedProgram == nullptr) {
        CountCall(Program::Unknown, true);
        exchange = Refuse(kind, request.session, "no program is attached to the conversation");
        return;
    }
    // A name in the request wins over the attached one. The view owns nothing, so request and
    // attachedProgram must stay unchanged until the program has run.
    const ByteSpan program = request.namesProgram ? request.program : ByteSpan(*attachedProgram);

    if (NameIs(program, "ECHO")) {
        // Counted before the output is built, so a request whose output is too large and throws
        // still shows as a call.
        CountCall(Program::Echo, false);
        SingleOutput(exchange, kind, request.session, request.data, REPLY_OPEN);
    } else if (NameIs(program, "MORE")) {
        CountCall(Program::More, false);
        exchange = Pieces(kind, request.session, request.data);
    } else if (NameIs(program, "PUSH")) {
        CountCall(Program::Push, false);
        exchange = Push(kind, request.session, request.data);
    } else if (NameIs(program, "QUIT")) {
        CountCall(Program::Quit, false);
        SingleOutput(exchange, kind, request.session, request.data, kReplyEnd);
    } else {
        CountCall(Program::Unknown, true);
        exchange = UnknownProgram(kind, request.session, program);
    }
}

} // namespace region
