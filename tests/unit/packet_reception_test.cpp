// Reception of one whole request: every way the host's receive can end, the
// framing of CTG packets that arrive in any chunks, and the request left in
// place.
#include <algorithm>
#include <cstring>
#include <random>

#include "conversation/conversation_records.h"
#include "conversation/packet_reception.h"
#include "records/connector_data.h"
#include "tests/support/connector_test.h"
#include "tests/support/packets.h"

namespace scripted {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Checks how one whole request is received when the host delivers it in pieces, fails, times out
// or closes. Tests queue receive outcomes on a Conversation with Next; the reception code then
// adds the bytes to the context's receiveBuffer and advances receivedLength. A table of scenes
// runs ReceiveEntireCTGPacket with and without tracing and compares result, state, host calls, log
// and trace. Smaller tests cover ReceiveAtLeast and packets that share a receive, and the last one
// feeds a long random stream. Bytes beyond the current packet stay in the buffer, so the caller
// has to move them to the front before it asks for the next one.
constexpr uint32_t notWritten = 0xDEADBEEF;

// Expected ahead of the first numbered log line of a conversation. Endings that log nothing, such
// as a peer closing between requests, lack this line too. The two announcements differ in the kind
// alone, because the tests change connectorData->kind and leave the listener as it is.
const std::string ctgAnnouncement =
    "ISC connector: CTG Conversation 7 from 192.0.2.10:40001 for listener CTG1 (CTG clients)";
const std::string iscAnnouncement =
    "ISC connector: ISC Conversation 7 from 192.0.2.10:40001 for listener CTG1 (CTG clients)";

// Yields 12 bytes whatever length it announces, so a test can build headers that lie about the
// packet: 11, 0 or 0x80000010.
Bytes Header(uint32_t totalLength)
{
    return packets::CtgHeader(
        {.totalLength = totalLength, .session = 0x2A, .role = wire::kCtgRoleClient, .type = wire::kCtgTypeAttach});
}

// The total length includes the 12 header bytes, so the body starts at index 12. Each body byte
// depends on its position and wraps at 256, which makes shifted or lost bytes visible: in
// Packet(100) the body runs from 0x4C to 0xA3.
Bytes Packet(uint32_t totalLength, uint8_t first = 0x40)
{
    Bytes packet = Header(totalLength);
    for (uint32_t i = 12; i < totalLength; ++i)
        packet.push_back(static_cast<uint8_t>(first + i));
    return packet;
}

// Takes the half-open range from..to, so Part(packet100, 5, 30) has 25 bytes and adjoining parts
// share a bound. The caller keeps from <= to <= size, as nothing is checked here.
Bytes Part(const Bytes &bytes, size_t from, size_t to)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes Concat(const Bytes &a, const Bytes &b)
{
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// The text of a trace line after its "[id:address:port] " header.
std::vector<std::string> TraceSteps(const std::vector<std::string> &lines)
{
    std::vector<std::string> steps;
    for (const std::string &line : lines) {
        // The first "] " ends the header, so a later one in the text does no harm. A line without
        // it is kept whole and shows up in a failed comparison.
        const size_t end = line.find("] ");
        steps.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return steps;
}

class PacketReception : public ConnectorTest {
protected:
    void SetUp() override
    {
        ConnectorTest::SetUp();
        // The same text is used for every XNL error, so the rows with error 104 and error 32 both
        // end in these words.
        host.SetXnlErrorText("connection reset by peer");
    }

    // Builds a conversation ready for reception. With withData false it returns before
    // CreateORVData is called, which is what the NullConnectorData row needs; kind and traced are
    // then ignored.
    Conversation &NewConversation(int32_t kind, bool traced, int32_t state = StateOpen, bool withData = true)
    {
        Conversation &conversation = host.NewConversation({.state = state});
        if (!withData)
            return conversation;
        // A fatal ASSERT cannot be used here, because GoogleTest allows it only in functions that
        // return void.
        EXPECT_EQ(CreateORVData(&conversation.context), ResultOk);
        // Kind and tracing live in the connector data, so they can be set just after CreateORVData
        // has succeeded.
        conversation.context.connectorData->kind = kind;
        conversation.context.connectorData->traceEnabled = traced ? 1 : 0;
        // Drops whatever the set-up logged or called, so the tests can compare complete logs and
        // exact call counts.
        host.ClearRecords();
        return conversation;
    }
};

// --- Every outcome of a reception ---------------------------------------

enum class Missing { Nothing, Context, ConnectorData, PacketLength };

// The defaults describe an open CTG conversation with nothing held and no flags, so a row names
// just what differs. With no receives listed, the first host call already finds the peer closed.
struct Scene {
    int32_t kind = KindCTG;
    Bytes held;                   // in the receive buffer before the call
    std::vector<Outcome> receives; // the host's receives, in order; then the peer closes
    int32_t state = StateOpen;
    // Flags present before the call. A flag that arrives during a receive is given in that
    // receive's Outcome instead.
    uint8_t asyncFlags = 0;
    Missing missing = Missing::Nothing;
};

struct Expected {
    // The same event gives different results depending on what is held. A time-out or a closing
    // peer with no bytes held ends the conversation normally with ResultClosed; after 3 or 5 bytes
    // of a header it is ResultConnectionLost.
    int32_t result;
    // Written as soon as a whole CTG header is there, even if the call then fails:
    // LengthBelowTheHeader leaves 11 and PacketCommsError leaves 100. For a P2P request it is the
    // number of bytes received, 30 in the rows below.
    std::optional<uint32_t> packetLength; // none: left as the caller set it
    // Failures keep the bytes that came, so a packet cut off after 40 bytes leaves 40. An async
    // close resets the count to 0, even when all 100 bytes had arrived.
    uint32_t receivedLength;
    // A time-out is recognised by StateTimedOut even if the receive itself returned ResultOk.
    // After an async close the state is StateOpen, also where the receive had set StateClosing.
    int32_t state;
    // Includes the last receive, the one that finds the peer closed: PeerClosedInsideHeader
    // scripts one outcome but expects two calls.
    size_t receiveCalls;
    std::vector<std::string> logs;
    // Compared in the traced run alone; the untraced run of the same row expects no trace at all.
    std::vector<std::string> traces;
};

struct ReceptionCase {
    const char *name;
    Scene scene;
    Expected expected;
};

void PrintTo(const ReceptionCase &row, std::ostream *out)
{
    *out << row.name;
}

// 7 is the conversation number that also appears in the announcements. The lines about null
// arguments are expected without it.
std::string Numbered(const std::string &text)
{
    return "ISC connector: [7] " + text;
}

// Has to be defined above the table: objects in one source file are initialised in order of
// definition, and the rows copy these bytes and the announcements.
const Bytes packet100 = Packet(100);

// Rows are grouped by the phase in which reception ends. A held P2P request is returned without a
// host call, even with a time-out and an async close already noted. A CTG length is unsigned:
// 0x80000010 is awaited as 2147483664 bytes, so the 12 + 100 bytes that come are not enough and
// the closing peer ends it. In the body phase a time-out loses the connection even if the same
// receive completes the packet, and an async close drops a complete one.
const ReceptionCase receptionCases[] = {
    // Arguments.
    {"NullContext",
     {.missing = Missing::Context},
     {ResultBadParameter, {}, 0, StateOpen, 0,
      {"ISC connector: internal error: invalid parameter(s) in ReceiveEntireCTGPacket"}, {}}},
    {"NullConnectorData",
     {.missing = Missing::ConnectorData},
     {ResultBadParameter, {}, 0, StateOpen, 0,
      {"ISC connector: internal error: invalid parameter(s) in ReceiveEntireCTGPacket"}, {}}},
    {"NullPacketLength",
     {.missing = Missing::PacketLength},
     {ResultBadParameter, {}, 0, StateOpen, 0,
      {"ISC connector: internal error: invalid parameter(s) in ReceiveEntireCTGPacket"}, {}}},

    // Requests that arrive.
    {"PacketInOneReceive",
     {.receives = {{.bytes = packet100}}},
     {ResultOk, 100, 100, StateOpen, 1, {},
      {"receiving CTG header", "header receive returned OK (0)", "receiving CTG packet (100 bytes)",
       "packet receive returned OK (0)"}}},
    {"PacketInPieces",
     {.receives = {{.bytes = Part(packet100, 0, 5)}, {.bytes = Part(packet100, 5, 30)},
                   {.bytes = Part(packet100, 30, 100)}}},
     {ResultOk, 100, 100, StateOpen, 3, {},
      {"receiving CTG header", "header receive returned OK (0)", "receiving CTG packet (100 bytes)",
       "packet receive returned OK (0)"}}},
    {"EmptyBodyNeedsNoReceiveAfterTheHeader",
     {.receives = {{.bytes = Header(12)}}},
     {ResultOk, 12, 12, StateOpen, 1, {},
      {"receiving CTG header", "header receive returned OK (0)", "receiving CTG packet (12 bytes)",
       "packet receive returned OK (0)"}}},
    {"HeldPacketNeedsNoReceive",
     {.held = Concat(packet100, Part(Packet(50), 0, 30))},
     {ResultOk, 100, 130, StateOpen, 0, {},
      {"receiving CTG header", "header receive returned OK (0)", "receiving CTG packet (100 bytes)",
       "packet receive returned OK (0)"}}},
    {"P2PRequest",
     {.kind = KindISC, .receives = {{.bytes = Bytes(30, 0x5A)}}},
     {ResultOk, 30, 30, StateOpen, 1, {}, {"P2P request receive returned OK (0)"}}},
    {"P2PRequestHeldIsTheRequestWhateverTheHostSaid",
     {.kind = KindISC, .held = Bytes(30, 0x5A), .state = StateTimedOut, .asyncFlags = QX_ASYNC_CLOSE_REQUESTED},
     {ResultOk, 30, 30, StateTimedOut, 0, {}, {"P2P conversation: already received request of 30 bytes"}}},

    // First phase: the P2P request or the CTG header.
    {"HeaderCommsError",
     {.receives = {{.bytes = Part(packet100, 0, 5)}, {.result = ResultCommsError, .commsError = 104}}},
     {ResultCommsError, {}, 5, StateOpen, 2,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: XNL (communications) error 104 receiving P2P request "
                                 "or CTG header: connection reset by peer")},
      {"receiving CTG header", "header receive returned COMMSERROR (8)", "XNL error 104: connection reset by peer"}}},
    {"P2PCommsError",
     {.kind = KindISC, .receives = {{.result = ResultCommsError, .commsError = 104}}},
     {ResultCommsError, {}, 0, StateOpen, 1,
      {iscAnnouncement, Numbered("ReceiveEntireCTGPacket: XNL (communications) error 104 receiving P2P request "
                                 "or CTG header: connection reset by peer")},
      {"P2P request receive returned COMMSERROR (8)", "XNL error 104: connection reset by peer"}}},
    {"PeerClosedBetweenRequests",
     {},
     {ResultClosed, {}, 0, StateClosing, 1, {}, {"receiving CTG header", "header receive returned CLOSED (5)"}}},
    {"P2PPeerClosedBetweenRequests",
     {.kind = KindISC},
     {ResultClosed, {}, 0, StateClosing, 1, {}, {"P2P request receive returned CLOSED (5)"}}},
    {"PeerClosedInsideHeader",
     {.receives = {{.bytes = Part(packet100, 0, 5)}}},
     {ResultConnectionLost, {}, 5, StateClosing, 2,
      {ctgAnnouncement,
       Numbered("ReceiveEntireCTGPacket: connection closed while receiving P2P request or CTG header")},
      {"receiving CTG header", "header receive returned CLOSED (5)"}}},
    {"TimeoutInsideHeader",
     {.receives = {{.bytes = Part(packet100, 0, 3)}, {.result = ResultTimedOut, .state = StateTimedOut}}},
     {ResultConnectionLost, {}, 3, StateTimedOut, 2,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: timeout while receiving P2P request or CTG header")},
      {"receiving CTG header", "header receive returned TIMEDOUT (3)"}}},
    {"IdleTimeout",
     {.receives = {{.result = ResultTimedOut, .state = StateTimedOut}}},
     {ResultClosed, {}, 0, StateTimedOut, 1,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: timing out idle conversation")},
      {"receiving CTG header", "header receive returned TIMEDOUT (3)"}}},
    {"IdleTimeoutReportedWithOk",
     {.receives = {{.result = ResultOk, .state = StateTimedOut}}},
     {ResultClosed, {}, 0, StateTimedOut, 1,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: timing out idle conversation")},
      {"receiving CTG header", "header receive returned OK (0)"}}},
    {"P2PIdleTimeout",
     {.kind = KindISC, .receives = {{.result = ResultOk, .state = StateTimedOut}}},
     {ResultClosed, {}, 0, StateTimedOut, 1,
      {iscAnnouncement, Numbered("ReceiveEntireCTGPacket: timing out idle conversation")},
      {"P2P request receive returned OK (0)"}}},
    {"AsyncCloseEndsTheHeaderWait",
     {.receives = {{.bytes = Part(packet100, 0, 4)},
                   {.result = ResultWaitEnded, .asyncFlags = QX_ASYNC_CLOSE_REQUESTED}}},
     {ResultClosed, {}, 0, StateOpen, 2, {ctgAnnouncement, Numbered("Async close request received")},
      {"receiving CTG header", "header receive returned WAITENDED (18)"}}},
    {"P2PAsyncCloseReopensAClosingConversation",
     {.kind = KindISC,
      .receives = {{.result = ResultFailed, .state = StateClosing, .asyncFlags = QX_ASYNC_CLOSE_REQUESTED}}},
     {ResultClosed, {}, 0, StateOpen, 1, {iscAnnouncement, Numbered("Async close request received")},
      {"P2P request receive returned FAILED (1)"}}},
    {"HeaderWaitEnded",
     {.receives = {{.result = ResultWaitEnded}}},
     {ResultWaitEnded, {}, 0, StateOpen, 1, {}, {"receiving CTG header", "header receive returned WAITENDED (18)"}}},
    {"HeaderReceiveFails",
     {.receives = {{.result = ResultNotAuthorized}}},
     {ResultNotAuthorized, {}, 0, StateOpen, 1,
      {ctgAnnouncement,
       Numbered("ReceiveEntireCTGPacket: error receiving P2P request or CTG header: (12) peer not authorised")},
      {"receiving CTG header", "header receive returned NOTAUTHORIZED (12)"}}},
    {"P2PReceiveFails",
     {.kind = KindISC, .receives = {{.result = ResultFailed}}},
     {ResultFailed, {}, 0, StateOpen, 1,
      {iscAnnouncement,
       Numbered("ReceiveEntireCTGPacket: error receiving P2P request or CTG header: (1) operation failed")},
      {"P2P request receive returned FAILED (1)"}}},

    // The total length.
    {"LengthBelowTheHeader",
     {.receives = {{.bytes = Header(11)}}},
     {ResultBadData, 11, 12, StateOpen, 1,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: invalid packet length of 11l")},
      {"receiving CTG header", "header receive returned OK (0)"}}},
    {"LengthZero",
     {.receives = {{.bytes = Header(0)}}},
     {ResultBadData, 0, 12, StateOpen, 1,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: invalid packet length of 0l")},
      {"receiving CTG header", "header receive returned OK (0)"}}},
    {"LengthWithTheTopBitIsAwaited",
     {.receives = {{.bytes = Header(0x80000010)}, {.bytes = Bytes(100, 0x11)}}},
     {ResultConnectionLost, 0x80000010, 112, StateClosing, 3,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: connection closed while receiving CTG packet")},
      {"receiving CTG header", "header receive returned OK (0)", "receiving CTG packet (2147483664 bytes)",
       "packet receive returned CLOSED (5)"}}},

    // Second phase: the rest of the packet.
    {"PacketCommsError",
     {.receives = {{.bytes = Part(packet100, 0, 12)}, {.result = ResultCommsError, .commsError = 32}}},
     {ResultCommsError, 100, 12, StateOpen, 2,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: XNL (communications) error 32 receiving CTG packet: "
                                 "connection reset by peer")},
      {"receiving CTG header", "header receive returned OK (0)", "receiving CTG packet (100 bytes)",
       "packet receive returned COMMSERROR (8)", "XNL error 32: connection reset by peer"}}},
    {"PeerClosedInsideBody",
     {.receives = {{.bytes = Part(packet100, 0, 40)}}},
     {ResultConnectionLost, 100, 40, StateClosing, 2,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: connection closed while receiving CTG packet")},
      {"receiving CTG header", "header receive returned OK (0)", "receiving CTG packet (100 bytes)",
       "packet receive returned CLOSED (5)"}}},
    {"TimeoutInsideBodyWithAFailure",
     {.receives = {{.bytes = Part(packet100, 0, 40)}, {.result = ResultTimedOut, .state = StateTimedOut}}},
     {ResultConnectionLost, 100, 40, StateTimedOut, 2,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: connection closed while receiving CTG packet")},
      {"receiving CTG header", "header receive returned OK (0)", "receiving CTG packet (100 bytes)",
       "packet receive returned TIMEDOUT (3)"}}},
    {"TimeoutInsideBodyReportedWithOk",
     {.receives = {{.bytes = Part(packet100, 0, 40)}, {.bytes = Part(packet100, 40, 50), .state = StateTimedOut}}},
     {ResultConnectionLost, 100, 50, StateTimedOut, 2,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: connection timed out while receiving CTG packet")},
      {"receiving CTG header", "header receive returned OK (0)", "receiving CTG packet (100 bytes)",
       "packet receive returned OK (0)"}}},
    {"TimeoutAsTheBodyCompletes",
     {.receives = {{.bytes = Part(packet100, 0, 40)}, {.bytes = Part(packet100, 40, 100), .state = StateTimedOut}}},
     {ResultConnectionLost, 100, 100, StateTimedOut, 2,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: connection timed out while receiving CTG packet")},
      {"receiving CTG header", "header receive returned OK (0)", "receiving CTG packet (100 bytes)",
       "packet receive returned OK (0)"}}},
    {"AsyncCloseDropsACompletePacket",
     {.receives = {{.bytes = Part(packet100, 0, 40)},
                   {.bytes = Part(packet100, 40, 100), .asyncFlags = QX_ASYNC_CLOSE_REQUESTED}}},
     {ResultClosed, 100, 0, StateOpen, 2, {ctgAnnouncement, Numbered("Async close request received")},
      {"receiving CTG header", "header receive returned OK (0)", "receiving CTG packet (100 bytes)",
       "packet receive returned OK (0)"}}},
    {"PacketWaitEndedIsAnError",
     {.receives = {{.bytes = Part(packet100, 0, 40)}, {.result = ResultWaitEnded}}},
     {ResultWaitEnded, 100, 40, StateOpen, 2,
      {ctgAnnouncement, Numbered("ReceiveEntireCTGPacket: error receiving CTG packet: (18) wait ended")},
      {"receiving CTG header", "header receive returned OK (0)", "receiving CTG packet (100 bytes)",
       "packet receive returned WAITENDED (18)"}}},
};

