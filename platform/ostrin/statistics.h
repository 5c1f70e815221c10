// The host's running figures, always on: what each conversation did (its
// requests, replies, direct sends, bytes each way, sends timed out, the time
// from each request held whole to its last reply), how it ended, and each
// endpoint's totals.
//
// A conversation counts for itself, on its own thread (or under its send
// lock): a relaxed load and store, no lock, no allocation, no shared line on
// a request's way. When the host releases the conversation its figures are
// folded into its endpoint's totals, under the registry's lock; a scrape sums
// the totals and the live conversations under the same lock, so every
// conversation counts exactly once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostrin {

// A count with one writer at a time, read by a scrape from any thread.
class Tally {
public:
    void Add(uint64_t amount)
    {
        value_.store(value_.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

// The upper bounds of the reply time's buckets, in nanoseconds (50 us to
// 10 s), and as the exposition writes them, in seconds.
inline constexpr std::array<uint64_t, 17> replyBucketBounds = {
    50'000,      100'000,     250'000,       500'000,       1'000'000,     2'500'000,
    5'000'000,   10'000'000,  25'000'000,    50'000'000,    100'000'000,   250'000'000,
    500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};
inline constexpr std::array<const char *, 17> replyBucketNames = {
    "0.00005", "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025",
    "0.05",    "0.1",    "0.25",    "0.5",    "1",     "2.5",    "5",     "10"};

// What a conversation's traffic came to.
struct TrafficCounts {
    Tally requests;      // held whole
    Tally replies;       // QxSendResponse that put every byte on the wire
    Tally directSends;   // QxSendData that did
    Tally bytesIn;
    Tally bytesOut;
    Tally sendsTimedOut; // ended at send_timeout
    // Replies by the bucket their time falls in (the last: beyond 10 s),
    // and the sum of the times.
    std::array<Tally, replyBucketBounds.size() + 1> replyTimes;
    Tally replyNanoseconds;

    // Adds these figures to totals (one writer at a time there too).
    void AddTo(TrafficCounts &totals) const;
    // One request answered in this time.
    void CountReplyTime(std::chrono::nanoseconds taken);
    uint64_t RepliesTimed() const;
};

// How a conversation ended: the last end its receives and sends met, set
// where that end was decided; Other when the connector or the region ended
// it on its own.
enum class ConversationEnd : uint8_t {
    Other,
    PeerClosed,
    IdleTimeout,
    RequestTimeout,
    OverMaxRequest,
    OverMaxMemory,
    CommsError,
    SendTimedOut,
    AsyncClose,
    Shutdown,
    TlsHandshake, // its TLS handshake did not complete
    ProxyHeader,  // its PROXY header was missing, malformed, cut short or late
};
inline constexpr size_t conversationEnds = 12;

// The label of an end in the exposition and the summary ("closed",
// "idle_timeout", ...).
const char *EndName(ConversationEnd end);

inline void NoteEnd(std::atomic<ConversationEnd> &end, ConversationEnd how)
{
    end.store(how, std::memory_order_relaxed);
}

// Request 0's results by code, 0 to 18, the last place for any other.
inline constexpr size_t runResultSlots = 20;
inline size_t RunResultSlot(int32_t result)
{
    return result >= 0 && static_cast<size_t>(result) < runResultSlots - 1 ? static_cast<size_t>(result)
                                                                           : runResultSlots - 1;
}

} // namespace ostrin

namespace ostrin {

// A few lines for the host log: the host's own figures, and per endpoint
// its main totals and how its conversations ended.
void LogStatisticsSummary();

} // namespace ostrin
