// PUSH: the reply acknowledges while a region thread sends the data through
// AsyncAction as a three-part output, and the push never outlives its task.
#include "tests/region/region_test.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>

#include "platform/region/push.h"
#include "platform/region/tasks.h"

namespace regiontest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Spins, with a generous bound, until the condition holds.
bool Until(const std::function<bool()> &condition)
{
    // The bound turns a condition that can't come true into a failed test instead of a hang. The
    // deadline is looked at only after the condition was found false, so a condition that already
    // holds succeeds however late it is tested.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// An ISC push carries the bare data, while a CTG push is a complete packet whose body wraps the
// data. A mismatch in the header is recorded as a failure, but the data is still returned for the
// caller to compare.
std::string PushedData(const Pushed &pushed, bool isc)
{
    if (isc)
        return Text(pushed.bytes);
    const CtgReply packet = ReadCtgReply(pushed.bytes);
    // The length word counts the whole packet, header included, so each part has to be framed as a
    // packet of its own.
    EXPECT_EQ(packet.length, pushed.bytes.size());
    // 7 is the default session of CtgAttach and CtgData, which the callers here leave unchanged.
    EXPECT_EQ(packet.session, 7u);
    EXPECT_EQ(packet.role, 0x03);
    EXPECT_EQ(packet.type, 0x01);
    return ApplicationData(packet.body);
}

class Push : public RegionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Push, AcknowledgesAndSendsTheDataAsAThreePartOutput)
{
    const bool isc = GetParam();
    // One program is reached through either protocol: true builds a P2P request, false a CTG
    // attach, and Call picks the matching kind constant.
    const Reply reply = Call(CONVERSE, 0, isc ? P2PRequest("PUSH", "abcdefgh") : CtgAttach("PUSH", "abcdefgh"), isc);
    ASSERT_EQ(reply.result, 0);
    EXPECT_EQ(reply.function, REPLY_OPEN);
    EXPECT_EQ(isc ? Text(reply.bytes) : ApplicationData(ReadCtgReply(reply.bytes).body),
              "PUSH: 8 bytes follow in 3 parts");
    // The parts arrive on another thread after the reply, so the test waits for all three before
    // it closes the task and looks at them.
    ASSERT_TRUE(pushes.WaitFor(3));
    Close(reply.taskToken, isc);