// Pairs each row with true and false for tracing, so results, state and log lines are shown not to
// depend on it.
class ReceptionOutcome : public PacketReception,
                         public ::testing::WithParamInterface<std::tuple<ReceptionCase, bool>> {};

TEST_P(ReceptionOutcome, IsSortedReportedAndTraced)
{
    const auto &[row, traced] = GetParam();
    const Scene &scene = row.scene;
    const Expected &expected = row.expected;

    Conversation &conversation =
        NewConversation(scene.kind, traced, scene.state, scene.missing != Missing::ConnectorData);
    ConversationContext &context = conversation.context;
    // A P2P request arrives through a different host service than CTG data. Outcomes queued on the
    // other one would not be used, and the call count would be taken from the wrong service.
    const Service service = scene.kind == KindISC ? Service::InitialReceive : Service::ReceiveAdditionalData;
    // Puts the held bytes where an earlier receive would have left them. receivedLength must be
    // set to match, since it tells the reception code how much is there.
    std::copy(scene.held.begin(), scene.held.end(), context.receiveBuffer);
    context.receivedLength = static_cast<uint32_t>(scene.held.size());
    context.asyncFlags = scene.asyncFlags;
    // Collects held and scripted bytes in order of arrival for the comparison at the end. It
    // counts on each listed receive being used.
    Bytes arriving = scene.held;
    for (const Outcome &receive : scene.receives) {
        conversation.Next(service, receive);
        arriving.insert(arriving.end(), receive.bytes.begin(), receive.bytes.end());
    }

    // A recognisable start value separates "left alone" from a written 0, which the LengthZero row
    // expects.
    uint32_t packetLength = notWritten;
    // For the null-context row the real context still exists, so the checks below can confirm that
    // it was left unchanged.
    const int32_t result = ReceiveEntireCTGPacket(scene.missing == Missing::Context ? nullptr : &context,
                                                  scene.missing == Missing::PacketLength ? nullptr : &packetLength);

    EXPECT_EQ(result, expected.result);
    EXPECT_EQ(packetLength, expected.packetLength.value_or(notWritten));
    EXPECT_EQ(context.receivedLength, expected.receivedLength);
    EXPECT_EQ(context.state, expected.state);
    EXPECT_EQ(host.CallCount(service), expected.receiveCalls);
    EXPECT_THAT(host.Logs(), ElementsAreArray(expected.logs));
    if (traced) {
        EXPECT_THAT(TraceSteps(host.TraceTexts()), ElementsAreArray(expected.traces));
    } else {
        EXPECT_THAT(host.TraceTexts(), IsEmpty());
        // The host is asked for the name of a result code for tracing alone, so an untraced
        // reception must not pay for that call.
        EXPECT_EQ(host.CallCount(Service::ErrorName), 0u);
    }
    // What is held is what arrived, untouched.
    if (expected.receivedLength != 0) {
        // Skipped at 0 because an async close empties the count although bytes had arrived, so
        // held and arrived differ there by design.
        EXPECT_EQ(conversation.Received(), arriving);
    }
}

