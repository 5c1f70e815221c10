// CTG packets of the kinds a conversation carries, built for the benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

// A whole CTG packet of the given type and role around the payload.
Bytes CtgPacket(uint8_t type, uint8_t role, const Bytes &payload, uint32_t session = 1);

// A GDS variable of application data (0x12FF) holding `data`.
Bytes ApplicationData(const Bytes &data);

// The client's LUW-active packet of exactly `size` bytes: the header and one
// GDS variable of application data.
Bytes LuwRequest(uint32_t size);

// The client's attach of the session: an FMH-5 naming the program, then
// `dataSize` bytes of application data.
Bytes AttachPacket(const std::string &program, uint32_t dataSize, uint32_t session = 1);

// The server's response carrying `dataSize` bytes of application data.
Bytes ResponsePacket(uint32_t dataSize);

// The server's response carrying an FMH-7 with its sense data and an
// error-log variable with the message.
Bytes SenseDataPacket(uint16_t senseCode, uint16_t qualifier, const std::string &message);

// ASCII text in EBCDIC.
Bytes Ebcdic(const std::string &text);

} // namespace bench