    const std::vector<Pushed> requests = pushes.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Eight bytes in three parts are cut as 3, 3 and 2, so the short part comes last.
    const char *parts[] = {"abc", "def", "gh"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].action, AsyncActionSend);
        // The mode tells whether the output goes on: parts 0 and 1 announce more, and part 2 ends
        // the run with mode 0.
        EXPECT_EQ(requests[i].mode, i < 2 ? AsyncSendMoreParts : 0) << "part " << i;
        EXPECT_EQ(requests[i].context, &context);
        EXPECT_EQ(PushedData(requests[i], isc), parts[i]);
        EXPECT_EQ(requests[i].thread, requests[0].thread) << "one thread sends the whole output";
    }
    // The recorder notes the thread that entered the callback. It must differ from the one that
    // made the CONVERSE call, or the reply would have had to wait for the sending.
    EXPECT_NE(requests[0].thread, std::this_thread::get_id());
    EXPECT_THAT(host.Logs(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(CtgAndIsc, Push, ::testing::Bool());

TEST_F(RegionTest, CloseWaitsForThePushOfItsTask)
{
    const Reply reply = Call(CONVERSE, 0, CtgAttach("PUSH", "abcdefgh"));
    // The first part is held until CLOSE has taken the task away; CLOSE must
    // then still wait for the other two parts.
    const uint32_t token = reply.taskToken;
    // The recorder keeps the hook until the next Reset, so the token is captured by value and
    // doesn't refer to a local of a finished test.
    pushes.SetHook([token](const Pushed &pushed) {
        // The last part has mode 0 and passes straight through. The hook may block here because
        // CLOSE runs on the test's thread: it has to make the token unfindable before it waits for
        // the push, or Until runs into its bound and fails.
        if (pushed.mode == AsyncSendMoreParts) {
            EXPECT_TRUE(Until([token] { return region::FindTask(token) == nullptr; }));
        }
        return 0;
    });
    Close(token);
    // The count is read with no WaitFor in between, so a part sent after CLOSE returned would be
    // missing here.
    EXPECT_EQ(pushes.Requests().size(), 3u) << "CLOSE returned while its push was still sending";
}

// failingPart counts callbacks from zero. The two vectors list what the recorder must hold
// afterwards, with the failing request and the empty closing part included.
struct FailureCase {
    size_t failingPart;
    std::vector<int32_t> modes;
    std::vector<bool> nullData;
};

class FailedPush : public RegionTest, public ::testing::WithParamInterface<FailureCase> {};

// A part that fails leaves no run of the connector's open: an empty last
// part closes it, and nothing else of the output is sent.
TEST_P(FailedPush, ClosesItsRunAndStops)
{
    const FailureCase &failure = GetParam();
    std::atomic<size_t> seen = 0;
    // The post-increment gives every request its own number, so exactly one fails and the closing
    // part after it gets 0. The hook is in place before the call, so part 0 is covered too. Its
    // references to locals stay good because CLOSE waits for the push.
    pushes.SetHook([&](const Pushed &) { return seen++ == failure.failingPart ? -1 : 0; });
    const Reply reply = Call(CONVERSE, 0, CtgAttach("PUSH", "abcdefgh"));
    // No WaitFor is possible with one fixed count, as the number of requests differs by case; the
    // test relies on CLOSE to end the push.
    Close(reply.taskToken);
    const std::vector<Pushed> requests = pushes.Requests();
    std::vector<int32_t> modes;
    std::vector<bool> nullData;
    for (const Pushed &pushed : requests) {
        modes.push_back(pushed.mode);
        nullData.push_back(pushed.nullData);
    }
    EXPECT_EQ(modes, failure.modes);
    EXPECT_EQ(nullData, failure.nullData);
    EXPECT_THAT(host.Logs(), IsEmpty()) << "the connector reports a failed send";
}

// If part 0 fails, its mode 1 has left a run open, so a null part with mode 0 follows and "def"
// and "gh" are not sent. If part 2 fails, it was itself the closing part with mode 0, so nothing
// follows it and no null data is seen.
INSTANTIATE_TEST_SUITE_P(Parts, FailedPush,
                         ::testing::Values(FailureCase{0, {1, 0}, {false, true}},
                                           FailureCase{1, {1, 1, 0}, {false, false, true}},
                                           FailureCase{2, {1, 1, 0}, {false, false, false}}));

TEST_F(RegionTest, APushBeginsOnlyWhenTheTasksPreviousPushIsOver)
{
    std::atomic<bool> secondRequest = false;
    std::atomic<size_t> seen = 0;
    pushes.SetHook([&](const Pushed &) {
        // Only the very first part is held, which keeps the first push unfinished until the second
        // request is on its way.
        if (seen++ == 0) {
            EXPECT_TRUE(Until([&] { return secondRequest.load(); }));
        }
        return 0;
    });
    const Reply first = Call(CONVERSE, 0, CtgAttach("PUSH", "111222333"));
    // The flag is raised before the second call, not after it: if that call waited for the first
    // push to end, raising it later would leave both sides waiting until the bound.
    secondRequest = true;
    // Passing the first reply's token keeps this on the same task, and the data packet names no
    // program because the task already has one.
    const Reply second = Call(CONVERSE, first.taskToken, CtgData(0x20, "444555666"));
    EXPECT_EQ(second.function, REPLY_OPEN);
    ASSERT_TRUE(pushes.WaitFor(6));
    Close(first.taskToken);
    std::vector<std::string> data;
    for (const Pushed &pushed : pushes.Requests())
        data.push_back(PushedData(pushed, false));
    EXPECT_THAT(data, ElementsAre("111", "222", "333", "444", "555", "666"));
}

size_t ProcessThreads()
{
    // Linux lists one directory per thread of the process under this path, the calling thread
    // included.
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Two hundred PUSH requests, one after the other, are sent by the region's
// long-lived pushers: no thread is started for a push, and the process ends
// with one pusher more than it had at most.
TEST_F(RegionTest, PushesAreMadeByLongLivedPushersNotAThreadEach)
{
    constexpr size_t kPushes = 200;
    std::mutex lock;
    std::set<pid_t> senders;
    // The recorder runs hooks after releasing its own lock, so the set needs this one against
    // senders on different threads.
    pushes.SetHook([&](const Pushed &) {
        std::lock_guard guard(lock);
        senders.insert(gettid());
        return 0;
    });
    // Counted once the first push is over: it may be the one that starts a
    // pusher (and a sanitizer's own thread with it).
    const Reply first = Call(CONVERSE, 0, CtgAttach("PUSH", "abcdefgh"));
    ASSERT_TRUE(pushes.WaitFor(3));
    const size_t threadsBefore = ProcessThreads();
    const size_t pushersBefore = region::PusherCount();
    // The loop starts at 1 because the first push is already done. All 200 use one task, and the
    // recorder keeps counting from its last Reset, hence 3 * 200 = 600 requests below.
    for (size_t i = 1; i < kPushes; ++i)
        ASSERT_EQ(Call(CONVERSE, first.taskToken, CtgData(0x20, "abcdefgh")).function, REPLY_OPEN);
    ASSERT_TRUE(pushes.WaitFor(3 * kPushes));
    Close(first.taskToken);

    // The limits are relative because pushers started by earlier tests in the same process are
    // counted too.
    EXPECT_LE(region::PusherCount(), pushersBefore + 1);
    EXPECT_LE(ProcessThreads(), threadsBefore + 1);
    std::lock_guard guard(lock);
    EXPECT_LE(senders.size(), region::PusherCount()) << "a push was sent by a thread that is not a pusher";
}

// Conversations on threads of their own, as the host runs them: each gets
// its own replies and its own pushes, whole and in order.
TEST_F(RegionTest, ConversationsRunSideBySide)
{
    constexpr int kConversations = 8;
    constexpr int kRounds = 20;
    // The vector has its final size before any thread starts and is not resized, so the addresses
    // handed to the region stay valid and later identify the conversation.
    std::vector<ConversationContext> contexts(kConversations);
    std::vector<std::thread> threads;
    std::atomic<int> wrongReplies = 0;
    for (int c = 0; c < kConversations; ++c) {
        threads.emplace_back([&, c] {
            const bool isc = c % 2 == 1;
            // Each thread fills a block of its own; the fixture's Call and Continue share a single
            // block and can't be used side by side.
            RegionCallBlock call{};
            uint32_t token = 0;
            for (int round = 0; round < kRounds; ++round) {
                // The text names its conversation and round, such as "3:5", so data that strays
                // into another conversation shows up in the comparison below.
                const std::string data = std::to_string(c) + ":" + std::to_string(round);
                const char *program = round % 3 == 0 ? "ECHO" : round % 3 == 1 ? "MORE" : "PUSH";
                const Bytes request = isc ? P2PRequest(program, data) : CtgAttach(program, data);
                call = RegionCallBlock{};
                call.kindConstant = isc ? iscConstant : ctgConstant;
                call.regionKindCode = isc ? RegionKindCodeISC : RegionKindCodeCTG;
                call.context = &contexts[static_cast<size_t>(c)];
                // The block is cleared every round, so the task is carried over in token: 0 in the
                // first round, then whatever the previous call returned.
                call.taskToken = token;
                call.data = request.data();
                call.dataLength = static_cast<uint32_t>(request.size());
                call.function = CONVERSE;
                if (OrvCall(&call) != 0)
                    ++wrongReplies;
                token = call.taskToken;
                // CONTINUE reuses the block as the last call left it, without clearing it; the
                // loop ends at the first reply that isn't REPLY_MORE.
                while (call.function == REPLY_MORE) {
                    call.function = CONTINUE;
                    if (OrvCall(&call) != 0)
                        ++wrongReplies;
                }
                if (call.function != REPLY_OPEN)
                    ++wrongReplies;
            }
            call = RegionCallBlock{};
            call.kindConstant = isc ? iscConstant : ctgConstant;
            call.regionKindCode = isc ? RegionKindCodeISC : RegionKindCodeCTG;
            call.context = &contexts[static_cast<size_t>(c)];
            call.taskToken = token;
            call.function = CLOSE;
            if (OrvCall(&call) != 0)
                ++wrongReplies;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrongReplies.load(), 0);

    // Every push was over when its task closed.
    std::vector<std::vector<std::string>> byConversation(kConversations);
    for (const Pushed &pushed : pushes.Requests()) {
        // Each context is an element of the vector, so the pointer difference is the
        // conversation's index, and an odd index means ISC.
        const auto c = static_cast<size_t>(pushed.context - contexts.data());
        byConversation[c].push_back(PushedData(pushed, c % 2 == 1));
    }
    for (int c = 0; c < kConversations; ++c) {
        std::string joined;
        std::string expected;
        // The parts are joined in the order they were recorded, so where a text was cut doesn't
        // matter, but a lost, repeated or swapped part does.
        for (const std::string &part : byConversation[static_cast<size_t>(c)])
            joined += part;
        // Rounds 2, 5, 8, 11, 14 and 17 are the PUSH rounds, so conversation 3 expects
        // "3:23:53:83:113:143:17".
        for (int round = 2; round < kRounds; round += 3)
            expected += std::to_string(c) + ":" + std::to_string(round);
        EXPECT_EQ(joined, expected) << "conversation " << c;
    }
}

} // namespace
} // namespace regiontest