// Runs each row twice, once traced and once untraced.
INSTANTIATE_TEST_SUITE_P(Scenes, ReceptionOutcome,
                         ::testing::Combine(::testing::ValuesIn(receptionCases), ::testing::Bool()),
                         [](const auto &info) {
                             // Row name plus suffix, as in IdleTimeout_Traced. GoogleTest needs
                             // unique names, so two rows must not share one.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Traced" : "_Untraced");
                         });

// --- Receiving at least a count -----------------------------------------

TEST_F(PacketReception, ReceiveAtLeastWithoutAContextFailsSilently)
{
    // Unlike ReceiveEntireCTGPacket, which logs an internal error for a null context, this
    // function reports it through the result alone.
    EXPECT_EQ(ReceiveAtLeast(nullptr, 12), ResultBadParameter);
    EXPECT_THAT(host.Logs(), IsEmpty());
    EXPECT_THAT(host.Calls(), IsEmpty());
}

TEST_F(PacketReception, ReceiveAtLeastMakesNoHostCallForBytesAlreadyHeld)
{
    Conversation &conversation = NewConversation(KindCTG, false);
    // Setting the count is enough, as the contents of the buffer play no part here. Holding
    // exactly the 20 bytes asked for already satisfies the call.
    conversation.context.receivedLength = 20;
    EXPECT_EQ(ReceiveAtLeast(&conversation.context, 20), ResultOk);
    EXPECT_EQ(ReceiveAtLeast(&conversation.context, 0), ResultOk);
    EXPECT_THAT(host.Calls(), IsEmpty());
}

