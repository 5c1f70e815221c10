// The dissector on a capture tcpdump makes on loopback while ctgcall calls
// the sample region's programs through ostrin-host, on ports of the host's
// choosing given to tshark as the dissector's preferences: every CTG packet's
// header as it was sent, the attach's program name, the sense data of a
// program the region does not know, the P2P counts; and isc-trace's lines of
// the same capture agree with tshark's fields on every packet.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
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

// A CTG header as "length session role type", the role and type by the data
// trace's names: from isc-trace's lines, and from tshark's fields (numbers,
// named here for the roles and types of these calls).
std::vector<std::string> DecodedHeaders(const std::string &lines)
{
    const std::regex header(R"(CTG Header  Length: +([0-9]+)  Session: +([0-9]+)  Role: +(\S+)  Type: (\S+))");
    std::vector<std::string> headers;
    for (std::sregex_iterator it(lines.begin(), lines.end(), header), end; it != end; ++it)
        headers.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
    return headers;
}

std::vector<std::string> TsharkHeaders(const std::vector<Packet> &packets)
{
    const std::map<std::string, std::string> roles = {{"0x0b", "client"}, {"0x03", "server"}};
    const std::map<std::string, std::string> types = {{"0xa0", "attach"}, {"0x01", "response"}};
    std::vector<std::string> headers;
    for (const Packet &packet : packets) {
        const auto role = roles.find(packet.at("ctg.role"));
        const auto type = types.find(packet.at("ctg.type"));
        headers.push_back(packet.at("ctg.length") + " " + packet.at("ctg.session") + " " +
                          (role != roles.end() ? role->second : packet.at("ctg.role")) + " " +
                          (type != types.end() ? type->second : packet.at("ctg.type")));
    }
    return headers;
}

std::vector<std::string> DecodedP2PLengths(const std::string &lines)
{
    const std::regex message(R"(P2P Packet  Length: +([0-9]+))");
    std::vector<std::string> lengths;
    for (std::sregex_iterator it(lines.begin(), lines.end(), message), end; it != end; ++it)
        lengths.push_back((*it)[1].str());
    return lengths;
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

    // isc-trace reads the same capture with the connector's own data trace:
    // every CTG header and every P2P length agrees with tshark's.
    const e2e::Finished decoded = e2e::RunToEnd(
        {ISC_TRACE, "decode", "--ctg", std::to_string(ctgPort), "--isc", std::to_string(iscPort), capture},
        host.Directory());
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    EXPECT_THAT(DecodedHeaders(decoded.out), UnorderedElementsAreArray(TsharkHeaders(Packets(ctg.frames, headerFields))))
        << decoded.out;
    EXPECT_THAT(DecodedP2PLengths(decoded.out), UnorderedElementsAreArray(counts)) << decoded.out;
    EXPECT_EQ(host.Stop(), 0);
}

} // namespace
} // namespace wireshark_test
