// The data trace: packets per second at each level for a typical attach,
// response and FMH-7 packet, written to the conversation's trace file; and
// the host's hex dump against xxd on the same bytes, side by side.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "bench/figures.h"
#include "bench/trace_host.h"
#include "bench/sample_packets.h"
#include "bench/trace_scene.h"
#include "records/module_state.h"
#include "trace/data_trace.h"
#include "trace/trace_settings.h"

// Measures two kinds of trace output, both written to scratch files. One benchmark calls DataTrace
// over and over on a single prepared packet and counts packets and bytes. The other dumps the same
// random bytes in each iteration, once through QxHexDump and once through an xxd child process,
// and reports medians. Host output is flushed before its file is emptied, because text still
// buffered would otherwise land in the file afterwards.
extern char **environ;

namespace {

enum class Packet { Attach, Response, SenseData };

bench::Bytes Sample(Packet packet)
{
    switch (packet) {
    case Packet::Attach:
        return bench::AttachPacket("ECHO", 256);
    case Packet::Response:
        return bench::ResponsePacket(256);
    case Packet::SenseData:
        return bench::SenseDataPacket(0x1008, 0x6021, "program PAYROLL is not known");
    }
    return {};
}

// The trace file is emptied now and then, outside the measured time, so
// that a long run does not fill the disk.
constexpr int64_t packetsBetweenEmptying = 16384;

void BM_DataTrace(benchmark::State &state, Packet packet, DataTraceLevel level)
{
    const std::string tracePath = bench::ScratchFile("bench-data-trace.log");
    bench::TraceScene scene(KindCTG, level, tracePath);
    if (!scene.Ready()) {
        state.SkipWithError("no connector data");
        return;
    }
    const bench::Bytes bytes = Sample(packet);
    scene.Hold(bytes);
    ConversationContext *context = scene.Context();
    const auto length = static_cast<uint32_t>(bytes.size());

    int64_t sinceEmptied = 0;
    for (auto _ : state) {
        DataTrace(context, TraceReceived, nullptr, length, length);
        // A run of 40000 packets empties the file after packet 16384 and again after 32768; the
        // remaining 7232 are cleared behind the loop.
        if (++sinceEmptied == packetsBetweenEmptying) {
            state.PauseTiming();
            bench::FlushTraceFiles();
            ::truncate(tracePath.c_str(), 0);
            sinceEmptied = 0;
            state.ResumeTiming();
        }
    }
    // The loop has ended and the clock has stopped, so this last flush is not part of the figures.
    bench::FlushTraceFiles();
    ::truncate(tracePath.c_str(), 0);
    state.SetItemsProcessed(state.iterations());
    // Counts the bytes of the packets traced, not the longer or shorter text written for them.
    state.SetBytesProcessed(state.iterations() * length);
}

BENCHMARK_CAPTURE(BM_DataTrace, attach_header, Packet::Attach, DataTraceHeader);
BENCHMARK_CAPTURE(BM_DataTrace, attach_structure, Packet::Attach, DataTraceStructure);
BENCHMARK_CAPTURE(BM_DataTrace, attach_all, Packet::Attach, DataTraceAll);
BENCHMARK_CAPTURE(BM_DataTrace, attach_dump, Packet::Attach, DataTraceDump);
BENCHMARK_CAPTURE(BM_DataTrace, response_header, Packet::Response, DataTraceHeader);
BENCHMARK_CAPTURE(BM_DataTrace, response_structure, Packet::Response, DataTraceStructure);
BENCHMARK_CAPTURE(BM_DataTrace, response_all, Packet::Response, DataTraceAll);
BENCHMARK_CAPTURE(BM_DataTrace, response_dump, Packet::Response, DataTraceDump);
BENCHMARK_CAPTURE(BM_DataTrace, fmh7_header, Packet::SenseData, DataTraceHeader);
BENCHMARK_CAPTURE(BM_DataTrace, fmh7_structure, Packet::SenseData, DataTraceStructure);
BENCHMARK_CAPTURE(BM_DataTrace, fmh7_all, Packet::SenseData, DataTraceAll);
BENCHMARK_CAPTURE(BM_DataTrace, fmh7_dump, Packet::SenseData, DataTraceDump);

// xxd over the input file into the output file; false when it failed.
bool RunXxd(const std::string &input, const std::string &output)
{
    // posix_spawnp takes pointers to non-const characters, hence a writable array here and copies
    // of both paths.
    char program[] = "xxd";
    std::string in = input, out = output;
    char *argv[] = {program, in.data(), out.data(), nullptr};
    pid_t child;
    if (posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    // A program that cannot be started may show up only as a child exiting with status 127, so the
    // exit status is checked as well as the spawn.
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr uint32_t dumpedBytes = 4u << 20;

void BM_HexDump(benchmark::State &state)
{
    const std::string inputPath = bench::ScratchFile("bench-dump.in");
    const std::string hostPath = bench::ScratchFile("bench-dump-host.out");
    const std::string xxdPath = bench::ScratchFile("bench-dump-xxd.out");
    bench::Bytes bytes(dumpedBytes);
    // The fixed seed gives every run the same bytes, which keeps figures from different runs
    // comparable.
    std::mt19937 random(7);
    for (uint8_t &byte : bytes)
        byte = static_cast<uint8_t>(random());
    FILE *input = std::fopen(inputPath.c_str(), "wb");
    if (input == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), input) != bytes.size()) {
        state.SkipWithError("cannot write the input of xxd");
        if (input != nullptr)
            std::fclose(input);
        return;
    }
    std::fclose(input);

    // The flush belongs to the timed work: without it, the tail of the dump could still sit in the
    // stdio buffer when the clock stops. The time of xxd likewise runs until the child has exited,
    // and includes starting it.
    auto throughHost = [&] {
        QxHexDump(hostPath.c_str(), "0007>%04x: ", bytes.data(), dumpedBytes);
        bench::FlushTraceFiles();
    };
    // Turns drops whatever the work returns, so the outcome of xxd comes back through this flag.
    bool xxdRan = true;
    auto throughXxd = [&] { xxdRan = RunXxd(inputPath, xxdPath); };

    std::vector<double> hostRates, xxdRates, ratios;
    bench::Turns turns;
    for (auto _ : state) {
        const auto [hostSeconds, xxdSeconds] = turns.Seconds(throughHost, throughXxd);
        if (!xxdRan) {
            state.SkipWithError("xxd failed");
            // Leaves the loop instead of the function, so that the scratch files are still cleaned
            // up; Median gives 0 if no round was completed.
            break;
        }
        ::truncate(hostPath.c_str(), 0);
        ::truncate(xxdPath.c_str(), 0);
        hostRates.push_back(dumpedBytes / hostSeconds / 1e6);
        xxdRates.push_back(dumpedBytes / xxdSeconds / 1e6);
        // Seconds of xxd over seconds of the host: 0.04 against 0.01 gives 4, so a value above 1
        // means that the host is faster.
        ratios.push_back(xxdSeconds / hostSeconds);
    }
    std::remove(inputPath.c_str());
    // The host's own output is only emptied below: a host that keeps the file open, as TraceFiles
    // does, would go on writing to a deleted file in a later run.
    std::remove(xxdPath.c_str());
    ::truncate(hostPath.c_str(), 0);
    state.counters["host_MB_per_s"] = bench::Median(hostRates);
    state.counters["xxd_MB_per_s"] = bench::Median(xxdRates);
    state.counters["ratio"] = bench::Median(ratios);
}

BENCHMARK(BM_HexDump)->Unit(benchmark::kMillisecond);

} // namespace