TEST_F(PacketReception, ReceiveAtLeastReceivesUntilTheCountOrTheFirstFailure)
{
    Conversation &conversation = NewConversation(KindCTG, false);
    // 12 bytes are wanted: 3 come, then none, then 10. The empty receive does not end the loop,
    // and the surplus byte is kept, which gives 13.
    conversation.Next(Service::ReceiveAdditionalData, {.bytes = Bytes(3, 1)});
    conversation.Next(Service::ReceiveAdditionalData, {}); // nothing came this time
    conversation.Next(Service::ReceiveAdditionalData, {.bytes = Bytes(10, 2)});
    EXPECT_EQ(ReceiveAtLeast(&conversation.context, 12), ResultOk);
    EXPECT_EQ(conversation.context.receivedLength, 13u);
    EXPECT_EQ(host.CallCount(Service::ReceiveAdditionalData), 3u);

    // Continues from 13 bytes: 2 more make 15, and the failing receive still brings one, so 16 are
    // counted although the call returns ResultBusy. The two receives raise the call count from 3
    // to 5.
    conversation.Next(Service::ReceiveAdditionalData, {.bytes = Bytes(2, 3)});
    conversation.Next(Service::ReceiveAdditionalData, {.result = ResultBusy, .bytes = Bytes(1, 4)});
    EXPECT_EQ(ReceiveAtLeast(&conversation.context, 100), ResultBusy);
    EXPECT_EQ(conversation.context.receivedLength, 16u);
    EXPECT_EQ(host.CallCount(Service::ReceiveAdditionalData), 5u);
}

