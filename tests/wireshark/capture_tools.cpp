/*
 * Makes, records and reads packet captures for tests that run a dissector under tshark.
 * WriteCapture lays out invented TCP conversations as Ethernet frames through libpcap, while
 * LoopbackCapture runs tcpdump on the loopback interface and waits on its files until it is
 * listening or enough connections have closed. Its waits use the paths and ports that Start
 * stores, so Start comes first. RunTshark turns tshark's field output into frames, and Packets
 * splits those into single packets. The functions at the end build the payloads that such
 * conversations carry.
 */
#include "tests/wireshark/capture_tools.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <pcap/pcap.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <utility>

#include "tests/support/packets.h"
#include "wire/ebcdic037.h"

namespace wireshark_test {
namespace {

constexpr uint8_t tcpFin = 0x01;
constexpr uint8_t tcpSyn = 0x02;
constexpr uint8_t tcpPush = 0x08;
constexpr uint8_t tcpAck = 0x10;
// These are header lengths without options. Together they make 54 bytes, the distance from the
// start of a frame built here to its payload.
constexpr size_t ethernetLength = 14;
constexpr size_t ipv4Length = 20;
constexpr size_t tcpLength = 20;

void Append16(Bytes &out, uint32_t value)
{
    wire::AppendBigEndian16(out, value);
}

// Adds the header as ten 16-bit words and returns the complement. The checksum field itself must
// still be zero when this is called.
uint16_t Ipv4Checksum(const uint8_t *header)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < ipv4Length; i += 2)
        sum += wire::ReadBigEndian16(header + i);
    // Carries are added back in at the low end, and that can carry again: 0x1FFFE becomes 0xFFFF +
    // 1 = 0x10000, and only a second pass brings it to 1. Hence a loop.
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// One side's sequence number, and the frames of the capture so far.
struct Writer {
    // Borrowed: WriteCapture opens and closes it.
    pcap_dumper_t *dumper;
    uint32_t clientSequence = 1000;
    uint32_t serverSequence = 5000;
    long microseconds = 0;

    // An Ethernet frame of IPv4 and TCP from one side, its sequence
    // numbers moved on by what it carries.
    void Frame(const TcpConversation &conversation, bool fromClient, uint8_t flags, const Bytes &payload)
    {
        // A reference, so that the addition further down moves the member on. The acknowledgement
        // is the other side's next number, as if everything sent so far had arrived.
        uint32_t &sequence = fromClient ? clientSequence : serverSequence;
        const uint32_t acknowledged = fromClient ? serverSequence : clientSequence;
        Bytes frame(12, 0); // both MAC addresses zero, as loopback has them
        Append16(frame, 0x0800);
        const size_t ip = frame.size();
        frame.insert(frame.end(), {0x45, 0x00});
        // The IPv4 length counts both 20-byte headers and the payload but not the Ethernet header:
        // 40 for an empty segment. The field has 16 bits, so one segment can carry at most 65495
        // bytes.
        Append16(frame, static_cast<uint32_t>(ipv4Length + tcpLength + payload.size()));
        // The two zero bytes after the protocol number 0x06 hold the place of the checksum, which
        // is filled in once the header is complete.
        frame.insert(frame.end(), {0x00, 0x00, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00, 127, 0, 0, 1, 127, 0, 0, 1});
        const uint16_t checksum = Ipv4Checksum(frame.data() + ip);
        frame[ip + 10] = static_cast<uint8_t>(checksum >> 8);
        frame[ip + 11] = static_cast<uint8_t>(checksum);
        Append16(frame, fromClient ? conversation.clientPort : conversation.serverPort);
        Append16(frame, fromClient ? conversation.serverPort : conversation.clientPort);
        wire::AppendBigEndian32(frame, sequence);
        // The client's SYN opens the connection and has nothing to acknowledge, so its number is 0
        // and the ACK flag is left off below. Every other frame has both.
        wire::AppendBigEndian32(frame, (flags & tcpSyn) != 0 && fromClient ? 0 : acknowledged);
        // 0x50 states a TCP header of five 4-byte words, which is 20 bytes without options. The
        // TCP checksum is left at zero.
        frame.insert(frame.end(),
                     {0x50, static_cast<uint8_t>(flags | ((flags & tcpSyn) != 0 && fromClient ? 0 : tcpAck)), 0xFF,
                      0xFF, 0x00, 0x00, 0x00, 0x00});
        frame.insert(frame.end(), payload.begin(), payload.end());
        // SYN and FIN each use up one sequence number, as TCP requires. The client's SYN takes it
        // from 1000 to 1001, and a payload of 20 bytes then takes it to 1021.
        sequence += static_cast<uint32_t>(payload.size()) + ((flags & (tcpSyn | tcpFin)) != 0 ? 1 : 0);

        // Frames are one millisecond apart, counted from a fixed time, so equal input gives equal
        // time stamps. The thousandth frame reaches 1000000 microseconds, which becomes one more
        // second and 0 microseconds.
        microseconds += 1000;
        pcap_pkthdr header{};
        header.ts.tv_sec = 1766534400 + microseconds / 1000000;
        header.ts.tv_usec = microseconds % 1000000;
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        // pcap_dump takes the dumper as a u_char pointer because it has the signature of a libpcap
        // packet callback.
        pcap_dump(reinterpret_cast<u_char *>(dumper), &header, frame.data());
    }

