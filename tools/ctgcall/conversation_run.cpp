#include "tools/ctgcall/conversation_run.h"

#include <cstdio>
#include <memory>

#include "tools/ctgcall/connection.h"
#include "tools/ctgcall/ebcdic_text.h"
#include "tools/ctgcall/replies.h"

namespace ctgcall {
namespace {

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
    if (reply[9] != wire::kCtgRoleServer || wire::BigEndian32(reply.data() + 4) != session) {
        error = "the host sent a reply for role " + std::to_string(reply[9]) + ", session " +
                std::to_string(wire::BigEndian32(reply.data() + 4)) + ", not the server's of session " +
                std::to_string(session);
        return false;
    }
    return true;
}

bool ReadReplies(Connection &connection, const CallOptions &options, uint32_t session, size_t count,
                 Clock::time_point deadline, const RunHandlers &handlers, std::string &error)
{
    Bytes reply;
    for (size_t i = 0; i < count; ++i) {
        switch (ReadReply(connection, options.isc, deadline, reply, error)) {
        case ReadResult::Ok:
            break;
        case ReadResult::Closed:
            error = "the host closed the conversation after " + std::to_string(i) + " of " + std::to_string(count) +
                    " replies";
            return false;
        case ReadResult::TimedOut:
            error = "no reply within " + Seconds(options.timeout) + " s (" + std::to_string(i) + " of " +
                    std::to_string(count) + " replies came)";
            return false;
        case ReadResult::Failed:
            return false;
        }
        if (!options.isc && !CheckCtgReply(reply, session, error))
            return false;
        if (handlers.reply)
            handlers.reply(reply);
    }
    return true;
}

// After the conversation's last reply the host closes it, and sends nothing more.
bool AwaitClose(Connection &connection, const CallOptions &options, Clock::time_point deadline, std::string &error)
{
    uint8_t extra;
    switch (connection.Read(&extra, 1, deadline, error)) {
    case ReadResult::Closed:
        return true;
    case ReadResult::Ok:
        error = "the host sent more than the program's replies";
        return false;
    case ReadResult::TimedOut:
        error = "the host kept the conversation open " + Seconds(options.timeout) + " s after " + options.program;
        return false;
    case ReadResult::Failed:
        return false;
    }
    return false;
}

} // namespace

bool RunRequests(const CallOptions &options, uint32_t session, const RunHandlers &handlers, std::string &error)
{
    const Bytes program = EbcdicOf(options.program);
    const ExpectedReplies expected = RepliesOf(options.program, options.isc, options.data.size());
    std::unique_ptr<Connection> connection;
    bool attached = false;
    for (unsigned round = 0; round < options.repeat; ++round) {
        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline = start + options.timeout;
        if (connection == nullptr) {
            connection = Connection::Open(options.host, options.port, deadline, error);
            if (connection == nullptr)
                return false;
            attached = false;
        }
        const Bytes request = options.isc ? P2PRequest(program, options.data)
                                          : CtgRequest(!attached, session, program, options.data);
        attached = true;
        if (!connection->Send(request, deadline, error) ||
            !ReadReplies(*connection, options, session, expected.count, deadline, handlers, error))
            return false;
        if (handlers.requestDone)
            handlers.requestDone(Clock::now() - start);
        if (expected.endsConversation) {
            if (!AwaitClose(*connection, options, deadline, error))
                return false;
            connection.reset();
            if (handlers.conversationEnded)
                handlers.conversationEnded();
        }
    }
    return true;
}

} // namespace ctgcall
