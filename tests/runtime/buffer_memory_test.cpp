// What a conversation's buffers hold: back to their initial size once a large
// request has been answered, a CTG length word beyond max_request refused at
// its header, and max_memory over all conversations' buffers together.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/runtime/runtime_fixture.h"

namespace runtime_test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr uint32_t initial = ostrin::initialBufferSize;

// The result covers what has been received, not the buffer's capacity.
Bytes Held(const ConversationContext *context)
{
    return Bytes(context->receiveBuffer, context->receiveBuffer + context->receivedLength);
}

// A request of size bytes as the endpoint's peer sends it: a CTG packet whose
// header announces size, or a P2P message of size bytes behind its count.
Bytes Request(bool isc, uint32_t size, uint8_t fill)
{
    // The four-byte count is part of a CTG packet's size but comes on top of a P2P message's. A
    // size of 40 therefore puts 40 bytes on the wire for CTG and 44 for ISC.
    return Join({BigEndianCount(size), Bytes(isc ? size : size - 4, fill)});
}

// Receives until a whole request of size bytes is held.
int32_t ReceiveWhole(ConversationContext *context, uint32_t size)
{
    // The first result other than ResultOk ends the loop and is returned. More than size bytes may
    // be held afterwards, and nothing is received if enough is there already.
    int32_t result = ResultOk;
    while (result == ResultOk && context->receivedLength < size)
        result = QxReceiveAdditionalData(context, 0);
    return result;
}

class ShrinkTest : public RuntimeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShrinkTest, BothBuffersAreBackAtTheirInitialSizeOnceALargeRequestIsAnswered)
{
    const bool isc = GetParam();
    // The limit is raised so that the request of 300000 bytes is accepted.
    Configure([](ostrin::HostConfig &c) { c.maxRequest = 1024 * 1024; });
    Connection connection = Connect(isc ? 2 : 1);
    ConversationContext *context = connection.context;
    const uint32_t size = 300 * 1000;
    // The peer sends from its own thread because a request this large may not fit in the socket's
    // buffers; sending it here could block before anything is received.
    std::thread peer([&] { SendAll(connection.peer, Request(isc, size, 0x41)); });
    ASSERT_EQ(ReceiveWhole(context, size), ResultOk);
    peer.join();
    const Bytes reply(200 * 1000, 0x5A);
    ASSERT_EQ(QxAppendToSendBuffer(context, reply.data(), static_cast<uint32_t>(reply.size())), ResultOk);
    // The peer has to read while the response is sent, for the same reason. An ISC reply has four
    // bytes of count in front, a CTG reply goes out exactly as it was appended.
    std::thread reader([&] { ReceiveExactly(connection.peer, reply.size() + (isc ? 4 : 0)); });
    ASSERT_EQ(QxSendResponse(context), ResultOk);
    reader.join();
    // Both buffers must really have grown, or the checks for the initial size further down would
    // pass without proving anything.
    ASSERT_GT(connection.conversation->receiveCapacity, initial);
    ASSERT_GT(connection.conversation->sendCapacity, initial);
    EXPECT_GT(runtime.BufferMemory(), 0u);

    // The connector is done with the request and the reply.
    context->receivedLength = 0;
    // With both lengths at zero nothing in the buffers is needed any longer. The capacities are
    // looked at only after the next request has been received.
    context->sendLength = 0;
    const Bytes next = Request(isc, 40, 0x42);
    SendAll(connection.peer, next);
    ASSERT_EQ(ReceiveWhole(context, 40), ResultOk);
    EXPECT_EQ(connection.conversation->receiveCapacity, initial);
    EXPECT_EQ(connection.conversation->sendCapacity, initial);
    // Zero with both buffers at their initial size shows that the counter covers only what goes
    // beyond it.
    EXPECT_EQ(runtime.BufferMemory(), 0u);
    // ISC holds the message without its count, while CTG keeps the packet whole, header included.
    // An exact match also rules out leftovers of the large request.
    EXPECT_THAT(Held(context), ElementsAreArray(isc ? Bytes(next.begin() + 4, next.end()) : next));
}

INSTANTIATE_TEST_SUITE_P(CtgAndIsc, ShrinkTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "ISC" : "CTG"; });

// A CTG packet whose header announces more than max_request: refused when
// its 12 bytes are held, however they came, before any more is read.
struct AnnouncedCase {
    const char *name;
    Bytes first;    // sent and received before, empty: no receive
    uint32_t taken; // of what first held, the packet the connector takes
    Bytes rest;     // sent, then the peer says no more
};

void PrintTo(const AnnouncedCase &announced, std::ostream *out)
{
    *out << announced.name;
}

// The range is half-open: the byte at from is included, the one at to is not.
Bytes Cut(const Bytes &bytes, size_t from, size_t to)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// It announces 65537 bytes, one more than the limit set below, but only 112 exist: a 12-byte
// header and 100 bytes of body. A receiver that waited for the rest would not get it.
const Bytes oversized = Join({BigEndianCount(65537), Bytes(8, 0x11), Bytes(100, 0x41)});

class AnnouncedLengthTest : public RuntimeTest, public ::testing::WithParamInterface<AnnouncedCase> {};

