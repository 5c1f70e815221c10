/*
 * Drives one client's requests in rounds: each round opens a connection if none is held, sends one
 * request, reads the number of replies expected for the program, and may then wait for the host to
 * close. The connection and its attached flag carry over from round to round until a program ends
 * the conversation. Step results are turned into run outcomes here; a failure returns at once,
 * while sense data is remembered and the run goes on.
 */
#include "tools/ctgcall/conversation_run.h"

#include <cstdio>
#include <memory>

#include "tools/ctgcall/connection.h"
#include "tools/ctgcall/replies.h"
#include "wire/ebcdic037.h"

namespace ctgcall {
namespace {

// Milliseconds as seconds without trailing zeros: 1500 gives "1.5" and 10000 gives "10".
std::string Seconds(std::chrono::milliseconds timeout)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(timeout.count()) / 1000.0);
    return text;
}

// Every CTG reply of the conversation comes from the server and carries the
// conversation's session number.
bool CheckCtgReply(const Bytes &reply, uint32_t session, std::string &error)
{
    // Only the pointer is passed, so the reply must already hold a whole header.
    const wire::CtgHeader header = wire::ReadCtgHeader(reply.data());
    if (header.role != wire::kCtgRoleServer || header.session != session) {
        error = "the host sent a reply for role " + std::to_string(header.role) + ", session " +
                std::to_string(header.session) + ", not the server's of session " + std::to_string(session);
        return false;
    }
    return true;
}

// What a step on the connection that did not succeed means for the run: the
// host that closes, resets or refuses the conversation has ended it.
Outcome OutcomeOf(IoResult result)
{
    // Callers return early on Ok, so it never arrives here; it shares the Failed result only to
    // complete the switch.
    switch (result) {
    case IoResult::Closed:
    case IoResult::Lost: return Outcome::HostEnded;
    case IoResult::TimedOut: return Outcome::TimedOut;
    case IoResult::Ok:
    case IoResult::Failed: break;
    }
    return Outcome::Failed;
}

// Replied, or SenseData when a reply carried sense data; else the failure.
Outcome ReadReplies(Connection &connection, const CallOptions &options, uint32_t session, size_t count,
                    Clock::time_point deadline, const RunHandlers &handlers, std::string &error)
{
    // Once set to SenseData this stays so, even if later replies carry none. A count of 0 reads
    // nothing and gives Replied.
    Outcome outcome = Outcome::Replied;
    Bytes reply;
    for (size_t i = 0; i < count; ++i) {
        const IoResult read = ReadReply(connection, options.isc, deadline, reply, error);
        // Connection::Read leaves error untouched on Closed, so the text is made here: a close
        // after the first of three replies reads "after 1 of 3 replies".
        if (read == IoResult::Closed)
            error = "the host closed the conversation after " + std::to_string(i) + " of " + std::to_string(count) +
                    " replies";
        else if (read == IoResult::TimedOut)
            error = "no reply within " + Seconds(options.timeout) + " s (" + std::to_string(i) + " of " +
                    std::to_string(count) + " replies came)";
        if (read != IoResult::Ok)
            return OutcomeOf(read);
        if (!options.isc && !CheckCtgReply(reply, session, error))
            return Outcome::Failed;
        if (CarriesSenseData(reply, options.isc))
            outcome = Outcome::SenseData;
        // The same buffer is used for the next reply, so a handler must copy whatever it keeps.
        if (handlers.reply)
            handlers.reply(reply);
    }
    return outcome;
}

// After the conversation's last reply the host closes it, and sends nothing more.
Outcome AwaitClose(Connection &connection, const CallOptions &options, Clock::time_point deadline, std::string &error)
{
    // Asking for one byte tells a close from surplus data; a reset counts as a close, since all
    // replies are already in.
    uint8_t extra;
    switch (connection.Read(&extra, 1, deadline, error)) {
    case IoResult::Closed:
    case IoResult::Lost: return Outcome::Replied;
    case IoResult::Ok: error = "the host sent more than the program's replies"; return Outcome::Failed;
    case IoResult::TimedOut:
        error = "the host kept the conversation open " + Seconds(options.timeout) + " s after " + options.program;
        return Outcome::TimedOut;
    case IoResult::Failed: break;
    }
    return Outcome::Failed;
}

} // namespace

Outcome RunRequests(const CallOptions &options, uint32_t session, const RunHandlers &handlers, std::string &error)
{
    const Bytes program = wire::EncodeEbcdic037(options.program);
    const ExpectedReplies expected = RepliesOf(options.program, options.isc, options.data.size());
    std::unique_ptr<Connection> connection;
    bool attached = false;
    Outcome outcome = Outcome::Replied;
    // With repeat 0 nothing is opened or sent, and the result is Replied.
    for (unsigned round = 0; round < options.repeat; ++round) {
        const Clock::time_point start = Clock::now();
        // One deadline covers the whole round: with a timeout of 10 s, a connect that takes 4 s
        // leaves 6 s for the send, the replies and the close.
        const Clock::time_point deadline = start + options.timeout;
        if (connection == nullptr) {
            IoResult failure = IoResult::Failed;
            connection = Connection::Open(options.host, options.port, options.tls, deadline, failure, error);
            // A host that refuses the connection or fails its TLS handshake, or does not
            // answer it, refused the conversation.
            if (connection == nullptr)
                return failure == IoResult::Failed ? Outcome::Failed : Outcome::HostEnded;
            attached = false;
        }
        // The flag is true only for the first request on a connection: three rounds on one
        // connection pass true, false, false, but true each time if the program ends its
        // conversation.
        const Bytes request = options.isc ? P2PRequest(program, options.data)
                                          : CtgRequest(!attached, session, program, options.data);
        attached = true;
        if (const IoResult sent = connection->Send(request, deadline, error); sent != IoResult::Ok)
            return OutcomeOf(sent);
        const Outcome replies = ReadReplies(*connection, options, session, expected.count, deadline, handlers, error);
        if (IsFailure(replies))
            return replies;
        if (replies == Outcome::SenseData)
            outcome = Outcome::SenseData;
        // The time counts from the top of the round, so it includes opening a connection when this
        // round did so, but not the wait for the close below.
        if (handlers.requestDone)
            handlers.requestDone(Clock::now() - start);
        if (expected.endsConversation) {
            if (const Outcome closed = AwaitClose(*connection, options, deadline, error); IsFailure(closed))
                return closed;
            // Dropping the connection closes this side's socket and makes the next round open a
            // new one.
            connection.reset();
            if (handlers.conversationEnded)
                handlers.conversationEnded();
        }
    }
    return outcome;
}

} // namespace ctgcall