    // Writes the three-way handshake, the segments in their order, and a close begun by the
    // client. The client's FIN is the one ClosedConnectionsToPorts looks for. Sequence numbers and
    // time run on into the next conversation, since nothing resets them.
    void Conversation(const TcpConversation &conversation)
    {
        Frame(conversation, true, tcpSyn, {});
        Frame(conversation, false, tcpSyn, {});
        Frame(conversation, true, 0, {});
        for (const Segment &segment : conversation.segments)
            Frame(conversation, segment.fromClient, tcpPush, segment.payload);
        Frame(conversation, true, tcpFin, {});
        Frame(conversation, false, tcpFin, {});
        Frame(conversation, true, 0, {});
    }
};

std::string ProgramOnPath(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/usr/sbin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    // The system folders are tried after PATH, because an ordinary user's PATH may leave them out.
    // An empty result tells callers that the program is missing.
    for (const char *folder : {"/usr/sbin/", "/sbin/"})
        if (access((folder + name).c_str(), X_OK) == 0)
            return folder + name;
    return "";
}

std::string PortFilter(const std::vector<uint16_t> &ports)
{
    std::string filter;
    // Ports 5000 and 5001 give "port 5000 or port 5001". No ports give an empty filter.
    for (const uint16_t port : ports)
        filter += (filter.empty() ? "port " : " or port ") + std::to_string(port);
    return filter;
}

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    // getline does not report an empty part after the last separator. With it added, "a" followed
    // by two tabs gives three parts, so a row of tshark's output keeps its last column even when
    // that is empty.
    if (!text.empty() && text.back() == separator)
        parts.emplace_back();
    return parts;
}

