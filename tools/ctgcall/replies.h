// The replies ctgcall reads for a request, and how many it expects.
//
// The sample region answers ECHO and QUIT with one reply, MORE with three
// (one per region call), PUSH with an acknowledgement and the three parts of
// the output its region thread pushes, and any other program with one reply
// carrying SNA sense data. On ISC an output with no bytes is not sent at all.
// QUIT's reply is the conversation's last: the host then closes it.
#pragma once

#include <string>

#include "tools/ctgcall/connection.h"
#include "tools/ctgcall/wire.h"

namespace ctgcall {

inline constexpr size_t kReplyLimit = size_t{64} << 20; // more than the host holds for a conversation

struct ExpectedReplies {
    size_t count;
    bool endsConversation;
};

ExpectedReplies RepliesOf(const std::string &program, bool isc, size_t dataSize);

// One reply as the wire carries it: a whole CTG packet, or one P2P message
// without its count.
// Closed only when the host closed the connection before the reply's first
// byte; a reply cut short is Lost.
IoResult ReadReply(Connection &connection, bool isc, Clock::time_point deadline, Bytes &reply, std::string &error);

// Whether the reply carries SNA sense data (an FMH-7) in place of application
// data: how the region says that a request failed.
bool CarriesSenseData(const Bytes &reply, bool isc);

} // namespace ctgcall