TEST_F(PacketReception, ReceiveAtLeastDoesNotRepeatAReceiveThatTimedOut)
{
    Conversation &conversation = NewConversation(KindCTG, false);
    // This receive returns ResultOk but sets the time-out state. ReceiveAtLeast then stops and
    // returns ResultOk with 2 of the 12 bytes, so a caller has to check the state as well as the
    // result.
    conversation.Next(Service::ReceiveAdditionalData, {.bytes = Bytes(2, 1), .state = StateTimedOut});
    // Queued to show that it is not fetched: with it the count would reach 12 and the calls 2.
    conversation.Next(Service::ReceiveAdditionalData, {.bytes = Bytes(10, 2)});
    EXPECT_EQ(ReceiveAtLeast(&conversation.context, 12), ResultOk);
    EXPECT_EQ(conversation.context.receivedLength, 2u);
    EXPECT_EQ(host.CallCount(Service::ReceiveAdditionalData), 1u);
    // The bytes after the time-out stay unread.
    conversation.ClearScript(Service::ReceiveAdditionalData);
}

// --- In place ------------------------------------------------------------

TEST_F(PacketReception, APacketStaysInPlaceAndCostsNothingUntraced)
{
    Conversation &conversation = NewConversation(KindCTG, false);
    const Bytes packet = Packet(300);
    // The cut at 7 falls inside the 12-byte header, so the header itself needs both receives and
    // the second one also brings the whole body.
    conversation.Next(Service::ReceiveAdditionalData, {.bytes = Part(packet, 0, 7)});
    conversation.Next(Service::ReceiveAdditionalData, {.bytes = Part(packet, 7, 300)});
    // Remembered before the call, so the checks below can tell that the buffer was neither
    // replaced nor moved.
    const uint8_t *buffer = conversation.context.receiveBuffer;

    uint32_t packetLength = 0;
    ASSERT_EQ(ReceiveEntireCTGPacket(&conversation.context, &packetLength), ResultOk);

    EXPECT_EQ(packetLength, 300u);
    // The header is still big-endian: the length was converted in a copy.
    EXPECT_EQ(conversation.context.receiveBuffer, buffer);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buffer));
    // The length is converted once per packet, even though the header came in two pieces.
    EXPECT_EQ(host.CallCount(Service::TranslateInteger), 1u);
    // Without tracing, a successful reception formats no text and allocates nothing through the
    // host.
    EXPECT_EQ(host.FormatCount(), 0u);
    EXPECT_EQ(host.MallocCount(), 0u);
    EXPECT_EQ(host.CallCount(Service::ErrorName), 0u);
}

