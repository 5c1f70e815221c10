// Receives on real loopback conversations: what arrives, how the buffer
// grows, and every way a receive ends.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/ostrin/region_services.h"
#include "tests/runtime/runtime_fixture.h"

namespace runtime_test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Copies exactly receivedLength bytes, so a comparison never takes in unused capacity, and the
// copy stays valid when a later receive moves the buffer.
Bytes Held(const ConversationContext *context)
{
    return Bytes(context->receiveBuffer, context->receiveBuffer + context->receivedLength);
}

// The field itself is a plain int32_t, so it is read through atomic_ref; code that stores to it
// while another thread may look has to do the same, as the async close test below does.
int32_t State(ConversationContext *context)
{
    return std::atomic_ref<int32_t>(context->state).load();
}

using ReceiveTest = RuntimeTest;

// A request under way that does not end within request_timeout of its first
// byte, while the receive time-out (per read) is far off: half a request and
// then silence, on either framing.
struct SlowRequestCase {
    // Becomes the last part of the test's name, so it has to be unique in the list and made of
    // letters, digits and underscores only.
    const char *name;
    uint32_t endpointId;
    Bytes sent;
    // Differs from the bytes sent because the framings keep different things. Listener 1 leaves
    // the four count bytes in the buffer, so 6 sent are 6 held; listener 2 takes the count out, so
    // a count of 10 and "abc" are 7 sent and 3 held, and half a count holds 0.
    uint32_t held; // what the receive holds when it ends
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct; without it a failure would print the parameter as raw bytes.
void PrintTo(const SlowRequestCase &slow, std::ostream *out)
{
    *out << slow.name;
}

// WithParamInterface adds only GetParam; TestWithParam would bring in a second ::testing::Test
// base beside the fixture's.
class SlowRequestTest : public RuntimeTest, public ::testing::WithParamInterface<SlowRequestCase> {};

TEST_P(SlowRequestTest, EndsAtRequestTimeoutWithALogLineAndTheCount)
{
    // One second against the 30 s set for a single read below. Both limits end a receive with
    // ResultTimedOut, so it is the counter and the log line that show which of them ended this
    // one.
    Configure([](ostrin::HostConfig &c) { c.requestTimeout = 1; });
    Connection connection = Connect(GetParam().endpointId);
    QxSetReceiveTimeout(connection.context, 30);
    // Checked as a difference, so the test does not depend on the counter starting at zero.
    const uint64_t before = runtime.RequestTimeouts();
    SendAll(connection.peer, GetParam().sent);
    int32_t result = ResultOk;
    // On listener 1 a receive may return ResultOk with the half header it got, so the call is
    // repeated until the one that waits in vain; on listener 2 nothing whole ever arrives to be
    // returned.
    while ((result = QxReceiveAdditionalData(connection.context, 0)) == ResultOk) {
    }
    EXPECT_EQ(result, ResultTimedOut);
    EXPECT_EQ(State(connection.context), StateTimedOut);
    EXPECT_EQ(connection.context->receivedLength, GetParam().held);
    EXPECT_EQ(runtime.RequestTimeouts(), before + 1);
    const std::string id = "[" + std::to_string(connection.context->conversationId) + "]";
    // The logged number counts everything that arrived, the count's own bytes included: for
    // iscHalfAMessage the line says 7 bytes although only 3 are held.
    EXPECT_THAT(LogLines(), Contains(AllOf(HasSubstr("ostrin: " + id + " conversation from 127.0.0.1:"),
                                           HasSubstr(": request_timeout: " + std::to_string(GetParam().sent.size()) +
                                                     " bytes of a request arrived in "),
                                           HasSubstr("more than the 1 s allowed"))));
}

INSTANTIATE_TEST_SUITE_P(
    Framings, SlowRequestTest,
    ::testing::Values(SlowRequestCase{"ctgHalfAHeader", 1, Bytes(6, 0x11), 6},
                      SlowRequestCase{"iscHalfACount", 2, Bytes{0x00, 0x00}, 0},
                      SlowRequestCase{"iscHalfAMessage", 2, Join({BigEndianCount(10), Text("abc")}), 3}),
    [](const auto &info) { return std::string(info.param.name); });

// A peer that keeps every read busy, one byte each time the receive comes
// back, is still ended at the request's deadline.
TEST_F(ReceiveTest, ATrickleThatKeepsEveryReadBusyStillEndsAtRequestTimeout)
{
    Configure([](ostrin::HostConfig &c) { c.requestTimeout = 1; });
    Connection connection = Connect();
    QxSetReceiveTimeout(connection.context, 30);
    // A header announcing a packet longer than the trickle ever sends.
    const Bytes header = Join({BigEndianCount(1024 * 1024), Bytes(8, 0x11)});
    // Guards the loop: if the deadline were not applied, each byte would bring another ResultOk
    // for ever. Past this bound the loop stops with ResultOk and the check below fails.
    const auto bound = std::chrono::steady_clock::now() + loopback::generous;
    int32_t result = ResultOk;
    // Sends the 12 header bytes one by one and then filler, with one receive for each byte. No
    // single read is silent for long, so the 30 s limit never comes into play and only the
    // deadline for the whole request can end this.
    for (size_t sent = 0; result == ResultOk && std::chrono::steady_clock::now() < bound; ++sent) {
        SendAll(connection.peer, Bytes{sent < header.size() ? header[sent] : uint8_t{0x11}});
        result = QxReceiveAdditionalData(connection.context, 0);
    }
    EXPECT_EQ(result, ResultTimedOut);
    EXPECT_THAT(LogLines(), Contains(HasSubstr(": request_timeout: ")));
}

// The deadline counts from each request's first byte: silence between
// requests is the receive time-out's, and the next request has the whole
// time again, also when it came with the end of the one before.
TEST_F(ReceiveTest, EachRequestHasRequestTimeoutFromItsOwnFirstByte)
{
    Configure([](ostrin::HostConfig &c) { c.requestTimeout = 1; });
    Connection connection = Connect();
    // Longer than request_timeout on purpose: the silence later in this test lasts 2 s, which
    // would overrun the 1 s deadline if that were wrongly running between requests.
    QxSetReceiveTimeout(connection.context, 2);
    // Sixteen bytes: a whole packet, whose count of 12 includes its own four bytes, and the four
    // count bytes of the next.
    SendAll(connection.peer, Join({BigEndianCount(12), Bytes(8, 0x11), BigEndianCount(12)}));
    ASSERT_EQ(QxInitialReceive(connection.context), ResultOk);
    // The connector takes the first packet and keeps the start of the next.
    std::memmove(connection.context->receiveBuffer, connection.context->receiveBuffer + 12, 4);
    // A length other than zero tells the next receive that a request is already begun, and that
    // new bytes go behind these four.
    connection.context->receivedLength = 4;
    // Completes the second packet: 4 held and 8 new make the 12 its count announces.
    SendAll(connection.peer, Bytes(8, 0x22));
    ASSERT_EQ(QxReceiveAdditionalData(connection.context, 0), ResultOk);
    ASSERT_EQ(connection.context->receivedLength, 12u);
    // Plays the connector having taken the packet whole; with nothing held, no request is under
    // way and no request deadline should run.
    connection.context->receivedLength = 0;
    // Between requests the silence outlasts request_timeout: the receive
    // time-out ends it, and no request_timeout is logged.
    EXPECT_EQ(QxReceiveAdditionalData(connection.context, 0), ResultTimedOut);
    EXPECT_THAT(LogLines(), Not(Contains(HasSubstr("request_timeout"))));
    // The time-out between requests has not ended the connection: a new packet is received with
    // nothing reset in between.
    SendAll(connection.peer, Join({BigEndianCount(12), Bytes(8, 0x33)}));
    EXPECT_EQ(QxReceiveAdditionalData(connection.context, 0), ResultOk);
}

TEST_F(ReceiveTest, TakesEverythingTheSocketHoldsInOneReceive)
{
    Connection connection = Connect();
    // Two packets of 12 and 20 bytes, 32 in all. Receives on this listener do not stop at a
    // packet's end, so splitting the buffer into packets is left to whoever reads it.
    const Bytes twoPackets = Join({BigEndianCount(12), Bytes(8, 0x11), BigEndianCount(20), Bytes(16, 0x22)});
    SendAll(connection.peer, twoPackets);
    // Loopback hands over one small send whole once it is readable.
    ASSERT_EQ(QxInitialReceive(connection.context), ResultOk);
    EXPECT_THAT(Held(connection.context), ElementsAreArray(twoPackets));
    EXPECT_EQ(State(connection.context), StateNew);
}

TEST_F(ReceiveTest, GrowsTheBufferAsBytesArriveAndKeepsWhatItHolds)
{
    Configure([](ostrin::HostConfig &c) { c.maxRequest = 1024 * 1024; });
    Connection connection = Connect();
    Bytes request(300 * 1000);
    // The pattern repeats only every 256 bytes, since 7 is odd (index 37 gives 259, stored as 3).
    // Bytes lost or shifted while the buffer grows therefore show up, unless the shift is a
    // multiple of 256.
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = static_cast<uint8_t>(i * 7);
    // Sent from its own thread because 300000 bytes may not fit in the socket buffers: the send
    // could then block until the receives below make room.
    std::thread peer([&] { SendAll(connection.peer, request); });
    const uint8_t *first = connection.context->receiveBuffer;
    while (connection.context->receivedLength < request.size())
        ASSERT_EQ(QxReceiveAdditionalData(connection.context, 0), ResultOk);
    peer.join();
    EXPECT_THAT(Held(connection.context), ElementsAreArray(request));
    // Growth replaces the buffer, so a pointer into it must not be kept across a receive; it has
    // to be fetched from the context again.
    EXPECT_NE(connection.context->receiveBuffer, first) << "the buffer grew in place of moving";
    EXPECT_LE(connection.conversation->receiveCapacity, 1024u * 1024u);
}

TEST_F(ReceiveTest, ARequestBeyondMaxRequestEndsTheReceiveWithBadDataAndALogLine)
{
    Configure([](ostrin::HostConfig &c) { c.maxRequest = 65536; });
    Connection connection = Connect();
    // A packet of max_request bytes, and more behind it.
    std::thread peer([&] { SendAll(connection.peer, Join({BigEndianCount(65536), Bytes(70000 - 4, 0x41)})); });
    int32_t result = ResultOk;
    // Goes on through the receives that still fit; the one that finds the buffer full at the limit
    // with more to come ends the loop.
    while ((result = QxReceiveAdditionalData(connection.context, 0)) == ResultOk) {
    }
    EXPECT_EQ(result, ResultBadData);
    // 70000 bytes are sent, and what is held stops at exactly 65536. The bytes up to the limit are
    // kept, and the 4464 behind them are what makes the request too long.
    EXPECT_EQ(connection.context->receivedLength, 65536u);
    EXPECT_EQ(connection.conversation->receiveCapacity, 65536u);
    const std::string id = "[" + std::to_string(connection.context->conversationId) + "]";
    EXPECT_THAT(LogLines(), Contains(AllOf(HasSubstr("ostrin: " + id), HasSubstr("listener CTG1"),
                                           HasSubstr("the request goes on beyond the 65536 bytes"),
                                           HasSubstr("max_request allows (65536 bytes)"))));
    shutdown(connection.peer, SHUT_RDWR); // the peer's sender gives up
    peer.join();
}

TEST_F(ReceiveTest, ABufferGrownBeforeAReloadLoweredMaxRequestHoldsNoMoreThanTheNewLimit)
{
    Configure([](ostrin::HostConfig &c) { c.maxRequest = 1024 * 1024; });
    Connection connection = Connect();
    std::thread first([&] { SendAll(connection.peer, Join({BigEndianCount(300 * 1000), Bytes(300 * 1000 - 4, 0x41)})); });
    while (connection.context->receivedLength < 300 * 1000)
        ASSERT_EQ(QxReceiveAdditionalData(connection.context, 0), ResultOk);
    first.join();
    // Makes sure the case is really met: if the buffer had not outgrown the coming limit, the rest
    // would pass without testing anything.
    ASSERT_GT(connection.conversation->receiveCapacity, 65536u);
    connection.context->receivedLength = 0; // the request was answered

    // The limit is lowered while the conversation is open and its buffer already larger, so the
    // receive has to go by the current max_request and not by the capacity it finds.
    ostrin::HostConfig lowered = config;
    lowered.maxRequest = 65536;
    ASSERT_EQ(runtime.Reconfigure(lowered), "");
    std::thread peer([&] {
        SendAll(connection.peer, Join({BigEndianCount(65536), Bytes(70000 - 4, 0x42)}));
        // Ends the stream behind the data, so that a receive which ignored the new limit would
        // meet the close and return another result instead of waiting for more.
        shutdown(connection.peer, SHUT_WR);
    });
    int32_t result = ResultOk;
    while ((result = QxReceiveAdditionalData(connection.context, 0)) == ResultOk) {
    }
    peer.join();
    EXPECT_EQ(result, ResultBadData);
    EXPECT_EQ(connection.context->receivedLength, 65536u);
    EXPECT_THAT(LogLines(), Contains(HasSubstr("max_request allows (65536 bytes)")));
}

TEST_F(ReceiveTest, ASilentPeerTimesTheReceiveOutWithTheHostsOwnCode)
{
    Connection connection = Connect();
    // Nothing is ever sent, so no request begins, and this limit of one second on the read is what
    // ends the receive.
    QxSetReceiveTimeout(connection.context, 1);
    EXPECT_EQ(QxInitialReceive(connection.context), ResultTimedOut);
    EXPECT_EQ(State(connection.context), StateTimedOut);
    EXPECT_EQ(connection.context->receivedLength, 0u);
}

TEST_F(ReceiveTest, ThePeerClosingEndsTheReceiveWithClosedAndStateClosing)
{
    Connection connection = Connect();
    SendAll(connection.peer, Text("tail"));
    // Closes only the sending direction: the four bytes are delivered first and the end of the
    // stream is met by the receive after them.
    shutdown(connection.peer, SHUT_WR);
    ASSERT_EQ(QxInitialReceive(connection.context), ResultOk);
    EXPECT_EQ(QxReceiveAdditionalData(connection.context, 0), ResultClosed);
    EXPECT_EQ(State(connection.context), StateClosing);
    // The close leaves the bytes received earlier in the buffer, where the caller can still read
    // them.
    EXPECT_THAT(Held(connection.context), ElementsAreArray(Text("tail")));
}

TEST_F(ReceiveTest, AResetSetsCommsErrorAndItsText)
{
    Connection connection = Connect();
    SendAll(connection.peer, Text("heard"));
    // This receive has to succeed before the reset: a reset with nothing received yet is reported
    // as a plain close, as the next test shows.
    ASSERT_EQ(QxInitialReceive(connection.context), ResultOk);
    // Lingering switched on with a time of zero makes close() send a reset in place of the orderly
    // end of stream.
    const linger abort{1, 0};
    setsockopt(connection.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(connection.peer);
    // The number may be given to another descriptor once closed, so it is not left here where it
    // could be closed a second time.
    connection.peer = -1;
    EXPECT_EQ(QxReceiveAdditionalData(connection.context, 0), ResultCommsError);
    EXPECT_EQ(connection.context->commsError, ECONNRESET);
    char text[80];
    ASSERT_EQ(QxXnlErrorText(0, connection.context, text, sizeof text), ResultOk);
    EXPECT_STREQ(text, "Connection reset by peer");
}

// A peer that resets its connection before it has sent a byte was gone
// before it was served: the receive ends as at a close, and the endpoint
// counts it.
TEST_F(ReceiveTest, AResetBeforeTheFirstByteEndsAsAClosedConversationAndIsCounted)
{
    Connection connection = Connect();
    // Read before the reset, so the test can check that this one conversation adds exactly one.
    const uint64_t gone = connection.conversation->endpoint->goneBeforeServed.load();
    const linger abort{1, 0};
    setsockopt(connection.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(connection.peer);
    connection.peer = -1;
    EXPECT_EQ(QxInitialReceive(connection.context), ResultClosed);
    EXPECT_EQ(connection.context->commsError, 0);
    EXPECT_EQ(connection.conversation->endpoint->goneBeforeServed.load(), gone + 1);
}

// Each way another thread ends a waiting receive, sent once the receive is
// under way on its own thread (or, when it is not yet, taken by it at once).
struct WakeCase {
    const char *name;
    // A plain function pointer: the lambdas in the list convert to it because they capture nothing
    // and return int32_t.
    int32_t (*wake)(ConversationContext *);
    int32_t result;
    // The flags right after the wake; only an async close leaves its bit set here, which lets the
    // caller see why the wait ended.
    uint8_t asyncFlags;
    int32_t nextResult; // of the receive after it, with bytes waiting
};

void PrintTo(const WakeCase &wake, std::ostream *out)
{
    *out << wake.name;
}

class WakeTest : public RuntimeTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WakeTest, EndsAWaitingReceiveThatHasNoTimeOut)
{
    Connection connection = Connect();
    // Zero means no time-out, so nothing but the wake can end this receive; a lost wake would
    // leave the join below hanging.
    QxSetReceiveTimeout(connection.context, 0);
    std::atomic<int32_t> result{-1};
    std::thread receiver([&] { result = QxInitialReceive(connection.context); });
    ASSERT_EQ(GetParam().wake(connection.context), ResultOk);
    receiver.join();
    EXPECT_EQ(result.load(), GetParam().result);
    EXPECT_EQ(connection.context->asyncFlags, GetParam().asyncFlags);
    EXPECT_EQ(State(connection.context), StateNew);

    // A signal and an async close are taken once, and the async close bit
    // goes when the next receive begins; the host's shutdown stays.
    SendAll(connection.peer, Text("next"));
    // Bytes are waiting this time, so a wake that was used up gives ResultOk. After a shutdown the
    // receive is still refused, although there is data to read.
    EXPECT_EQ(QxInitialReceive(connection.context), GetParam().nextResult);
    EXPECT_EQ(connection.context->asyncFlags, 0);
}

INSTANTIATE_TEST_SUITE_P(Wakes, WakeTest,
                         ::testing::Values(WakeCase{"signal",
                                                    [](ConversationContext *c) { return QxSignalContext(c, 1); },
                                                    ResultWaitEnded, 0, ResultOk},
                                           WakeCase{"asyncClose", QxRequestAsyncClose, ResultInterrupted,
                                                    QX_ASYNC_CLOSE_REQUESTED, ResultOk},
                                           WakeCase{"shutdown",
                                                    [](ConversationContext *) {
                                                        // Acts on the whole runtime and not on one
                                                        // conversation, so the context goes unused; the
                                                        // fixed ResultOk satisfies the check that the wake
                                                        // was accepted.
                                                        ostrin::Runtime::Instance().BeginShutdown();
                                                        return int32_t{ResultOk};
                                                    },
                                                    ResultWaitEnded, 0, ResultWaitEnded}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, ServicesOfTheRegionRefuseAConversationThatHasEnded)
{
    Connection connection = Connect();
    // Kept from before the release, so that both services are handed the context of a conversation
    // that is over and have to answer ResultNotFound.
    ConversationContext *context = connection.context;
    Release(connection);
    EXPECT_EQ(QxSignalContext(context, 1), ResultNotFound);
    EXPECT_EQ(QxRequestAsyncClose(context), ResultNotFound);
}

using P2PReceiveTest = RuntimeTest;

TEST_F(P2PReceiveTest, DeliversOneWholeMessageAtATimeWithoutItsCount)
{
    Connection connection = Connect(2);
    // Here a count leaves out its own four bytes: "hello" is announced as 5. The last count
    // arrives without its body, which the other thread sends separately, so the third receive has
    // to put a message together from two sends.
    SendAll(connection.peer, Join({BigEndianCount(5), Text("hello"), BigEndianCount(0), BigEndianCount(3)}));
    std::thread peer([&] { SendAll(connection.peer, Text("abc")); });
    ASSERT_EQ(QxInitialReceive(connection.context), ResultOk);
    EXPECT_THAT(Held(connection.context), ElementsAreArray(Text("hello")));
    // The caller empties the buffer between messages. After the empty message the length is zero
    // already, so nothing is reset there.
    connection.context->receivedLength = 0;
    ASSERT_EQ(QxInitialReceive(connection.context), ResultOk);
    EXPECT_EQ(connection.context->receivedLength, 0u) << "an empty message";
    ASSERT_EQ(QxInitialReceive(connection.context), ResultOk);
    EXPECT_THAT(Held(connection.context), ElementsAreArray(Text("abc")));
    peer.join();
}

// Where in the stream of messages an ISC peer closes: between messages the
// conversation closes; inside a count or a message its connection is lost.
struct PeerCloseCase {
    const char *name;
    Bytes sent;         // before the peer closes
    int wholeMessages;  // received before the close is met
    int32_t result;
    // A null pointer asks for the opposite check: that no "connection lost" line was logged.
    const char *logged; // after "the peer closed it", or none
};

void PrintTo(const PeerCloseCase &close, std::ostream *out)
{
    *out << close.name;
}

class PeerCloseTest : public RuntimeTest, public ::testing::WithParamInterface<PeerCloseCase> {};

TEST_P(PeerCloseTest, OnlyACloseBetweenMessagesIsClean)
{
    Connection connection = Connect(2);
    SendAll(connection.peer, GetParam().sent);
    shutdown(connection.peer, SHUT_WR);
    for (int i = 0; i < GetParam().wholeMessages; ++i) {
        ASSERT_EQ(QxInitialReceive(connection.context), ResultOk);
        connection.context->receivedLength = 0;
    }
    EXPECT_EQ(QxInitialReceive(connection.context), GetParam().result);
    // The state is the same for a clean close and a lost connection; only the result and the log
    // line tell them apart.
    EXPECT_EQ(State(connection.context), StateClosing);
    const std::string id = "[" + std::to_string(connection.context->conversationId) + "]";
    if (GetParam().logged != nullptr)
        EXPECT_THAT(LogLines(), Contains(AllOf(HasSubstr("ostrin: " + id + " conversation from 127.0.0.1:"),
                                               HasSubstr("for listener ISC1: connection lost: the peer closed it " +
                                                         std::string(GetParam().logged)))));
    else
        EXPECT_THAT(LogLines(), Not(Contains(HasSubstr("connection lost"))));
}

// The logged figures count within the part that was cut: 2 of the 4 count bytes, or 3 of 10 body
// bytes, where the count's own four are left out.
INSTANTIATE_TEST_SUITE_P(
    Closes, PeerCloseTest,
    ::testing::Values(PeerCloseCase{"beforeAnyMessage", {}, 0, ResultClosed, nullptr},
                      PeerCloseCase{"betweenMessages", Join({BigEndianCount(5), Text("whole")}), 1, ResultClosed,
                                    nullptr},
                      PeerCloseCase{"insideTheCount", Join({BigEndianCount(1), Text("a"), Bytes{0x00, 0x00}}), 1,
                                    ResultConnectionLost, "after 2 of the 4 bytes of a message's count"},
                      PeerCloseCase{"insideTheMessage", Join({BigEndianCount(10), Text("abc")}), 0,
                                    ResultConnectionLost, "after 3 of the 10 bytes of a message"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(P2PReceiveTest, ACountBeyondMaxRequestIsRefusedBeforeAnyByteOfTheBody)
{
    Configure([](ostrin::HostConfig &c) { c.maxRequest = 4096; });
    Connection connection = Connect(2);
    // One byte over the limit, with only 16 bytes of the body sent. The refusal must come from the
    // count alone, since waiting for the body would end in a different result.
    SendAll(connection.peer, Join({BigEndianCount(4097), Bytes(16, 0x42)}));
    EXPECT_EQ(QxInitialReceive(connection.context), ResultBadData);
    EXPECT_EQ(connection.context->receivedLength, 0u);
    EXPECT_LE(connection.conversation->receiveCapacity, 4096u);
    EXPECT_THAT(LogLines(), Contains(AllOf(HasSubstr("a P2P request of 4097 bytes"),
                                           HasSubstr("max_request allows (4096 bytes)"))));
}

TEST_F(P2PReceiveTest, AnAsyncCloseDropsTheRestOfTheMessageItCutShort)
{
    Connection connection = Connect(2);
    QxSetReceiveTimeout(connection.context, 1);
    SendAll(connection.peer, Join({BigEndianCount(10), Text("abcd")}));
    // The count is used up and 4 of the 10 body bytes are held, so 6 are still to come on the
    // connection.
    EXPECT_EQ(QxInitialReceive(connection.context), ResultTimedOut);
    EXPECT_EQ(connection.context->receivedLength, 4u);

    // The region drops the request; the connector drops what was held.
    std::atomic_ref<int32_t>(connection.context->state).store(StateOpen);
    ASSERT_EQ(QxRequestAsyncClose(connection.context), ResultOk);
    EXPECT_EQ(QxInitialReceive(connection.context), ResultInterrupted);
    // Emptying the buffer does not move the stream on: the runtime itself has to remember the 6
    // bytes still owed to the dropped message.
    connection.context->receivedLength = 0;

    // The first six bytes finish the dropped message and must be thrown away before the next count
    // is read. Otherwise "efgh" would be taken as a count, 0x65666768 or 1701209960 bytes, and
    // every later message would be misread.
    SendAll(connection.peer, Join({Text("efghij"), BigEndianCount(3), Text("xyz")}));
    ASSERT_EQ(QxInitialReceive(connection.context), ResultOk);
    EXPECT_THAT(Held(connection.context), ElementsAreArray(Text("xyz")));
}

} // namespace
} // namespace runtime_test
