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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench/memory_host.h"
#include "conversation/conversation_records.h"
#include "trace/trace_settings.h"
#include "trace/trace_writer.h"

namespace {

constexpr int linesPerStretch = 4096;

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string ScratchFile(const char *name)
{
    const char *directory = std::getenv("BENCH_SCRATCH");
    return (std::filesystem::path(directory ? directory : std::filesystem::temp_directory_path().c_str()) / name)
        .string();
}

off_t FileSize(const std::string &path)
{
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

template <typename Write> double LinesPerSecond(Write write)
{
    const auto begin = std::chrono::steady_clock::now();
    write();
    const auto end = std::chrono::steady_clock::now();
    return linesPerStretch / std::chrono::duration<double>(end - begin).count();
}

void BM_TraceWriter(benchmark::State &state)
{
    const std::string tracePath = ScratchFile("bench-trace-writer.log");
    const std::string spdlogPath = ScratchFile("bench-spdlog.log");
    ::truncate(tracePath.c_str(), 0);

    bench::MemoryConversation conversation(bench::ctgEndpointId);
    conversation.Begin(std::vector<uint8_t>(12), 0);
    conversation.SetStore("Trace", "trace", "yes");
    conversation.SetStore("Trace", "file", tracePath);
    ConversationContext *context = conversation.Context();
    if (CreateORVData(context) != ResultOk || RefreshTraceSettings(context) != ResultOk) {
        state.SkipWithError("no connector data");
        return;
    }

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
    bool traceFirst = true;
    for (auto _ : state) {
        double traceRate, spdlogRate;
        if (traceFirst) {
            traceRate = LinesPerSecond(throughTraceWriter);
            spdlogRate = LinesPerSecond(throughSpdlog);
        } else {
            spdlogRate = LinesPerSecond(throughSpdlog);
            traceRate = LinesPerSecond(throughTraceWriter);
        }
        traceFirst = !traceFirst;
        // Same lines, same bytes; then both files start again from nothing.
        if (FileSize(tracePath) != FileSize(spdlogPath) || FileSize(tracePath) <= 0) {
            state.SkipWithError("the two files differ");
            break;
        }
        ::truncate(tracePath.c_str(), 0);
        ::truncate(spdlogPath.c_str(), 0);
        traceRates.push_back(traceRate);
        spdlogRates.push_back(spdlogRate);
        ratios.push_back(traceRate / spdlogRate);
    }

    CloseConversation(context);
    conversation.ReleaseConnectorData();
    // The host keeps the trace file open for the next run: the files stay,
    // empty.
    ::truncate(tracePath.c_str(), 0);
    ::truncate(spdlogPath.c_str(), 0);
    state.counters["trace_lines_per_s"] = Median(traceRates);
    state.counters["spdlog_lines_per_s"] = Median(spdlogRates);
    state.counters["ratio"] = Median(ratios);
}

BENCHMARK(BM_TraceWriter)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