TEST_F(PacketReception, TwoPacketsInOneReceiveNeedOneHostCall)
{
    Conversation &conversation = NewConversation(KindCTG, false);
    const Bytes first = Packet(40, 0x10);
    const Bytes second = Packet(25, 0x70);
    // 65 bytes arrive at once. The first call reports 40 and leaves the other 25 in the buffer
    // behind the packet.
    conversation.Next(Service::ReceiveAdditionalData, {.bytes = Concat(first, second)});

    uint32_t packetLength = 0;
    ASSERT_EQ(ReceiveEntireCTGPacket(&conversation.context, &packetLength), ResultOk);
    EXPECT_EQ(packetLength, 40u);
    EXPECT_EQ(host.CallCount(Service::ReceiveAdditionalData), 1u);

    // As the driver does after the region call.
    ConversationContext &context = conversation.context;
    // memmove rather than memcpy, because the ranges overlap whenever more bytes remain than the
    // packet had. The count is reduced afterwards, since the size of the move is worked out from
    // the old one.
    std::memmove(context.receiveBuffer, context.receiveBuffer + packetLength, context.receivedLength - packetLength);
    context.receivedLength -= packetLength;

    packetLength = 0;
    ASSERT_EQ(ReceiveEntireCTGPacket(&context, &packetLength), ResultOk);
    // The second packet comes entirely from bytes already held, so the receive count below is
    // still 1.
    EXPECT_EQ(packetLength, 25u);
    EXPECT_EQ(conversation.Received(), second);
    EXPECT_EQ(host.CallCount(Service::ReceiveAdditionalData), 1u);
}

