/*
 * Builds the exit-status part of the help text from a table that pairs each outcome with its
 * wording. The number on a line comes from the outcome's own value, so the table's order decides
 * the order of the lines and not the numbers.
 */
#include "tools/ctgcall/exit_status.h"

namespace ctgcall {
namespace {

struct Meaning {
    Outcome outcome;
    const char *text;
};

// Each meaning as --help prints it, its lines indented under the first.
constexpr Meaning kMeanings[] = {
    {Outcome::Replied, "every request got all its replies (QUIT's, then the end of its conversation,\n"
                       "   included)"},
    {Outcome::Failed, "another failure: a reply that breaks the wire's rules, a failing system call"},
    {Outcome::BadCommandLine, "a bad command line, or a --file, --ca, --cert or --key that cannot be read"},
    {Outcome::SenseData, "every request got its replies, and one carried SNA sense data (an FMH-7), as\n"
                         "   for a program the region does not know"},
    {Outcome::HostEnded, "the host refused the conversation (refused or reset the connection, did not\n"
                         "   answer it within --timeout, its name does not resolve, or with --tls the\n"
                         "   handshake failed: its certificate not trusted, no version both allow),\n"
                         "   or closed it (or ended its TLS with an alert) before a request's replies\n"
                         "   all came"},
    {Outcome::TimedOut, "a request's replies did not all come within --timeout, or the host kept the\n"
                        "   conversation open that long after the program's last reply"},
};

} // namespace

std::string ExitStatusHelp()
{
    std::string help = "Exit status:\n";
    for (const Meaning &meaning : kMeanings) {
        std::string text = meaning.text;
        // Continuation lines already start with three blanks; two more bring them to column five,
        // under the first line's text, which follows two blanks, a one-digit status and two
        // blanks. The search resumes after the newline just handled, so the insertion cannot make
        // it find the same one again.
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
            text.insert(at + 1, "  ");
        help += "  " + std::to_string(ExitStatus(meaning.outcome)) + "  " + text + "\n";
    }
    help += "A run stops at its first failure (1, 4 or 5). With --connections, the run's status\n"
            "is that of the first conversation that failed, by number; else 3 if any reply\n"
            "carried sense data; else 0.\n";
    return help;
}

} // namespace ctgcall
