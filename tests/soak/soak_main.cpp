// The soak: many conversations of many requests through ostrin-host and the
// sample region, ECHO, MORE and PUSH mixed, data from 1 byte to 64 KiB (to
// the most a GDS variable holds on CTG), every reply checked whole, in order
// and byte for byte. The host's resident memory is read once the first tenth
// of the conversations is done and again at the end; a clean run logs no
// failure of any conversation, and the host then stops cleanly. Traced, every
// conversation's steps and data go to the trace files, data of 2 KiB at most,
// while an operator has the host re-read its configuration with another
// data-trace level again and again; the conversations go on until it has
// done so twice at least.
//
// Usage: soak [--conversations N] [--requests M] [--parallel C] [--flat-memory] [--traced]
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e/host_under_test.h"
#include "tests/soak/host_checks.h"
#include "tests/soak/soak_client.h"
#include "wire/ebcdic037.h"

namespace {

constexpr const char *kPrograms[] = {"ECHO", "MORE", "PUSH"};

struct Run {
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::string error;
    long warmResidentKiB = 0;

    void Fail(const std::string &what)
    {
        std::lock_guard guard(lock);
        if (!failed.exchange(true))
            error = what;
    }
};

// One conversation: its kind, its programs and data follow from its number,
// so that a failing run can be played again.
void Converse(Run &run, size_t number, unsigned requests, size_t mostData, uint16_t ctgPort, uint16_t iscPort)
{
    const bool isc = number % 2 == 1;
    std::mt19937_64 random(number);
    std::string error;
    auto client = soak::Client::Open(isc ? iscPort : ctgPort, isc, static_cast<uint32_t>(number + 1), error);
    if (client == nullptr) {
        run.Fail("conversation " + std::to_string(number) + ": " + error);
        return;
    }
    for (unsigned request = 0; request < requests && !run.failed; ++request) {
        const char *program = kPrograms[random() % 3];
        const std::string data = soak::RandomData(random, std::min(mostData, soak::MostData(isc)));
        if (!client->Call(program, data, error)) {
            run.Fail("conversation " + std::to_string(number) + (isc ? " (ISC)" : " (CTG)") + ", request " +
                     std::to_string(request) + ": " + error);
            return;
        }
        ++run.requests;
    }
    run.bytes += client->BytesChecked();
}

constexpr const char *kDataTraceWords[] = {"all", "dump", "fmh", "header"};

std::string Config(bool traced, size_t reading)
{
    return soak::HostConfig("", "", traced ? kDataTraceWords[reading % 4] : "");
}

// The operator changes the data-trace level and tells the host to re-read its
// configuration, written aside and renamed into place; then waits for the
// host to say it has.
bool Reconfigure(const e2e::HostUnderTest &host, size_t reading)
{
    std::string text = Config(true, reading);
    for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at))
        text.replace(at, 5, host.Directory());
    const std::string path = host.Directory() + "/host.toml";
    std::ofstream(path + ".new") << text;
    std::rename((path + ".new").c_str(), path.c_str());
    kill(host.Pid(), SIGHUP);
    return soak::AwaitLogLines(host, "told the connector", reading, std::chrono::seconds(30));
}

} // namespace

int main(int argc, char **argv)
{
    size_t conversations = 500;
    unsigned requests = 200;
    unsigned parallel = 16;
    bool flatMemory = false;
    CLI::App app{"Soaks ostrin-host and the sample region with checked conversations."};
    app.add_option("--conversations", conversations, "conversations in all")->capture_default_str();
    app.add_option("--requests", requests, "requests on each conversation")->capture_default_str();
    app.add_option("--parallel", parallel, "conversations at a time")->capture_default_str();
    app.add_flag("--flat-memory", flatMemory, "fail when the host's resident memory grows after the warm-up");
    bool traced = false;
    app.add_flag("--traced", traced, "trace every conversation, changing the data-trace level as they run");
    CLI11_PARSE(app, argc, argv);

    std::string error;
    e2e::HostUnderTest host;
    if (!host.Start(Config(traced, 0), error)) {
        std::fprintf(stderr, "soak: %s\n", error.c_str());
        return 1;
    }
    const uint16_t ctgPort = host.Port("CTG1");
    const uint16_t iscPort = host.Port("ISC1");

    Run run;
    const size_t warmUp = std::max<size_t>(1, conversations / 10);
    const size_t mostData = traced ? 2048 : SIZE_MAX;
    std::atomic<size_t> rereadings{0};
    std::atomic<bool> done{false};
    std::thread operatorThread;
    if (traced)
        operatorThread = std::thread([&] {
            for (size_t reading = 1; !done && !run.failed; ++reading) {
                if (!Reconfigure(host, reading)) {
                    run.Fail("the host did not re-read its configuration");
                    return;
                }
                rereadings = reading;
            }
        });
    // A traced run goes on, within a bound, until the host has re-read its
    // configuration twice while conversations ran.
    const auto wanted = [&](size_t number) {
        return number < conversations || (traced && rereadings < 2 && number < 100 * conversations);
    };
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < parallel; ++i)
        clients.emplace_back([&] {
            for (size_t number; wanted(number = run.next++) && !run.failed;) {
                Converse(run, number, requests, mostData, ctgPort, iscPort);
                if (++run.finished == warmUp)
                    run.warmResidentKiB = soak::ResidentKiB(host.Pid());
            }
        });
    for (std::thread &client : clients)
        client.join();
    done = true;
    if (operatorThread.joinable())
        operatorThread.join();
    const long endResidentKiB = soak::ResidentKiB(host.Pid());

    const std::string problems = soak::StopCleanly(host, {});
    std::printf("soak: %zu conversations, %llu requests, %llu bytes checked; host resident memory %ld KiB after "
                "the warm-up, %ld KiB at the end%s\n",
                run.finished.load(), static_cast<unsigned long long>(run.requests.load()),
                static_cast<unsigned long long>(run.bytes.load()), run.warmResidentKiB, endResidentKiB,
                traced ? ("; configuration re-read " + std::to_string(rereadings.load()) + " times").c_str() : "");
    bool clean = !run.failed && problems.empty();
    if (run.failed)
        std::printf("soak: %s\n", run.error.c_str());
    if (!problems.empty())
        std::printf("soak: %s\n", problems.c_str());
    // Flat: no more than a tenth above the warm-up, with a megabyte for the
    // allocator's own rounding.
    if (flatMemory && endResidentKiB > run.warmResidentKiB + run.warmResidentKiB / 10 + 1024) {
        std::printf("soak: the host's resident memory grew after the warm-up\n");
        clean = false;
    }
    std::printf("soak: %s\n", clean ? "clean" : "FAILED");
    return clean ? 0 : 1;
}
