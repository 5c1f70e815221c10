// A trace file's dumps back to bytes: each dumped packet rebuilt from its
// lines (offset 0 starts a packet), kept by conversation and direction in
// the order of the file, and written as one file per conversation and
// direction or as a capture of one TCP connection per conversation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <string>
#include <vector>

namespace isctrace {

struct DumpedPacket {
    uint64_t conversation = 0;
    bool received = false;
    std::vector<uint8_t> bytes;
};

struct Dumps {
    std::vector<DumpedPacket> packets;
    std::vector<std::string> notes; // packets cut by the dump cap, lines out of place
};

Dumps ReadDumps(std::istream &trace);

// NNNN-received.bin and NNNN-sent.bin in directory, the number as wide as the
// host writes it. Returns false, with the reason on problems, when a file
// cannot be written.
bool WriteConversationFiles(const Dumps &dumps, const std::string &directory, std::FILE *problems);

// The server's port of the made-up connections, and a conversation's client port.
inline constexpr uint16_t kUndumpServerPort = 2006;
uint16_t UndumpClientPort(uint64_t conversation);

// linkType: DLT_EN10MB or DLT_RAW.
bool WriteDumpCapture(const Dumps &dumps, const std::string &path, int linkType, std::FILE *problems);

} // namespace isctrace
