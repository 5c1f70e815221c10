// ctgcall's wire and its reading of replies, checked against the sample
// region's own reading and writing, and its conversations against a canned
// loopback peer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/region/output.h"
#include "platform/region/programs.h"
#include "platform/region/request.h"
#include "tests/support/packets.h"
#include "tests/support/scripted_host.h"
#include "tests/tools/canned_peer.h"
#include "tools/ctgcall/conversation_run.h"
#include "tools/ctgcall/load_run.h"
#include "tools/ctgcall/replies.h"
#include "tools/ctgcall/reply_printer.h"
#include "tools/ctgcall/wire.h"
#include "wire/ebcdic037.h"

namespace ctgcalltest {
namespace {

using ::testing::ElementsAre;

// It holds no state of its own. The parameterised fixtures further down derive from it, so every
// test brings its own peer, options and buffers.
class Ctgcall : public ::testing::Test {};

// Copies byte for byte, without any code page conversion, so request data is compared exactly as
// it travelled. Program names are EBCDIC and are compared as Bytes instead.
std::string Text(region::ByteSpan bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(Ctgcall, RequestsAreWhatTheRegionReads)
{
    const Bytes program = wire::EncodeEbcdic037("PUSH");
    EXPECT_EQ(program, scripted::Ebcdic("PUSH")) << "code page 037";

    const Bytes attach = ctgcall::CtgRequest(true, 5, program, "some data");
    // The first big-endian word of a CTG packet counts the whole packet, itself included. The P2P
    // count further down leaves out its own four bytes, so the two lengths must not be computed
    // alike.
    EXPECT_EQ(wire::ReadBigEndian32(attach.data()), attach.size());
    EXPECT_EQ(attach[9], 0x0B) << "the client's role";
    // Bytes 9 and 11 are read straight from the packet, because the region's reader alone would
    // not show whether the role and the flags stand at the right offsets.
    EXPECT_EQ(attach[11], 0xA0);
    const region::Request read = region::ReadCtgRequest(attach);
    EXPECT_EQ(read.fault, nullptr);
    EXPECT_EQ(read.session, 5u);
    EXPECT_TRUE(read.namesProgram);
    EXPECT_EQ(Bytes(read.program.begin(), read.program.end()), program);
    EXPECT_EQ(Text(read.data), "some data");

    // The same program is passed again, but only an attach names it: the flag byte drops from 0xA0
    // to 0x20 and the region must find no program in the packet.
    const Bytes later = ctgcall::CtgRequest(false, 5, program, "more");
    EXPECT_EQ(later[11], 0x20);
    const region::Request readLater = region::ReadCtgRequest(later);
    EXPECT_EQ(readLater.fault, nullptr);
    EXPECT_FALSE(readLater.namesProgram);
    EXPECT_EQ(Text(readLater.data), "more");

    const Bytes p2p = ctgcall::P2PRequest(wire::EncodeEbcdic037("ECHO"), "hi");
    EXPECT_EQ(wire::ReadBigEndian32(p2p.data()), p2p.size() - 4) << "the count does not count itself";
    // The region's P2P reader takes the message without its count, so the four leading bytes are
    // cut off first.
    const region::Request readP2P = region::ReadP2PRequest(region::ByteSpan(p2p).subspan(4));
    EXPECT_EQ(Bytes(readP2P.program.begin(), readP2P.program.end()), scripted::Ebcdic("ECHO"));
    EXPECT_EQ(Text(readP2P.data), "hi");
}

// ctgcall waits for as many replies as the region gives: every output on
// CTG, and on ISC those that carry bytes, the pushed parts included.
TEST_F(Ctgcall, ExpectsTheRepliesTheRegionGives)
{
    // Five programs, two connection kinds and five data sizes give 50 combinations. Size 0 matters
    // because a program with nothing to give back may then produce an output without bytes, which
    // is where the two kinds can differ in their count.
    for (const std::string program : {"ECHO", "MORE", "PUSH", "QUIT", "NOPE"}) {
        for (const bool isc : {false, true}) {
            for (size_t size = 0; size <= 4; ++size) {
                const std::string data(size, 'd');
                region::Request request;
                request.namesProgram = true;
                const Bytes name = scripted::Ebcdic(program);
                request.program = name;
                // The span only views the string's bytes, so data has to stay alive and unchanged
                // until RunProgram has returned.
                request.data = region::ByteSpan(reinterpret_cast<const uint8_t *>(data.data()), data.size());
                const region::Exchange exchange =
                    region::RunProgram(isc ? region::Kind::ISC : region::Kind::CTG, request, nullptr);
                size_t sent = 0;
                // Parts and pushed outputs are counted together, since a caller has to read both.
                // An output without bytes adds nothing, as there would be nothing for the caller
                // to receive.
                for (const auto *outputs : {&exchange.parts, &exchange.pushed})
                    for (const Bytes &output : *outputs)
                        sent += output.empty() ? 0 : 1;
                const ctgcall::ExpectedReplies expected = ctgcall::RepliesOf(program, isc, size);
                EXPECT_EQ(expected.count, sent) << program << (isc ? " ISC " : " CTG ") << size << " bytes";
                EXPECT_EQ(expected.endsConversation, exchange.finalReply == region::kReplyEnd) << program;
            }
        }
    }
}

// PrintReply writes to a stdio stream, so the stream is opened on memory and what was written
// there is returned as a string.
std::string Printed(const Bytes &reply, bool isc)
{
    char *text = nullptr;
    size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    ctgcall::PrintReply(out, reply, isc);
    // The buffer pointer and the size are only sure to be current after a flush or a close, so the
    // stream is closed before they are read. The buffer then belongs to the caller, who copies it
    // and frees it.
    std::fclose(out);
    std::string printed(text, size);
    std::free(text);
    return printed;
}

TEST_F(Ctgcall, PrintsARepliesHeaderItsStructuresAndItsDataAsText)
{
    // These are 16 bytes: a CTG reply adds a 12-byte header and a 4-byte structure header, giving
    // 32 in all and 20 for the structure. The ISC reply carries the bare 16. The quotes, the
    // newline and the 0x01 make the printer escape them.
    const std::string data = "hello \"region\"\n\x01";
    const region::ByteSpan bytes(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    EXPECT_EQ(Printed(region::ApplicationOutput(region::Kind::CTG, 7, bytes), false),
              "Receive CTG Header  Length:         32  Session:          7  Role:   server  Type: response\n"
              "Receive GDS 12ff (Application Data)  Length: 20\n"
              "data: \"hello \\\"region\\\"\\x0a\\x01\"\n");
    EXPECT_EQ(Printed(region::ApplicationOutput(region::Kind::ISC, 0, bytes), true),
              "Receive P2P Packet  Length:         16\n"
              "data: \"hello \\\"region\\\"\\x0a\\x01\"\n");

    // Sense data is decoded on both kinds, and is no application data.
    const Bytes message = scripted::Ebcdic("program NOPE is not known");
    // Both kinds must print this same line. Only the header line differs: 40 bytes of sense data
    // with its 25-byte message on ISC, and 52 on CTG, where the 12-byte header is counted too.
    const std::string senseLine = "Receive FMH-7 SNA SENSE DATA  Sense code: 1008-6021  Description: allocation error:"
                                  " TPN not recognized  Log message: program NOPE is not known\n";
    EXPECT_EQ(Printed(region::SenseOutput(region::Kind::CTG, 7, 0x1008, 0x6021, message), false),
              "Receive CTG Header  Length:         52  Session:          7  Role:   server  Type: response\n" +
                  senseLine);
    EXPECT_EQ(Printed(region::SenseOutput(region::Kind::ISC, 0, 0x1008, 0x6021, message), true),
              "Receive P2P Packet  Length:         40\n" + senseLine);
}

// The peer's texts come through the connector's decoder, and so stay on
// their own line.
TEST_F(Ctgcall, PrintsThePeersTextsWithTheirControlCharactersAsDots)
{
    // The \x85 escape ends at the p because p is no hexadecimal digit; a word starting with a to f
    // there would be drawn into the escape. The message has 16 characters, and with the 15 bytes
    // ahead of it the packet length is 31.
    const Bytes message = scripted::Ebcdic("no\nsuch\r\x85program");
    EXPECT_EQ(Printed(region::SenseOutput(region::Kind::ISC, 0, 0x1008, 0x6021, message), true),
              "Receive P2P Packet  Length:         31\n"
              "Receive FMH-7 SNA SENSE DATA  Sense code: 1008-6021  Description: allocation error:"
              " TPN not recognized  Log message: no.such..program\n");
}

// The nearest rank is an element of the list and never a value between two. The input must already
// be sorted in ascending order.
TEST(Percentile, IsTheNearestRank)
{
    std::vector<double> sorted;
    for (int i = 1; i <= 1000; ++i)
        sorted.push_back(i);
    EXPECT_EQ(ctgcall::Percentile(sorted, 50), 500);
    EXPECT_EQ(ctgcall::Percentile(sorted, 99), 990);
    // The rank is 99.9 percent of 1000, which is 999. A rank computed a hair above that would
    // round up to 1000, and this expectation would catch it.
    EXPECT_EQ(ctgcall::Percentile(sorted, 99.9), 999);
    // With a single value every percentile has to be that value, as rank 0.999 rounds up to 1. An
    // empty list has no rank at all and gives 0.
    EXPECT_EQ(ctgcall::Percentile({3.0}, 99.9), 3.0);
    EXPECT_EQ(ctgcall::Percentile({}, 50), 0);
}

// --- Conversations against a canned peer -----------------------------------

Bytes CtgReply(uint32_t session, const std::string &data)
{
    // The result is a complete packet, so a peer can write it as it stands: 12 bytes of header, 4
    // of structure header and the data. For "a" that makes 17 bytes.
    const region::ByteSpan bytes(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    return region::ApplicationOutput(region::Kind::CTG, session, bytes);
}

Bytes CtgSense(uint32_t session)
{
    return region::SenseOutput(region::Kind::CTG, session, 0x1008, 0x6021, scripted::Ebcdic("program NOPE is not known"));
}

// Collects what the handlers saw during one run, so that a test can compare the callbacks with the
// outcome the run returned. The error is filled in by RunRequests itself.
struct RunResult {
    ctgcall::Outcome outcome;
    std::string error;
    std::vector<std::string> replies;
    int ended = 0;
    int done = 0;
};

RunResult RunAgainst(const CannedPeer &peer, ctgcall::CallOptions options)
{
    // The options are taken by value because the port is known only once the peer exists; the test
    // cases leave it out.
    options.port = peer.Port();
    RunResult run{};
    ctgcall::RunHandlers handlers;
    // The handlers hold references to run and options, which are local here. That works because
    // they are used only by the RunRequests call below.
    handlers.reply = [&](const Bytes &reply) {
        std::string data;
        // An ISC reply is bare data and is kept whole. A CTG reply is searched for application
        // data behind its 12-byte header; sense data yields none, so such a reply leaves no entry
        // in the list.
        if (options.isc)
            run.replies.emplace_back(reply.begin(), reply.end());
        else if (ctgcall::ApplicationData(reply.data() + 12, reply.size() - 12, data))
            run.replies.push_back(data);
    };
    handlers.conversationEnded = [&] { ++run.ended; };
    handlers.requestDone = [&](std::chrono::nanoseconds) { ++run.done; };
    // The 3 is the run's CTG session number. Canned replies have to name the same session, or the
    // run fails as in the OtherSession case.
    run.outcome = ctgcall::RunRequests(options, 3, handlers, run.error);
    return run;
}

TEST_F(Ctgcall, AttachesOnceAndReadsRepliesHoweverTheyArrive)
{
    // Declared ahead of the peer, whose callback writes to it, so that it is destroyed after the
    // peer.
    std::vector<uint8_t> types;
    // The peer plays one conversation only, so both requests have to arrive on the same
    // connection, with the attach in the first.
    CannedPeer peer(1, [&](int socket, size_t) {
        for (int round = 0; round < 2; ++round) {
            const Bytes request = CannedPeer::ReadCtgPacket(socket);
            // A packet too short to have a byte 11 is recorded as 0, which matches neither
            // expected value, so the test fails without reading past the end.
            types.push_back(request.size() > 11 ? request[11] : 0);
            Bytes replies;
            for (const char *part : {"a", "b", "c"}) {
                const Bytes reply = CtgReply(3, part);
                replies.insert(replies.end(), reply.begin(), reply.end());
            }
            // Three replies in one write, then the next request's byte by byte.
            CannedPeer::Write(socket, replies, round == 1);
        }
        CannedPeer::ClientClosed(socket);
    });
    // MORE answers three bytes of data with three replies, so each round must take exactly three
    // packets, whether they come joined in one read or split into single bytes.
    const RunResult run = RunAgainst(peer, {.program = "MORE", .data = "abc", .repeat = 2});
    EXPECT_EQ(run.outcome, ctgcall::Outcome::Replied) << run.error;
    EXPECT_THAT(run.replies, ElementsAre("a", "b", "c", "a", "b", "c"));
    EXPECT_EQ(run.done, 2);
    EXPECT_THAT(types, ElementsAre(0xA0, 0x20));
}

TEST_F(Ctgcall, AProgramThatEndsItsConversationGetsANewOneForEachRequest)
{
    std::vector<Bytes> requests;
    // QUIT ends its conversation after each request, so two requests need two connections. The
    // callback returns right after its reply without waiting for the client, which lets the
    // connection end as the run expects after QUIT.
    CannedPeer peer(2, [&](int socket, size_t) {
        requests.push_back(CannedPeer::ReadP2PMessage(socket));
        CannedPeer::Write(socket, packets::P2PMessage({'b', 'y', 'e'}));
    });
    const RunResult run = RunAgainst(peer, {.isc = true, .program = "QUIT", .data = "bye", .repeat = 2});
    EXPECT_EQ(run.outcome, ctgcall::Outcome::Replied) << run.error;
    EXPECT_THAT(run.replies, ElementsAre("bye", "bye"));
    EXPECT_EQ(run.ended, 2);
    ASSERT_EQ(requests.size(), 2u);
    // Nothing carries over between the two connections, so the second request has to name the
    // program again and match the first byte for byte.
    EXPECT_EQ(requests[0], requests[1]);
}

// Sense data is what a run came to, not where it ends: every request is made.
TEST_F(Ctgcall, SenseDataIsTheRunsOutcomeAndTheRunGoesOn)
{
    CannedPeer peer(1, [&](int socket, size_t) {
        for (int round = 0; round < 2; ++round) {
            CannedPeer::ReadCtgPacket(socket);
            CannedPeer::Write(socket, round == 0 ? CtgSense(3) : CtgReply(3, "x"));
        }
        CannedPeer::ClientClosed(socket);
    });
    const RunResult run = RunAgainst(peer, {.program = "NOPE", .data = "x", .repeat = 2});
    // The first request met sense data and the second was answered normally. The later success
    // must not hide the earlier result, and both requests still count as done.
    EXPECT_EQ(run.outcome, ctgcall::Outcome::SenseData) << run.error;
    EXPECT_EQ(run.done, 2);
    EXPECT_THAT(run.replies, ElementsAre("x"));
}

// A port bound but not listening refuses every connection; a listener whose
// queue of one is full does not answer the next.
struct UnansweredCase {
    const char *name;
    // False leaves the socket bound only, so connecting is refused at once; true makes it listen
    // with its queue already filled, so the connection attempt has to run into its timeout.
    bool listens;
    std::string reason;
};

class Unanswered : public Ctgcall, public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(Unanswered, TheHostRefusedTheConversation)
{
    const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one on bind and getsockname reads it back. The
    // socket remains open during the test, which keeps the port from going to anyone else.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(bound, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (GetParam().listens) {
        // On Linux a backlog of 0 still admits one connection. The queued socket takes that place
        // and nothing here accepts it, so the next attempt gets no answer.
        ASSERT_EQ(listen(bound, 0), 0);
        ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    const uint16_t port = ntohs(address.sin_port);
    std::string error;
    // Failing to connect counts as HostEnded even when the time ran out; TimedOut is for a host
    // that was reached but did not do its part in time. No handlers are given, as no reply can
    // come.
    EXPECT_EQ(ctgcall::RunRequests({.port = port, .program = "ECHO", .timeout = std::chrono::milliseconds(200)}, 1,
                                   {}, error),
              ctgcall::Outcome::HostEnded);
    EXPECT_EQ(error, "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + GetParam().reason);
    close(queued);
    close(bound);
}

INSTANTIATE_TEST_SUITE_P(Connections, Unanswered,
                         ::testing::Values(UnansweredCase{"Refused", false, "Connection refused"},
                                           UnansweredCase{"NotAnswered", true, "timed out"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct FailureCase {
    const char *name;
    // The peer's script for its one conversation. It only has to send and, if needed, end its
    // sending side; the test body decides how the connection is closed afterwards.
    std::function<void(int socket)> peer;
    ctgcall::CallOptions options;
    ctgcall::Outcome outcome;
    std::string error;
    bool resets = false; // the peer resets the connection once its part is played
};

class Failures : public Ctgcall, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, EndTheRunWithTheirReason)
{
    const FailureCase &failure = GetParam();
    CannedPeer peer(1, [&](int socket, size_t) {
        failure.peer(socket);
        // Lingering for zero seconds makes the close send a reset instead of an orderly end.
        // Without it, the peer stays until the client has closed, so the timeout cases see a
        // connection that is still open.
        const linger reset{1, 0};
        if (failure.resets)
            setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        else
            CannedPeer::ClientClosed(socket);
    });
    const RunResult run = RunAgainst(peer, failure.options);
    EXPECT_EQ(run.outcome, failure.outcome);
    EXPECT_EQ(run.error, failure.error);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Failures,
    ::testing::Values(
        FailureCase{"ClosedEarly",
                    [](int socket) {
                        CannedPeer::ReadCtgPacket(socket);
                        CannedPeer::Write(socket, CtgReply(3, "a"));
                        // Only the sending direction is ended, so the client first receives the
                        // complete reply and then the end of the stream. With "abc" as data MORE
                        // owes three replies, hence 1 of 3.
                        shutdown(socket, SHUT_WR);
                    },
                    {.program = "MORE", .data = "abc"},
                    ctgcall::Outcome::HostEnded, "the host closed the conversation after 1 of 3 replies"},
        FailureCase{"ClosedInsideAReply",
                    [](int socket) {
                        CannedPeer::ReadCtgPacket(socket);
                        CannedPeer::Write(socket, CtgReply(3, "a"));
                        Bytes cut = CtgReply(3, "abc");
                        // The whole packet has 12 + 4 + 3 = 19 bytes. Cutting it at 14 leaves the
                        // header intact, so the client knows the length and is still waiting for 5
                        // bytes when the stream ends.
                        cut.resize(14);
                        CannedPeer::Write(socket, cut);
                        shutdown(socket, SHUT_WR);
                    },
                    {.program = "MORE", .data = "abc"},
                    ctgcall::Outcome::HostEnded, "the host closed the conversation in the middle of a reply"},
        FailureCase{"OtherSession",
                    [](int socket) {
                        CannedPeer::ReadCtgPacket(socket);
                        // The role is the server's, as it should be, and only the session differs,
                        // so the session alone has to be enough for a refusal.
                        CannedPeer::Write(socket, CtgReply(4, "a"));
                    },
                    {.program = "ECHO", .data = "a"},
                    ctgcall::Outcome::Failed, "the host sent a reply for role 3, session 4, not the server's of session 3"},
        FailureCase{"ShortLength",
                    [](int socket) {
                        CannedPeer::ReadCtgPacket(socket);
                        // One byte less than the 12-byte header itself. The length has to be
                        // refused before the size of the remaining packet is derived from it.
                        CannedPeer::Write(socket, packets::CtgHeader({.totalLength = 11,
                                                                   .session = 3,
                                                                   .role = wire::kCtgRoleServer,
                                                                   .type = wire::kCtgTypeResponse}));
                    },
                    {.program = "ECHO", .data = "a"},
                    ctgcall::Outcome::Failed, "the host sent a reply of length 11"},
        FailureCase{"NoReply", [](int socket) { CannedPeer::ReadCtgPacket(socket); },
                    {.program = "ECHO", .data = "a", .timeout = std::chrono::milliseconds(200)},
                    ctgcall::Outcome::TimedOut, "no reply within 0.2 s (0 of 1 replies came)"},
        FailureCase{"MoreAfterTheLastReply",
                    [](int socket) {
                        CannedPeer::ReadP2PMessage(socket);
                        Bytes reply = packets::P2PMessage({'q'});
                        // The reply is complete without this byte. The client therefore has to
                        // look at what follows the last reply and not merely stop reading there.
                        reply.push_back(0); // a byte beyond the program's one reply
                        CannedPeer::Write(socket, reply);
                    },
                    {.isc = true, .program = "QUIT", .data = "q"},
                    ctgcall::Outcome::Failed, "the host sent more than the program's replies"},
        FailureCase{"ClosedAfterSenseData",
                    [](int socket) {
                        CannedPeer::ReadCtgPacket(socket);
                        CannedPeer::Write(socket, CtgSense(3));
                        // The second request is read before the stream ends, so the end falls into
                        // that request and gives 0 of 1 replies. The failure then outranks the
                        // sense data of the first request.
                        CannedPeer::ReadCtgPacket(socket);
                        shutdown(socket, SHUT_WR);
                    },
                    {.program = "NOPE", .data = "x", .repeat = 2},
                    ctgcall::Outcome::HostEnded, "the host closed the conversation after 0 of 1 replies"},
        FailureCase{"Reset", [](int socket) { CannedPeer::ReadCtgPacket(socket); },
                    {.program = "ECHO", .data = "a"},
                    ctgcall::Outcome::HostEnded, "receive failed: Connection reset by peer", true},
        FailureCase{"KeptOpenAfterTheLastReply",
                    [](int socket) {
                        CannedPeer::ReadP2PMessage(socket);
                        // The reply is complete and right, and the connection is then left open.
                        // The timeout covers the wait for the host's close as well as the wait for
                        // replies.
                        CannedPeer::Write(socket, packets::P2PMessage({'q'}));
                    },
                    {.isc = true, .program = "QUIT", .data = "q", .timeout = std::chrono::milliseconds(200)},
                    ctgcall::Outcome::TimedOut, "the host kept the conversation open 0.2 s after QUIT"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Load: what many conversations come to ---------------------------------

// What the peer does with the request of each conversation, by its session.
enum class Answer { Data, Sense, Close, Silence };

struct LoadCase {
    const char *name;
    // The entry at index i belongs to session i + 1, and the number of entries is the number of
    // conversations the load run opens.
    std::vector<Answer> answers;
    ctgcall::Outcome outcome;
    // It begins with a newline so that the comparison with the end of the output covers the whole
    // last line and not just its tail.
    std::string lastLine;
    std::chrono::milliseconds timeout{30000}; // the silent peer's case waits for it to pass
};

class Load : public Ctgcall, public ::testing::WithParamInterface<LoadCase> {};

// Conversations fail in any order; the run says the first failure by number,
// and sense data only when none failed.
TEST_P(Load, ComesToItsFirstFailureElseItsSenseData)
{
    const LoadCase &load = GetParam();
    // Connections may come in any order, so the callback ignores its connection index and picks
    // the answer by the session number in the request.
    CannedPeer peer(load.answers.size(), [&](int socket, size_t) {
        const Bytes request = CannedPeer::ReadCtgPacket(socket);
        const uint32_t session = request.size() < 12 ? 0 : wire::ReadBigEndian32(request.data() + 4);
        // Sessions count from 1. A short packet was turned into session 0 above, and both that and
        // a number beyond the list must be turned away before the index is formed.
        if (session == 0 || session > load.answers.size())
            return;
        switch (load.answers[session - 1]) {
        case Answer::Data: CannedPeer::Write(socket, CtgReply(session, "x")); break;
        case Answer::Sense: CannedPeer::Write(socket, CtgSense(session)); break;
        case Answer::Close: shutdown(socket, SHUT_WR); break;
        case Answer::Silence: break;
        }
        // After Silence this keeps the connection open, so the client ends by its own timeout and
        // not by a close from the peer.
        CannedPeer::ClientClosed(socket);
    });
    char *text = nullptr;
    size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    const ctgcall::Outcome outcome = ctgcall::RunLoad(
        {.port = peer.Port(), .program = "ECHO", .data = "x", .timeout = load.timeout},
        static_cast<unsigned>(load.answers.size()), out);
    std::fclose(out);
    const std::string printed(text, size);
    std::free(text);
    EXPECT_EQ(outcome, load.outcome) << printed;
    EXPECT_TRUE(printed.ends_with(load.lastLine)) << printed;
}

// In the last case conversation 2 is closed at once while conversation 1 fails only after 200 ms.
// The run must still report conversation 1, so it has to choose by number and not by the time of
// the failure.
INSTANTIATE_TEST_SUITE_P(
    Conversations, Load,
    ::testing::Values(
        LoadCase{"SenseData", {Answer::Data, Answer::Sense}, ctgcall::Outcome::SenseData,
                 "\n1 of 2 conversations had replies with SNA sense data\n"},
        LoadCase{"AFailureOutranksSenseData", {Answer::Sense, Answer::Close}, ctgcall::Outcome::HostEnded,
                 "\n1 of 2 conversations failed; the first: the host closed the conversation after 0 of 1 replies\n"},
        LoadCase{"TheFirstFailureByNumber", {Answer::Silence, Answer::Close}, ctgcall::Outcome::TimedOut,
                 "\n2 of 2 conversations failed; the first: no reply within 0.2 s (0 of 1 replies came)\n",
                 std::chrono::milliseconds(200)}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace ctgcalltest
