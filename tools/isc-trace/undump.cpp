/*
 * Rebuilds packets from the dump lines of a trace and writes them out in either of two forms.
 * ReadDumps lists the packets in the order in which their first lines stand, keeping one packet
 * open per conversation and direction so that interleaved dumps come apart. Both writers walk that
 * list from front to back, which keeps each direction's bytes in order. The capture's sequence
 * numbers and times are made up here.
 */
#include "tools/isc-trace/undump.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "tools/isc-trace/capture_writer.h"
#include "tools/isc-trace/dump_lines.h"

namespace isctrace {

namespace {

std::string ConversationText(uint64_t conversation)
{
    char text[32];
    // Four digits are the least, not the most: 7 gives 0007 and 12345 stays whole.
    std::snprintf(text, sizeof text, "%04llu", static_cast<unsigned long long>(conversation));
    return text;
}

std::string PacketName(uint64_t conversation, bool received)
{
    return ConversationText(conversation) + (received ? " received" : " sent");
}

} // namespace

Dumps ReadDumps(std::istream &trace)
{
    Dumps dumps;
    // The packet being rebuilt of each conversation and direction, by index.
    std::map<std::pair<uint64_t, bool>, size_t> open;
    std::string text;
    uint64_t lineNumber = 0;
    while (std::getline(trace, text)) {
        ++lineNumber;
        const DumpLine line = ParseDumpLine(text);
        if (line.what == DumpLine::What::None)
            continue;
        const auto key = std::make_pair(line.conversation, line.received);
        auto found = open.find(key);
        if (line.what == DumpLine::What::LeftOut) {
            dumps.notes.push_back("line " + std::to_string(lineNumber) + ": a packet of " +
                                  PacketName(line.conversation, line.received) + " is cut: " +
                                  std::to_string(line.leftOut) + " more bytes not dumped (trace_dump_max is " +
                                  std::to_string(line.dumpMax) + "); its first " + std::to_string(line.offset) +
                                  " bytes are kept");
            // The rest of this packet was never dumped, so it is closed: a later line with a
            // nonzero offset is then noted and skipped instead of being joined across the hole.
            if (found != open.end())
                open.erase(found);
            continue;
        }
        if (line.offset == 0) {
            dumps.packets.push_back({line.conversation, line.received, {}});
            // An index is kept, not a pointer, because push_back may move the packets. If the key
            // was still open, its earlier packet stays in the list with the bytes it has.
            found = open.insert_or_assign(key, dumps.packets.size() - 1).first;
        } else if (found == open.end() || dumps.packets[found->second].bytes.size() != line.offset) {
            // A line joins only when its offset equals the bytes gathered so far. With 32 held,
            // offset 32 fits, while 48 (a line is lost) or 16 (a line is repeated) is skipped. The
            // packet stays open, so the line that fits may still come.
            dumps.notes.push_back("line " + std::to_string(lineNumber) + ": offset " + std::to_string(line.offset) +
                                  " of " + PacketName(line.conversation, line.received) +
                                  " follows no dump line of the bytes before it; skipped");
            continue;
        }
        std::vector<uint8_t> &bytes = dumps.packets[found->second].bytes;
        bytes.insert(bytes.end(), line.bytes, line.bytes + line.count);
    }
    return dumps;
}

bool WriteConversationFiles(const Dumps &dumps, const std::string &directory, std::FILE *problems)
{
    // The files stay open until the end: each is truncated once, when its first packet comes, and
    // later packets are added behind it.
    std::map<std::pair<uint64_t, bool>, std::ofstream> files;
    for (const DumpedPacket &packet : dumps.packets) {
        const auto key = std::make_pair(packet.conversation, packet.received);
        auto found = files.find(key);
        if (found == files.end()) {
            const std::string name = directory + "/" + ConversationText(packet.conversation) +
                                     (packet.received ? "-received.bin" : "-sent.bin");
            found = files.emplace(key, std::ofstream(name, std::ios::binary | std::ios::trunc)).first;
            if (!found->second) {
                std::fprintf(problems, "isc-trace: %s: %s\n", name.c_str(), std::strerror(errno));
                return false;
            }
        }
        found->second.write(reinterpret_cast<const char *>(packet.bytes.data()),
                            static_cast<std::streamsize>(packet.bytes.size()));
    }
    for (auto &[key, file] : files) {
        // The writes above are not checked one by one. A failed write leaves its mark on the
        // stream, and closing flushes what is still buffered, so one test after the close catches
        // both.
        file.close();
        if (!file) {
            std::fprintf(problems, "isc-trace: the file of %s could not be written\n",
                         PacketName(key.first, key.second).c_str());
            return false;
        }
    }
    return true;
}

uint16_t UndumpClientPort(uint64_t conversation)
{
    // The remainder keeps ports within 10000 to 59999, which fits 16 bits: conversation 7 gets
    // 10007. Conversations less than 50000 apart get different ports.
    return static_cast<uint16_t>(10000 + conversation % 50000);
}

namespace {

// One made-up TCP connection: its handshake when its first packet comes,
// then each packet's bytes at the next sequence numbers of its direction.
struct MadeConnection {
    Endpoint client;
    Endpoint server;
    // Each number serves twice: as the sequence number of the side's next byte, and as what the
    // other side acknowledges.
    uint32_t clientNext = 1001; // after the SYN at 1000
    uint32_t serverNext = 5001;
};

} // namespace

bool WriteDumpCapture(const Dumps &dumps, const std::string &path, int linkType, std::FILE *problems)
{
    CaptureWriter writer(path, linkType);
    if (!writer.Open()) {
        std::fprintf(problems, "isc-trace: %s\n", writer.Problem().c_str());
        return false;
    }
    int64_t tick = 0;
    auto write = [&](const SegmentFields &fields, const uint8_t *bytes, size_t length) {
        // Frames lie one microsecond apart from second 1 on, so time order is the order of
        // writing; tick 1000000 falls on second 2, microsecond 0.
        writer.Write(TcpFrame(linkType, fields, bytes, length), 1 + tick / 1000000, static_cast<int32_t>(tick % 1000000));
        ++tick;
    };
    std::map<uint64_t, MadeConnection> connections;
    for (const DumpedPacket &packet : dumps.packets) {
        auto found = connections.find(packet.conversation);
        if (found == connections.end()) {
            MadeConnection made;
            made.client = LoopbackEndpoint(false, UndumpClientPort(packet.conversation), 1);
            made.server = LoopbackEndpoint(false, kUndumpServerPort, 1);
            // A SYN takes up one sequence number, so 1000 is acknowledged as 1001 and 5000 as
            // 5001. These must agree with the starting values in MadeConnection.
            write({made.client, made.server, 1000, 0, TcpSyn}, nullptr, 0);
            write({made.server, made.client, 5000, 1001, TcpSyn | TcpAck}, nullptr, 0);
            write({made.client, made.server, 1001, 5001, TcpAck}, nullptr, 0);
            found = connections.emplace(packet.conversation, made).first;
        }
        MadeConnection &made = found->second;
        // A received packet came from the client.
        uint32_t &next = packet.received ? made.clientNext : made.serverNext;
        // next is a reference because sending moves it on for the packets that follow; other is
        // only acknowledged, so a copy will do.
        const uint32_t other = packet.received ? made.serverNext : made.clientNext;
        // An IPv4 packet's length has 16 bits, so long packets are split. A client's first packet
        // of 70000 bytes goes as 32768, 32768 and 4464 bytes, at sequence numbers 1001, 33769 and
        // 66537.
        constexpr size_t segmentMost = 32768;
        for (size_t at = 0; at < packet.bytes.size(); at += segmentMost) {
            const size_t length = std::min(segmentMost, packet.bytes.size() - at);
            const SegmentFields fields = packet.received
                                             ? SegmentFields{made.client, made.server, next, other, TcpAck | TcpPsh}
                                             : SegmentFields{made.server, made.client, next, other, TcpAck | TcpPsh};
            write(fields, packet.bytes.data() + at, length);
            // The sum wraps at 32 bits, as TCP sequence numbers do.
            next += static_cast<uint32_t>(length);
        }
    }
    for (auto &[number, made] : connections) {
        // The closing waits until the whole list is written, since a conversation's last packet
        // may lie anywhere in it. A FIN takes up one sequence number too, hence the server
        // acknowledges clientNext + 1.
        write({made.client, made.server, made.clientNext, made.serverNext, TcpFin | TcpAck}, nullptr, 0);
        write({made.server, made.client, made.serverNext, made.clientNext + 1, TcpFin | TcpAck}, nullptr, 0);
    }
    // Single writes return nothing that is tested here, so success is decided by Close.
    if (!writer.Close()) {
        std::fprintf(problems, "isc-trace: %s: could not be written\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace isctrace