// Waits, within the bound, until done() holds: woken by each change of the
// directory's files and by the child's end.
template <typename Done>
bool AwaitChange(const std::string &directory, const e2e::ChildProcess &child, Done done)
{
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Without a watch there is nothing to wait on, so the condition is checked once and that is
    // the answer.
    if (watch < 0)
        return done();
    // The watch is set before the first check. A change that falls between the check and the poll
    // is then already queued and wakes the poll.
    inotify_add_watch(watch, directory.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + e2e::kBound;
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        pollfd events[2] = {{watch, POLLIN, 0}, {child.Pidfd(), POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time was cut down to whole milliseconds; adding one keeps the last
        // fraction from turning into a run of polls with no wait. The child's entry is left out
        // once it no longer runs, and an interrupted poll just leads to another check.
        if (poll(events, child.Running() ? 2 : 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)
            break;
        char drained[4096];
        // The events' contents do not matter, but they must be read off, or the next poll would
        // return at once. The descriptor does not block, so the loop ends when the queue is empty.
        while (read(watch, drained, sizeof drained) > 0) {
        }
        reached = done();
        // The condition was checked again after the child's end was seen, so its last output has
        // been counted. If it still fails, waiting longer for the child is pointless.
        if (!reached && (events[1].revents & POLLIN) != 0)
            break;
    }
    close(watch);
    return reached;
}

} // namespace

bool WriteCapture(const std::string &path, const std::vector<TcpConversation> &conversations, std::string &error)
{
    // A handle without a device; it only supplies the link type and the snapshot length for the
    // file's header.
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    if (dead == nullptr) {
        error = "pcap_open_dead failed";
        return false;
    }
    pcap_dumper_t *dumper = pcap_dump_open(dead, path.c_str());
    if (dumper == nullptr) {
        // The message belongs to the handle, so it is copied into the error before the handle is
        // closed.
        error = path + ": " + pcap_geterr(dead);
        pcap_close(dead);
        return false;
    }
    Writer writer{dumper};
    for (const TcpConversation &conversation : conversations)
        writer.Conversation(conversation);
    pcap_dump_close(dumper);
    pcap_close(dead);
    return true;
}

// Gives -1 if the file cannot be opened as an Ethernet capture. A caller waiting for a count sees
// that as too few and asks again, which covers a file tcpdump has not begun yet.
int ClosedConnectionsToPorts(const std::string &path, const std::vector<uint16_t> &ports)
{
    char error[PCAP_ERRBUF_SIZE];
    pcap_t *capture = pcap_open_offline(path.c_str(), error);
    if (capture == nullptr)
        return -1;
    if (pcap_datalink(capture) != DLT_EN10MB) {
        pcap_close(capture);
        return -1;
    }
    // A set of port pairs, so a FIN that is sent again does not count as a second connection.
    std::set<std::pair<uint16_t, uint16_t>> closed; // client port, server port
    pcap_pkthdr *header = nullptr;
    const u_char *frame = nullptr;
    // Any result but 1 ends the loop, be it the end of the file or a last record only partly
    // written while tcpdump is still running.
    while (pcap_next_ex(capture, &header, &frame) == 1) {
        // Requires the 54 bytes of the smallest headers and the IPv4 type before any field behind
        // them is read.
        if (header->caplen < ethernetLength + ipv4Length + tcpLength || frame[12] != 0x08 || frame[13] != 0x00)
            continue;
        // The low four bits of the first IPv4 byte give its header length in 4-byte words: 0x45
        // means 5 * 4 = 20 bytes.
        const u_char *tcp = frame + ethernetLength + static_cast<size_t>(frame[ethernetLength] & 0x0F) * 4;
        // IPv4 options can push the TCP header past the 54 bytes checked above, so its end is
        // compared with the captured length again. Protocol 6 is TCP.
        if (tcp + tcpLength > frame + header->caplen || frame[ethernetLength + 9] != 6)
            continue;
        const uint16_t source = wire::ReadBigEndian16(tcp);
        const uint16_t destination = wire::ReadBigEndian16(tcp + 2);
        // Only a FIN sent towards one of the ports counts, so a connection the server alone has
        // closed is not yet included.
        for (const uint16_t port : ports)
            if (destination == port && (tcp[13] & tcpFin) != 0)
                closed.emplace(source, destination);
    }
    pcap_close(capture);
    return static_cast<int>(closed.size());
}

bool LoopbackCapture::Start(const std::string &path, const std::vector<uint16_t> &ports, std::string &reason)
{
    if (reason = TcpdumpMissing(); !reason.empty())
        return false;
    path_ = path;
    ports_ = ports;
    stderrPath_ = path + ".tcpdump-err";
    // With -U tcpdump writes each packet to the file as it arrives. AwaitClosedConnections reads
    // that file during the capture and would otherwise see packets only when a buffer filled.
    const std::vector<std::string> argv = {ProgramOnPath("tcpdump"), "-i", "lo", "-w", path, "-U", PortFilter(ports)};
    if (!tcpdump_.Start(argv, path + ".tcpdump-out", stderrPath_, reason))
        return false;
    // Traffic sent before tcpdump reports that it is listening could be missed, so Start does not
    // return true until then.
    if (AwaitInStderr("listening on"))
        return true;
    // tcpdump is stopped before its error output is read, so that the reason holds all it had to
    // say.
    Stop();
    reason = "tcpdump cannot capture on loopback here: " + e2e::ReadWholeFile(stderrPath_);
    return false;
}

bool LoopbackCapture::AwaitInStderr(const std::string &text)
{
    return AwaitChange(std::filesystem::path(stderrPath_).parent_path().string(), tcpdump_,
                       [&] { return e2e::ReadWholeFile(stderrPath_).find(text) != std::string::npos; });
}

bool LoopbackCapture::AwaitClosedConnections(int count)
{
    // The capture file is counted afresh at each change in its directory, until enough connections
    // have closed, tcpdump ends or the time is up.
    return AwaitChange(std::filesystem::path(path_).parent_path().string(), tcpdump_,
                       [&] { return ClosedConnectionsToPorts(path_, ports_) >= count; });
}

bool LoopbackCapture::Stop()
{
    if (!tcpdump_.Running())
        return true;
    // An interrupt lets tcpdump finish its file in order. Only if it outlasts the bound is it
    // killed, and the false result then tells the caller that the capture may be incomplete.
    tcpdump_.Signal(SIGINT);
    int status = 0;
    if (tcpdump_.Wait(e2e::kBound, status))
        return true;
    tcpdump_.Signal(SIGKILL);
    tcpdump_.Wait(e2e::kBound, status);
    return false;
}

std::string TsharkMissing()
{
    return ProgramOnPath("tshark").empty() ? "tshark is not installed (scripts/install-deps installs it)" : "";
}

std::string TcpdumpMissing()
{
    return ProgramOnPath("tcpdump").empty() ? "tcpdump is not installed (scripts/install-deps installs it)" : "";
}

TsharkResult RunTshark(const TsharkQuery &query, const std::string &directory)
{
    // Each frame becomes one row, with tabs between fields and "|" between several values of one
    // field. The parsing below splits on the same two characters, so they must be changed
    // together.
    std::vector<std::string> argv = {ProgramOnPath("tshark"),
                                     "-X",
                                     "lua_script:" DISSECTOR,
                                     "-o",
                                     "ctg.port:" + std::to_string(query.ctgPort),
                                     "-o",
                                     "p2p.port:" + std::to_string(query.iscPort),
                                     "-r",
                                     query.capture,
                                     "-T",
                                     "fields",
                                     "-E",
                                     "separator=/t",
                                     "-E",
                                     "occurrence=a",
                                     "-E",
                                     "aggregator=|"};
    argv.insert(argv.end(), query.options.begin(), query.options.end());
    if (!query.filter.empty())
        argv.insert(argv.end(), {"-Y", query.filter});
    for (const std::string &field : query.fields)
        argv.insert(argv.end(), {"-e", field});
    // The dissector's own failure on a packet, last, whatever was asked.
    argv.insert(argv.end(), {"-e", "_ws.lua.error"});

    TsharkResult result;
    for (const std::string &argument : argv)
        result.command += (result.command.empty() ? "" : " ") + argument;
    const e2e::Finished run = e2e::RunToEnd(argv, directory);
    result.err = run.err;
    // Lua trouble in the error output counts as a failed run even when tshark exits with 0.
    result.ran = run.exitCode == 0 && run.err.find("Lua") == std::string::npos;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> columns = Split(line, '\t');
        // The error field was asked for last, so it sits just behind the requested ones: with two
        // fields it is column 2. Text in it marks the whole run as failed, but the remaining rows
        // are still read.
        if (columns.size() > query.fields.size() && !columns[query.fields.size()].empty()) {
            result.ran = false;
            result.err += "the dissector failed on a packet: " + line + "\n";
        }
        Frame frame;
        for (size_t i = 0; i < columns.size() && i < query.fields.size(); ++i)
            if (!columns[i].empty())
                frame[query.fields[i]] = Split(columns[i], '|');
        // Frames with none of the requested fields are left out, so a position in the result is
        // not a frame number in the capture.
        if (!frame.empty())
            result.frames.push_back(frame);
    }
    return result;
}

// One TCP segment can hold several packets, whose values tshark lists together under the frame.
// The first values of all fields form the first packet, the second values the next: a = {1, 2} and
// b = {9} give {a:1, b:9} and {a:2}. Values line up only for fields that each packet gives once.
std::vector<std::map<std::string, std::string>> Packets(const std::vector<Frame> &frames,
                                                        const std::vector<std::string> &fields)
{
    std::vector<std::map<std::string, std::string>> packets;
    for (const Frame &frame : frames) {
        size_t count = 0;
        for (const std::string &field : fields)
            if (const auto values = frame.find(field); values != frame.end())
                count = std::max(count, values->second.size());
        for (size_t i = 0; i < count; ++i) {
            std::map<std::string, std::string> packet;
            for (const std::string &field : fields)
                if (const auto values = frame.find(field); values != frame.end() && i < values->second.size())
                    packet[field] = values->second[i];
            packets.push_back(packet);
        }
    }
    return packets;
}

Bytes CtgAttach(uint32_t session, const std::string &program, const std::string &data)
{
    const Bytes name = wire::EncodeEbcdic037(program);
    // The first byte is the length of this part with the name: ten fixed bytes, itself included,
    // so a four-character name gives 14. The last fixed byte is the name's own length. Both are
    // single bytes, which limits the name to 245 characters.
    Bytes body = {static_cast<uint8_t>(10 + name.size()), 0x05, 0x02, 0xFF, 0x00, 0x03, 0xD0, 0x00, 0x00,
                  static_cast<uint8_t>(name.size())};
    body.insert(body.end(), name.begin(), name.end());
    const Bytes variable = packets::GdsVariable(wire::kGdsApplicationData, data);
    body.insert(body.end(), variable.begin(), variable.end());
    return packets::CtgPacket(wire::kCtgTypeAttach, session, wire::kCtgRoleClient, body);
}

Bytes CtgResponse(uint32_t session, const std::string &data)
{
    return packets::CtgPacket(wire::kCtgTypeResponse, session, wire::kCtgRoleServer,
                              packets::GdsVariable(wire::kGdsApplicationData, data));
}

Bytes SenseData(uint16_t sense, uint16_t qualifier, const std::string &message)
{
    // The first 7 is the length of this part: two bytes here, two each for sense and qualifier,
    // and the flag byte. The variable that follows is not counted in it.
    Bytes fmh7 = {0x07, 0x07};
    wire::AppendBigEndian16(fmh7, sense);
    wire::AppendBigEndian16(fmh7, qualifier);
    fmh7.push_back(0x01); // an error-log variable follows
    Bytes log;
    wire::AppendBigEndian16(log, 3);
    // The message is counted before it is encoded, which is right because every character becomes
    // one EBCDIC byte.
    wire::AppendBigEndian16(log, static_cast<uint32_t>(message.size()));
    wire::AppendEbcdic037(log, message);
    const Bytes variable = packets::GdsVariable(wire::kGdsErrorLog, log);
    fmh7.insert(fmh7.end(), variable.begin(), variable.end());
    return fmh7;
}

} // namespace wireshark_test
