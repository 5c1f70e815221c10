// The dissector on a capture tcpdump makes on loopback while ctgcall calls
// the sample region's programs through ostrin-host, on ports of the host's
// choosing given to tshark as the dissector's preferences: every CTG packet's
// header as it was sent, the attach's program name, the sense data of a
// program the region does not know, the P2P counts.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/host_under_test.h"
#include "tests/wireshark/capture_tools.h"

namespace wireshark_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using Packet = std::map<std::string, std::string>;

// A packet's header fields as tshark shows them.
Packet Header(size_t length, const char *role, const char *type)
{
    return {{"ctg.length", std::to_string(length)}, {"ctg.session", "1"}, {"ctg.role", role}, {"ctg.type", type}};
}

// ctgcall's attach: the header, an FMH-5 of 10 bytes and the name, the
// Application Data variable's header and the data.
size_t AttachLength(const std::string &program, const std::string &data)
{
    return 12 + 10 + program.size() + 4 + data.size();
}

TEST(LoopbackCapture, CtgcallCallsThroughOstrinHost)
{
    if (const std::string missing = TsharkMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    e2e::HostUnderTest host;
    std::string error;
    ASSERT_TRUE(host.Start(e2e::TestConfig(), error)) << error;
    const uint16_t ctgPort = host.Port("CTG1");
    const uint16_t iscPort = host.Port("ISC1");
    const std::string capture = host.Directory() + "/loopback.pcap";

    LoopbackCapture tcpdump;
    if (std::string reason; !tcpdump.Start(capture, {ctgPort, iscPort}, reason))
        GTEST_SKIP() << reason;

    struct Call {
        bool isc;
        std::string program;
        std::string data;
        int exitCode;
    };
    const std::vector<Call> calls = {{false, "ECHO", "hello, region", 0}, {false, "MORE", "abcdefgh", 0},
                                     {false, "PUSH", "abcdefgh", 0},      {false, "PAYROLL", "x", 3},
                                     {true, "ECHO", "hello, region", 0},  {true, "PAYROLL", "x", 3}};
    for (const Call &call : calls) {
        std::vector<std::string> argv = {CTGCALL, "--port", std::to_string(call.isc ? iscPort : ctgPort)};
        if (call.isc)
            argv.push_back("--isc");
        argv.insert(argv.end(), {"--program", call.program, "--data", call.data});
        const e2e::Finished run = e2e::RunToEnd(argv, host.Directory());
        EXPECT_EQ(run.exitCode, call.exitCode) << call.program << ": " << run.err;
    }
    EXPECT_TRUE(tcpdump.AwaitClosedConnections(static_cast<int>(calls.size())))
        << "every connection's close is in the capture";
    EXPECT_TRUE(tcpdump.Stop());

    const std::vector<std::string> headerFields = {"ctg.length", "ctg.session", "ctg.role", "ctg.type"};
    std::vector<std::string> fields = headerFields;
    fields.insert(fields.end(), {"ctg.fmh5.tp_name", "ctg.fmh7.sense", "ctg.fmh7.description", "ctg.fmh7.log_message",
                                 "p2p.count", "p2p.program"});
    const TsharkResult ctg =
        RunTshark({.capture = capture, .ctgPort = ctgPort, .iscPort = iscPort, .filter = "ctg", .fields = fields},
                  host.Directory());
    ASSERT_TRUE(ctg.ran) << ctg.command << "\n" << ctg.err;

    // PUSH's acknowledgement and its pushed parts may come in either order.
    std::vector<Packet> expected;
    for (const Call &call : calls)
        if (!call.isc)
            expected.push_back(Header(AttachLength(call.program, call.data), "0x0b", "0xa0"));
    for (const size_t length : {29, 19, 19, 18, 47, 19, 19, 18, 55})
        expected.push_back(Header(length, "0x03", "0x01"));
    EXPECT_THAT(Packets(ctg.frames, headerFields), UnorderedElementsAreArray(expected)) << ctg.command;

    std::vector<std::string> programs;
    std::vector<std::string> senses;
    for (const Frame &frame : ctg.frames) {
        if (frame.contains("ctg.fmh5.tp_name"))
            programs.push_back(frame.at("ctg.fmh5.tp_name").at(0));
        if (frame.contains("ctg.fmh7.sense"))
            senses.push_back(frame.at("ctg.fmh7.sense").at(0) + " " + frame.at("ctg.fmh7.description").at(0) + ": " +
                             frame.at("ctg.fmh7.log_message").at(0));
    }
    EXPECT_THAT(programs, ElementsAre("ECHO", "MORE", "PUSH", "PAYROLL"));
    EXPECT_THAT(senses, ElementsAre("1008-6021 allocation error: TPN not recognized: program PAYROLL is not known"));

    const TsharkResult p2p =
        RunTshark({.capture = capture, .ctgPort = ctgPort, .iscPort = iscPort, .filter = "p2p", .fields = fields},
                  host.Directory());
    ASSERT_TRUE(p2p.ran) << p2p.command << "\n" << p2p.err;
    std::vector<std::string> counts;
    std::vector<std::string> p2pPrograms;
    std::vector<std::string> p2pSenses;
    for (const Frame &frame : p2p.frames) {
        counts.insert(counts.end(), frame.at("p2p.count").begin(), frame.at("p2p.count").end());
        if (frame.contains("p2p.program"))
            p2pPrograms.push_back(frame.at("p2p.program").at(0));
        if (frame.contains("ctg.fmh7.sense"))
            p2pSenses.push_back(frame.at("ctg.fmh7.sense").at(0));
    }
    // The requests name the program and carry the data; the replies are the
    // data back and the sense data (43 bytes, as ctgcall prints it).
    EXPECT_THAT(counts, ElementsAre("21", "13", "9", "43")) << p2p.command;
    EXPECT_THAT(p2pPrograms, ElementsAre("ECHO    ", "PAYROLL "));
    EXPECT_THAT(p2pSenses, ElementsAre("1008-6021"));
    EXPECT_EQ(host.Stop(), 0);
}

} // namespace
} // namespace wireshark_test