TEST_P(AnnouncedLengthTest, BeyondMaxRequestIsRefusedAtTheHeader)
{
    const AnnouncedCase &announced = GetParam();
    Configure([](ostrin::HostConfig &c) { c.maxRequest = 65536; });
    Connection connection = Connect();
    ConversationContext *context = connection.context;
    if (!announced.first.empty()) {
        SendAll(connection.peer, announced.first);
        // This receive has to succeed: five bytes are too few to judge the header, and in the case
        // behind a packet the buffer still begins with a valid one.
        ASSERT_EQ(ReceiveWhole(context, static_cast<uint32_t>(announced.first.size())), ResultOk);
        const uint32_t surplus = context->receivedLength - announced.taken;
        // This does what a connector does after taking a packet, moving the rest to the front. Of
        // 20 + 112 = 132 bytes with 20 taken, 112 remain. Source and target can overlap, hence
        // memmove.
        std::memmove(context->receiveBuffer, context->receiveBuffer + announced.taken, surplus);
        context->receivedLength = surplus;
    }
    SendAll(connection.peer, announced.rest);
    // If the region of code under test read on instead of refusing, it would meet the end of the
    // stream and not wait for ever.
    shutdown(connection.peer, SHUT_WR);
    EXPECT_EQ(QxReceiveAdditionalData(context, 0), ResultBadData);
    // The refusal has to come before the buffer is enlarged for the announced length.
    EXPECT_EQ(connection.conversation->receiveCapacity, initial);
    EXPECT_LE(context->receivedLength, oversized.size());
    const std::string id = "[" + std::to_string(context->conversationId) + "]";
    EXPECT_THAT(LogLines(), Contains(AllOf(HasSubstr("ostrin: " + id), HasSubstr("listener CTG1"),
                                           HasSubstr("a CTG packet announces 65537 bytes, more than max_request "
                                                     "allows (65536 bytes)"))));
}

// The split after five bytes falls inside the 12-byte header. In the last case rest is empty, so
// the refusal has to come from bytes that are already held.
INSTANTIATE_TEST_SUITE_P(
    Headers, AnnouncedLengthTest,
    ::testing::Values(AnnouncedCase{"whole", {}, 0, oversized},
                      AnnouncedCase{"split", Cut(oversized, 0, 5), 0, Cut(oversized, 5, oversized.size())},
                      AnnouncedCase{"behind a packet", Join({Request(false, 20, 0x22), oversized}), 20, {}}),
    [](const auto &info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "behind a
        // packet" becomes "behind_a_packet".
        std::string name = info.param.name;
        for (char &c : name)
            c = c == ' ' ? '_' : c;
        return name;
    });

using MaxMemoryTest = RuntimeTest;

TEST_F(MaxMemoryTest, ARequestOrReplyThatWouldPassItIsRefusedLoggedAndCounted)
{
    // Each transfer of 600000 bytes is below max_request, and one fits into the 1048576 bytes of
    // max_memory, but two need 1200000. Only the memory limit can refuse them.
    Configure([](ostrin::HostConfig &c) {
        c.maxRequest = 1024 * 1024;
        c.maxMemory = 1024 * 1024;
    });
    // The test compares with the count at its start, so earlier refusals don't matter.
    const uint64_t refusedBefore = runtime.RequestsOverMemory();
    const uint32_t size = 600 * 1000;
    Connection first = Connect(2);
    std::thread firstPeer([&] { SendAll(first.peer, Request(true, size, 0x41)); });
    ASSERT_EQ(QxInitialReceive(first.context), ResultOk);
    firstPeer.join();
    ASSERT_EQ(first.context->receivedLength, size);

    Connection second = Connect(2);
    std::thread secondPeer([&] { SendAll(second.peer, Request(true, size, 0x42)); });
    EXPECT_EQ(QxInitialReceive(second.context), ResultBadData);
    // The refused request is not read to its end, so the sending thread may be blocked; without
    // this the join could wait for ever.
    shutdown(second.peer, SHUT_RDWR); // the peer's sender gives up
    secondPeer.join();
    EXPECT_LE(runtime.BufferMemory(), runtime.MaxMemory());

    const Bytes reply(size, 0x5A);
    // The first conversation still holds its request, so its own reply goes past the limit. A
    // reply is refused with ResultNoMemory, a request with ResultBadData.
    EXPECT_EQ(QxAppendToSendBuffer(first.context, reply.data(), size), ResultNoMemory);
    EXPECT_EQ(runtime.RequestsOverMemory(), refusedBefore + 2);
    // Each message has to carry the id of the conversation it concerns. The number of bytes held
    // stands between the last two substrings and is left open.
    for (const auto &[connection, what] : {std::pair{&second, "a request of"}, std::pair{&first, "a reply of"}})
        EXPECT_THAT(LogLines(),
                    Contains(AllOf(HasSubstr("ostrin: [" + std::to_string(connection->context->conversationId) + "]"),
                                   HasSubstr(std::string(what) + " 600000 bytes would take the conversations' "
                                                                 "buffers past max_memory ("),
                                   HasSubstr(" of 1048576 bytes held)"))));
}

TEST_F(MaxMemoryTest, ByDefaultIsAQuarterOfTheMachineAndNeverBelowTwiceMaxRequest)
{
    EXPECT_EQ(runtime.MaxMemory(), ostrin::DefaultMaxMemory(config.maxRequest));
    const uint64_t machine =
        static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
    // Twice 4096 is far below a quarter of the machine's memory, so the quarter decides.
    EXPECT_EQ(ostrin::DefaultMaxMemory(4096), machine / 4);
    // Here twice max_request is close to 8 GiB and may exceed the quarter, so only the lower bound
    // is checked. The 64-bit operand keeps the product from wrapping.
    EXPECT_GE(ostrin::DefaultMaxMemory(UINT32_MAX), 2 * uint64_t{UINT32_MAX});
}

} // namespace
} // namespace runtime_test
