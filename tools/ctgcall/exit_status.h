// ctgcall's exit status: what a run came to, in the one number that scripts
// and probes read. A run stops at its first failure, so a failure outranks
// sense data, and sense data outranks plain replies.
#pragma once

#include <string>

namespace ctgcall {

// The values are the exit statuses themselves: scripts match them, so they
// never change meaning.
enum class Outcome : int {
    Replied = 0,        // every request got all its replies
    Failed = 1,         // anything else: a reply that breaks the wire's rules, a failing system call
    BadCommandLine = 2, // an option ctgcall cannot use, or a --file (or TLS file) it cannot read
    SenseData = 3,      // every request got its replies, and one of them carried SNA sense data
    HostEnded = 4,      // the host refused the conversation (its TLS handshake failed, too), or ended it
                        // before a request's replies came
    TimedOut = 5,       // a request's replies, or the end of its conversation, did not come in time
};

constexpr int ExitStatus(Outcome outcome)
{
    return static_cast<int>(outcome);
}

// A failure ends a run; sense data and replies do not.
constexpr bool IsFailure(Outcome outcome)
{
    return outcome != Outcome::Replied && outcome != Outcome::SenseData;
}

// The exit statuses and what each says, as --help lists them.
std::string ExitStatusHelp();

} // namespace ctgcall
