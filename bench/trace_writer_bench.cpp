// The trace writer against spdlog's basic file sink, in the same run.
//
// Each iteration writes the same lines twice, once through TracePrintf into
// the conversation's trace file and once through an spdlog logger whose
// pattern gives the very same bytes (time stamp, "[id:address:port] ", text),
// in alternating order; each side's stretch ends when its file has the lines.
// The figures are medians over the iterations.
#include <benchmark/benchmark.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include "bench/figures.h"
#include "bench/trace_host.h"
#include "bench/trace_scene.h"
#include "records/module_state.h"
#include "trace/trace_writer.h"

namespace {

constexpr int linesPerStretch = 4096;

off_t FileSize(const std::string &path)
{
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

void BM_TraceWriter(benchmark::State &state)
{
    const std::string tracePath = bench::ScratchFile("bench-trace-writer.log");
    const std::string spdlogPath = bench::ScratchFile("bench-spdlog.log");
    ::truncate(tracePath.c_str(), 0);
    bench::TraceScene scene(KindCTG, 0, tracePath, true);
    if (!scene.Ready()) {
        state.SkipWithError("no connector data");
        return;
    }
    ConversationContext *context = scene.Context();

    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(spdlogPath, true);
    spdlog::logger logger("bench", sink);
    logger.set_pattern("%Y-%m-%d %H:%M:%S %v", spdlog::pattern_time_type::utc);

    const unsigned long bytes = 1024;
    auto throughTraceWriter = [&] {
        for (int i = 0; i < linesPerStretch; ++i)
            TracePrintf(context, "sending %lu bytes", bytes);
        bench::FlushTraceFiles();
    };
    auto throughSpdlog = [&] {
        for (int i = 0; i < linesPerStretch; ++i)
            logger.info("[{}:{}:{}] sending {} bytes", context->conversationId, context->peerAddress,
                        context->peerPort, bytes);
        logger.flush();
    };

    std::vector<double> traceRates, spdlogRates, ratios;
    bench::Turns turns;
    for (auto _ : state) {
        const auto [traceSeconds, spdlogSeconds] = turns.Seconds(throughTraceWriter, throughSpdlog);
        // Same lines, same bytes; then both files start again from nothing.
        if (FileSize(tracePath) != FileSize(spdlogPath) || FileSize(tracePath) <= 0) {
            state.SkipWithError("the two files differ");
            break;
        }
        ::truncate(tracePath.c_str(), 0);
        ::truncate(spdlogPath.c_str(), 0);
        traceRates.push_back(linesPerStretch / traceSeconds);
        spdlogRates.push_back(linesPerStretch / spdlogSeconds);
        ratios.push_back(spdlogSeconds / traceSeconds);
    }

    // The host keeps the trace file open for the next run: the files stay,
    // empty.
    ::truncate(tracePath.c_str(), 0);
    ::truncate(spdlogPath.c_str(), 0);
    state.counters["trace_lines_per_s"] = bench::Median(traceRates);
    state.counters["spdlog_lines_per_s"] = bench::Median(spdlogRates);
    state.counters["ratio"] = bench::Median(ratios);
}

BENCHMARK(BM_TraceWriter)->Unit(benchmark::kMillisecond);

} // namespace
