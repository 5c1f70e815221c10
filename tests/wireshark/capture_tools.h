// Captures of CTG and P2P conversations, and what tshark reads in them with
// the project's dissector: a capture written from packets the test builds
// (libpcap's writer, no capture rights needed), a capture tcpdump makes on
// loopback while real conversations run, and tshark's fields of each frame.
//
// Nothing here sleeps: tcpdump is ready once it says it is listening on its
// standard error, the capture holds a conversation once its peer's FIN is in
// it, and each wait is bounded by e2e::kBound.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"

namespace wireshark_test {

using Bytes = std::vector<uint8_t>;

// One TCP segment's payload of a conversation, the client's or the server's.
struct Segment {
    bool fromClient;
    Bytes payload;
};

// A TCP connection between 127.0.0.1:clientPort and 127.0.0.1:serverPort:
// the handshake, each segment in turn with its sequence numbers, the close.
struct TcpConversation {
    uint16_t clientPort;
    uint16_t serverPort;
    std::vector<Segment> segments;
};

// Writes the conversations, one after the other, as an Ethernet capture;
// false with the reason when the file cannot be written.
bool WriteCapture(const std::string &path, const std::vector<TcpConversation> &conversations, std::string &error);

// The number of connections in a capture whose client sent its FIN to one of
// the ports, each counted once however often a loaded machine had the FIN
// sent again; -1 while the capture cannot be read whole (tcpdump has not
// written its header yet).
int ClosedConnectionsToPorts(const std::string &path, const std::vector<uint16_t> &ports);

// tcpdump capturing the loopback traffic of the ports into a file.
class LoopbackCapture {
public:
    // Starts tcpdump and waits until it listens; false with tcpdump's own
    // words (or the reason it did not start) when it cannot capture here.
    bool Start(const std::string &path, const std::vector<uint16_t> &ports, std::string &reason);
    // Waits until the capture holds the FINs of count connections to the
    // ports, so that every segment before them is in it.
    bool AwaitClosedConnections(int count);
    // SIGINT, then tcpdump's end; true when it ended by itself.
    bool Stop();

private:
    bool AwaitInStderr(const std::string &text);

    std::string path_;
    std::string stderrPath_;
    std::vector<uint16_t> ports_;
    e2e::ChildProcess tcpdump_;
};

// Why tshark cannot be run here; empty when it can.
std::string TsharkMissing();
std::string TcpdumpMissing();

// What tshark is asked: the capture, the ports of the dissector's
// preferences, a display filter, more options ("-d" for Decode As), and the
// fields of each frame.
struct TsharkQuery {
    std::string capture;
    uint16_t ctgPort = 2006;
    uint16_t iscPort = 2007;
    std::string filter;
    std::vector<std::string> options;
    std::vector<std::string> fields;
};

// One frame's fields: each field's values, in the order of the packets the
// frame ends (a field a frame does not have is absent).
using Frame = std::map<std::string, std::vector<std::string>>;

struct TsharkResult {
    bool ran = false;    // tshark ended with 0, told of no Lua error, and no packet failed the dissector
    std::string command; // the command line, for the failure's message
    std::string err;
    std::vector<Frame> frames; // the frames that have any of the fields
};

TsharkResult RunTshark(const TsharkQuery &query, const std::string &directory);

// The packets of the frames, each one's values of the fields given, taken
// occurrence by occurrence: fields every packet has (the CTG header's, the
// P2P count).
std::vector<std::map<std::string, std::string>> Packets(const std::vector<Frame> &frames,
                                                        const std::vector<std::string> &fields);

// A CTG attach as ctgcall sends it: an FMH-5 naming the program, then the
// data in an Application Data variable.
Bytes CtgAttach(uint32_t session, const std::string &program, const std::string &data);
// A CTG response carrying the data in an Application Data variable.
Bytes CtgResponse(uint32_t session, const std::string &data);
// Sense data as the region sends it: an FMH-7 and its error-log message, in
// a CTG response or bare for a P2P reply.
Bytes SenseData(uint16_t sense, uint16_t qualifier, const std::string &message);

} // namespace wireshark_test
