/*
 * Runs one thread per conversation and turns their latencies into a rate and percentiles. A latch
 * releases the threads together once they are all ready. Each thread writes to its own slot, so no
 * lock is needed, and the slots are read after the joins. The merged latencies must be sorted
 * before Percentile sees them.
 */
#include "tools/ctgcall/load_run.h"

#include <algorithm>
#include <cmath>
#include <latch>
#include <string>
#include <system_error>
#include <thread>

#include "tools/ctgcall/connection.h"

namespace ctgcall {
namespace {

struct Conversation {
    std::vector<double> latencies; // milliseconds
    std::string error;
    // Starts as a failure, so a conversation that never got a thread counts as failed without
    // further handling.
    Outcome outcome = Outcome::Failed;
};

// Room for the latencies of the requests to come, within reason: a long run's
// further ones find room as they come.
constexpr unsigned kLatenciesReserved = 1u << 16;

} // namespace

// Takes the value at the rounded-up rank, counted from 1: p50 of five values gives 2.5, so rank 3,
// index 2. The input must be in ascending order. The clamp lifts rank 0, as for 0 percent, to the
// first value, and an empty input gives 0.
double Percentile(const std::vector<double> &sorted, double percent)
{
    if (sorted.empty())
        return 0;
    // The small allowance keeps 99.9% of 1000 at rank 999, whatever the rounding.
    const auto rank = static_cast<size_t>(std::ceil(percent * static_cast<double>(sorted.size()) / 100.0 - 1e-9));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

Outcome RunLoad(const CallOptions &options, unsigned connections, std::FILE *out)
{
    std::vector<Conversation> conversations(connections);
    // One count for each conversation and one for this thread, which starts the clock as it
    // passes.
    std::latch start(connections + 1);
    std::vector<std::thread> threads;
    threads.reserve(connections);
    unsigned started = 0;
    try {
        for (; started < connections; ++started) {
            // The index is captured by value because the loop goes on changing it. The vector is
            // not resized after this, so the reference to the slot stays valid.
            threads.emplace_back([&, i = started] {
                Conversation &conversation = conversations[i];
                // Done before the latch, so this allocation is not part of the measured time.
                conversation.latencies.reserve(std::min(options.repeat, kLatenciesReserved));
                RunHandlers handlers;
                handlers.requestDone = [&](std::chrono::nanoseconds latency) {
                    conversation.latencies.push_back(std::chrono::duration<double, std::milli>(latency).count());
                };
                start.arrive_and_wait();
                conversation.outcome = RunRequests(options, i + 1, handlers, conversation.error);
            });
        }
    } catch (const std::system_error &failure) {
        // The system gives no more threads: the conversations that have one run.
        for (unsigned i = started; i < connections; ++i)
            conversations[i].error = std::string("no thread for the conversation: ") + failure.what();
        // Counts down for the threads that do not exist; otherwise the others would wait forever.
        // With 10 wanted and 7 started, 3 are counted here, 7 by the threads and 1 below: the 11
        // the latch expects.
        start.count_down(connections - started);
    }
    start.arrive_and_wait();
    const Clock::time_point begin = Clock::now();
    for (std::thread &thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

    std::vector<double> latencies;
    size_t failed = 0;
    size_t sensed = 0;
    const Conversation *firstFailed = nullptr;
    // The slots are in order of conversation number, so the failure kept is the one with the
    // lowest number, not the earliest in time.
    for (const Conversation &conversation : conversations) {
        latencies.insert(latencies.end(), conversation.latencies.begin(), conversation.latencies.end());
        if (IsFailure(conversation.outcome) && firstFailed == nullptr)
            firstFailed = &conversation;
        failed += IsFailure(conversation.outcome) ? 1 : 0;
        sensed += conversation.outcome == Outcome::SenseData ? 1 : 0;
    }
    std::sort(latencies.begin(), latencies.end());
    const double rate = seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0.0;
    std::fprintf(out, "%s: %zu requests on %u connections in %.3f s: %.0f requests/s\n", options.program.c_str(),
                 latencies.size(), connections, seconds, rate);
    std::fprintf(out, "latency: p50 %.3f ms  p99 %.3f ms  p99.9 %.3f ms\n", Percentile(latencies, 50),
                 Percentile(latencies, 99), Percentile(latencies, 99.9));
    if (sensed != 0)
        std::fprintf(out, "%zu of %u conversations had replies with SNA sense data\n", sensed, connections);
    if (failed != 0) {
        std::fprintf(out, "%zu of %u conversations failed; the first: %s\n", failed, connections,
                     firstFailed->error.c_str());
        return firstFailed->outcome;
    }
    return sensed != 0 ? Outcome::SenseData : Outcome::Replied;
}

} // namespace ctgcall
