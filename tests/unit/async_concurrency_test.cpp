// Output to one client stays whole while the region pushes output on its own
// threads and the conversation's driver sends its replies.
//
// Several conversations run at once, each with its driver (request 0 on a
// thread of its own) and a region thread. Every round of a conversation makes
// the two meet at the send mutex: either the region opens its output first and
// holds it until the driver is seen waiting, or the driver opens its reply
// (a REPLY_MORE run) first and holds it until the region thread is seen
// waiting. So the order of everything handed to the transport is known, and
// any output that is not kept whole shows up as a send out of its place.
#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

#include "conversation/async_action.h"
#include "conversation/conversation_records.h"
#include "records/connector_data.h"
#include "tests/support/connector_test.h"

namespace scripted {
namespace {

constexpr auto bound = std::chrono::seconds(30);
constexpr int conversations = 4;
constexpr int rounds = 40;

constexpr uint8_t fromDriver = 'D';
constexpr uint8_t fromRegion = 'A';

class Event {
public:
    void Set()
    {
        std::lock_guard guard(lock_);
        set_ = true;
        changed_.notify_all();
    }

    bool Wait()
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, bound, [&] { return set_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

// One round of a conversation: who opens its output first, and how many
// parts each side's output has.
struct Round {
    bool regionFirst;
    int driverParts;
    int regionParts;
};

Round RoundOf(int round)
{
    static constexpr Round pattern[] = {{false, 3, 1}, {true, 1, 3}, {false, 2, 2}, {true, 3, 2}};
    return pattern[round % 4];
}

// A part names its output and its place in it; its length varies so that a
// torn or merged send cannot pass for a whole one.
Bytes Part(uint8_t source, int conversation, int round, int part, int parts)
{
    Bytes bytes{source, static_cast<uint8_t>(conversation), static_cast<uint8_t>(round), static_cast<uint8_t>(part),
                static_cast<uint8_t>(parts)};
    const size_t filler = static_cast<size_t>(3 + (round * 7 + part * 5 + conversation) % 29);
    bytes.insert(bytes.end(), filler, static_cast<uint8_t>(0xC0 + part));
    return bytes;
}

std::string Describe(const Bytes &send)
{
    if (send.size() < 5)
        return "a send of " + std::to_string(send.size()) + " bytes";
    std::ostringstream text;
    text << (send[0] == fromDriver ? "driver" : "region") << " round " << int(send[2]) << " part " << int(send[3]) + 1
         << "/" << int(send[4]) << " (" << send.size() << " bytes)";
    return text.str();
}

// A CTG request of 16 bytes whose body carries the round.
Bytes Request(int round)
{
    Bytes packet(16, static_cast<uint8_t>(round));
    packet[0] = packet[1] = packet[2] = 0;
    packet[3] = 16;
    return packet;
}

class ConcurrentOutput : public ConnectorTest {
protected:
    struct Lane {
        int number;
        Conversation *conversation;
        ConnectorData *data;
        std::vector<Event> opened = std::vector<Event>(rounds); // the round's first output holds the mutex
        std::vector<Bytes> expected;
        int32_t driverResult = -1;
        std::atomic<bool> unguarded{false};
    };

    void SetUp() override
    {
        ConnectorTest::SetUp();
        host.AddEndpoint(1, EndpointTypeCTG);
        StartGateway();
        for (int c = 0; c < conversations; ++c) {
            auto lane = std::make_unique<Lane>();
            lane->number = c;
            lane->conversation = &host.NewConversation({.conversationId = static_cast<uint32_t>(100 + c)});
            // The region learns of a conversation only once it runs; its
            // record exists before either side starts.
            ASSERT_EQ(CreateORVData(&lane->conversation->context), ResultOk);
            lane->data = lane->conversation->context.connectorData;
            Script(*lane);
            lanes.push_back(std::move(lane));
        }
    }

    // Once a conversation has shown that one side does not wait, its later
    // rounds would only wait out the bound again.
    void ExpectWaiter(Lane &lane, const char *who, int round)
    {
        if (lane.unguarded.load() || host.AwaitMutexWaiter(lane.data->sendMutex, bound))
            return;
        lane.unguarded.store(true);
        ADD_FAILURE() << "conversation " << lane.number << " round " << round << ": the " << who
                      << " never had to wait for the send mutex";
    }

    // What the peer sends, what the region replies to the driver, and the
    // order in which the transport must see the outputs.
    void Script(Lane &lane)
    {
        ConversationContext *context = &lane.conversation->context;
        for (int r = 0; r < rounds; ++r) {
            const Round round = RoundOf(r);
            Outcome arrival{.bytes = Request(r)};
            if (round.regionFirst)
                arrival.effect = [&lane, r](ConversationContext &) {
                    if (!lane.opened[r].Wait())
                        ADD_FAILURE() << "conversation " << lane.number << " round " << r
                                      << ": the region's output never began";
                };
            lane.conversation->Next(Service::ReceiveAdditionalData, std::move(arrival));

            std::vector<Bytes> driverOutput, regionOutput;
            for (int p = 0; p < round.driverParts; ++p)
                driverOutput.push_back(Part(fromDriver, lane.number, r, p, round.driverParts));
            for (int p = 0; p < round.regionParts; ++p)
                regionOutput.push_back(Part(fromRegion, lane.number, r, p, round.regionParts));

            for (int p = 0; p < round.driverParts; ++p) {
                RegionStep step{.reply = p + 1 < round.driverParts ? REPLY_MORE : REPLY_OPEN,
                                .output = driverOutput[p]};
                // The first CONTINUE comes while the driver holds the mutex
                // with its first part sent.
                if (!round.regionFirst && p == 1)
                    step.effect = [this, &lane, r](RegionCallBlock &) {
                        lane.opened[r].Set();
                        ExpectWaiter(lane, "region", r);
                    };
                region.Next(context, std::move(step));
            }

            const std::vector<Bytes> &first = round.regionFirst ? regionOutput : driverOutput;
            const std::vector<Bytes> &second = round.regionFirst ? driverOutput : regionOutput;
            lane.expected.insert(lane.expected.end(), first.begin(), first.end());
            lane.expected.insert(lane.expected.end(), second.begin(), second.end());
        }
    }

    int32_t Push(Lane &lane, const Bytes &part, int32_t mode)
    {
        AsyncActionRequest request{};
        request.context = &lane.conversation->context;
        request.action = AsyncActionSend;
        request.mode = mode;
        request.data = part.data();
        request.dataLength = static_cast<uint32_t>(part.size());
        return AsyncAction(&request);
    }

    // The region's side of a conversation: one output per round.
    void RegionThread(Lane &lane)
    {
        for (int r = 0; r < rounds; ++r) {
            const Round round = RoundOf(r);
            if (!round.regionFirst && !lane.opened[r].Wait())
                ADD_FAILURE() << "conversation " << lane.number << " round " << r << ": the driver's reply never began";
            for (int p = 0; p < round.regionParts; ++p) {
                const bool last = p + 1 == round.regionParts;
                EXPECT_EQ(Push(lane, Part(fromRegion, lane.number, r, p, round.regionParts), last ? 0 : 1), 0)
                    << "conversation " << lane.number << " round " << r << " part " << p;
                if (round.regionFirst && p == 0) {
                    lane.opened[r].Set();
                    ExpectWaiter(lane, "driver", r);
                }
            }
        }
    }

    std::vector<std::unique_ptr<Lane>> lanes;
};

TEST_F(ConcurrentOutput, EveryOutputReachesTheClientWholeAndInItsPlace)
{
    std::vector<std::thread> threads;
    for (auto &lane : lanes) {
        Lane *own = lane.get();
        threads.emplace_back(
            [own] { own->driverResult = ConnectorMain(RequestRunConversation, &own->conversation->context); });
        threads.emplace_back([this, own] { RegionThread(*own); });
    }
    for (std::thread &thread : threads)
        thread.join();

    for (auto &lane : lanes) {
        SCOPED_TRACE("conversation " + std::to_string(lane->number));
        EXPECT_EQ(lane->driverResult, ResultOk);
        const std::vector<Bytes> sends = lane->conversation->Sends();
        const size_t common = std::min(sends.size(), lane->expected.size());
        for (size_t i = 0; i < common; ++i) {
            if (sends[i] != lane->expected[i]) {
                ADD_FAILURE() << "send " << i << " is " << Describe(sends[i]) << " where "
                              << Describe(lane->expected[i]) << " belongs";
                break;
            }
        }
        EXPECT_EQ(sends.size(), lane->expected.size());
        EXPECT_TRUE(host.MutexFree(lane->data->sendMutex));
        // One acquisition per driver reply and one per region output, however
        // many parts each had.
        EXPECT_EQ(host.MutexAcquisitions(lane->data->sendMutex), 2u * rounds);
        EXPECT_EQ(ConnectorMain(RequestEndConversation, &lane->conversation->context), ResultOk);
    }
    EXPECT_THAT(host.Logs(), ::testing::IsEmpty());
}

} // namespace
} // namespace scripted