// --- Any stream of packets, in any chunks ---------------------------------

TEST_F(PacketReception, AStreamInRandomChunksComesBackOnePacketPerCall)
{
    // The fixed seed makes every run with the same standard library build the same stream, so a
    // failing packet number can be reproduced.
    std::mt19937 random(20261222);
    // Both bounds are included in the range.
    auto between = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };

    std::vector<Bytes> packets;
    Bytes stream;
    for (int i = 0; i < 160; ++i) {
        // The first two packets pin the extremes, a header without a body and 65536 bytes. The
        // rest first draw a size class and then a size within it, so short packets stay as
        // frequent as long ones.
        const uint32_t size = i == 0 ? 12 : i == 1 ? 65536 : [&] {
            switch (between(0, 3)) {
            case 0: return between(12, 40);
            case 1: return between(41, 1500);
            case 2: return between(1501, 16384);
            default: return between(16385, 65536);
            }
        }();
        Bytes packet = Header(size);
        for (uint32_t j = 12; j < size; ++j)
            packet.push_back(static_cast<uint8_t>(between(0, 255)));
        stream.insert(stream.end(), packet.begin(), packet.end());
        packets.push_back(std::move(packet));
    }

    // Where the chunks end, packet by packet: a header byte by byte, a packet
    // in a few pieces, packets that go on into the next chunk, so that one
    // chunk may hold several packets or the end of one and the next header.
    std::vector<size_t> chunkEnds;
    // Offset in the whole stream at which the current packet starts; the chunk ends below are
    // stream offsets too.
    size_t packetStart = 0;
    for (const Bytes &packet : packets) {
        const size_t end = packetStart + packet.size();
        switch (between(0, 3)) {
        case 0:
            // Ends a chunk after each of the first 15 bytes, which covers the 12-byte header and a
            // little of the body. A packet of 12 bytes stops at 11 here, and its own end is added
            // after the loop.
            for (size_t at = packetStart + 1; at < std::min(end, packetStart + 16); ++at)
                chunkEnds.push_back(at);
            chunkEnds.push_back(end);
            break;
        case 1: {
            // One to four cuts that may coincide with each other or with the packet's end; the
            // repeats are removed later. They are sorted because the list of ends must not go
            // backwards.
            std::vector<size_t> cuts(between(1, 4));
            for (size_t &cut : cuts)
                cut = packetStart + between(1, static_cast<uint32_t>(packet.size()));
            std::sort(cuts.begin(), cuts.end());
            chunkEnds.insert(chunkEnds.end(), cuts.begin(), cuts.end());
            chunkEnds.push_back(end);
            break;
        }
        // Adds no end, so this packet runs on into the next chunk. Several such packets in a row
        // share one chunk.
        case 2:
            break;
        default:
            // Cuts strictly inside the packet, so its tail arrives together with the start of the
            // next. A packet has at least 12 bytes, so the range is never empty.
            chunkEnds.push_back(packetStart + between(1, static_cast<uint32_t>(packet.size() - 1)));
            break;
        }
        packetStart = end;
    }
    // Closes the last chunk even if the last packet added no end of its own; otherwise its bytes
    // would not be sent.
    chunkEnds.push_back(stream.size());
    // unique drops just neighbouring repeats, which is enough because the ends are in ascending
    // order. A repeat would queue an empty chunk and upset the count of receives.
    chunkEnds.erase(std::unique(chunkEnds.begin(), chunkEnds.end()), chunkEnds.end());

    Conversation &conversation = NewConversation(KindCTG, false);
    size_t singleBytes = 0;
    // The step takes the end of the chunk just queued as the start of the next and moves i on in
    // the same expression.
    for (size_t i = 0, from = 0; i < chunkEnds.size(); from = chunkEnds[i++]) {
        conversation.Next(Service::ReceiveAdditionalData, {.bytes = Part(stream, from, chunkEnds[i])});
        singleBytes += chunkEnds[i] - from == 1 ? 1 : 0;
    }

    ConversationContext &context = conversation.context;
    size_t packetEnd = 0;
    size_t chunksUsed = 0;
    size_t callsWithoutReceive = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        // Stream offset just past this packet. The first chunk ending at or beyond it is the last
        // one needed, and adding 1 turns its index into a count: with ends 5, 30 and 100, a packet
        // ending at 30 needs 2 chunks.
        packetEnd += packets[i].size();
        // The fewest receives that bring the whole packet.
        const size_t chunksNeeded =
            static_cast<size_t>(std::lower_bound(chunkEnds.begin(), chunkEnds.end(), packetEnd) - chunkEnds.begin()) + 1;
        const size_t receivesBefore = host.CallCount(Service::ReceiveAdditionalData);

        uint32_t packetLength = 0;
        ASSERT_EQ(ReceiveEntireCTGPacket(&context, &packetLength), ResultOk) << "packet " << i;
        ASSERT_EQ(packetLength, packets[i].size()) << "packet " << i;
        ASSERT_GE(context.receivedLength, packetLength);
        ASSERT_TRUE(std::equal(packets[i].begin(), packets[i].end(), context.receiveBuffer)) << "packet " << i;
        const size_t receives = host.CallCount(Service::ReceiveAdditionalData) - receivesBefore;
        // Expects just the chunks not fetched for earlier packets. If the last chunk already held
        // this packet whole, the difference is 0 and no receive may happen; one receive too many
        // would also fail here.
        ASSERT_EQ(receives, std::max(chunksNeeded, chunksUsed) - chunksUsed) << "packet " << i;
        chunksUsed = std::max(chunksNeeded, chunksUsed);
        callsWithoutReceive += receives == 0 ? 1 : 0;

        // As the driver does after the region call.
        std::memmove(context.receiveBuffer, context.receiveBuffer + packetLength,
                     context.receivedLength - packetLength);
        // From here the count covers just the bytes of later packets, which the next call must
        // find at the front of the buffer.
        context.receivedLength -= packetLength;
    }
    // Each byte of the stream has been handed out as part of some packet.
    EXPECT_EQ(context.receivedLength, 0u);
    // The stream took each way of arriving often.
    EXPECT_GT(callsWithoutReceive, 10u);
    // Guards the test itself: if a change to the sizes or cuts made single-byte chunks rare, the
    // stream would no longer exercise split headers.
    EXPECT_GT(singleBytes, 300u);

    // Then the peer closes between requests.
    uint32_t packetLength = 0;
    // The script is used up and nothing is held, so this counts as a normal end and logs nothing.
    EXPECT_EQ(ReceiveEntireCTGPacket(&context, &packetLength), ResultClosed);
    EXPECT_THAT(host.Logs(), IsEmpty());
    // One conversion per packet. The closing call adds none, because no header arrived to be read.
    EXPECT_EQ(host.CallCount(Service::TranslateInteger), packets.size());
    EXPECT_EQ(host.FormatCount(), 0u);
    EXPECT_EQ(host.MallocCount(), 0u);
}

} // namespace
} // namespace scripted
