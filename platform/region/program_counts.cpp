/*
 * Counts are kept in one static array indexed by the value of Program. CountCall adds to it from
 * the request path, and WriteProgramCounts renders it as two counter families through an
 * Exposition, which writes and measures in the same pass.
 */
#include "platform/region/program_counts.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace region {
namespace {

struct alignas(64) ProgramCount {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> senses{0};
};

// In the order of Program; the last is every name the region does not know.
constexpr const char *kLabels[] = {"ECHO", "MORE", "PUSH", "QUIT", "(unknown)"};
constexpr size_t kPrograms = sizeof kLabels / sizeof kLabels[0];
// This catches a missing label but not a misplaced one: a new program goes before Unknown, and its
// label at the same position.
static_assert(static_cast<size_t>(Program::Unknown) + 1 == kPrograms, "a label for each program");

ProgramCount counts[kPrograms];

// The exposition as it is written: what fits goes into the caller's buffer,
// and the length counts on beyond it.
class Exposition {
public:
    // A null text is treated as size 0, so the pass only measures.
    Exposition(char *text, uint32_t size) : text_(text), size_(text != nullptr ? size : 0) {}

    void Append(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        // With size_ 100 and length_ 90, room is 10: a 25-character line leaves 9 characters and a
        // NUL, and length_ becomes 115. From then on room is 0, vsnprintf stores nothing and the
        // lines are only counted. Without the comparison the unsigned subtraction would wrap
        // round.
        const size_t room = length_ < size_ ? size_ - length_ : 0;
        va_list arguments;
        va_start(arguments, format);
        const int written = std::vsnprintf(room != 0 ? text_ + length_ : nullptr, room, format, arguments);
        va_end(arguments);
        if (written > 0)
            length_ += static_cast<size_t>(written);
    }

    size_t Length() const { return length_; }

private:
    char *text_;
    size_t size_;
    size_t length_ = 0;
};

void AppendFamily(Exposition &exposition, const char *name, const char *help,
                  std::atomic<uint64_t> ProgramCount::*counter)
{
    exposition.Append("# HELP %s %s\n# TYPE %s counter\n", name, help, name);
    for (size_t program = 0; program < kPrograms; ++program)
        exposition.Append("%s{program=\"%s\"} %llu\n", name, kLabels[program],
                          static_cast<unsigned long long>((counts[program].*counter).load(std::memory_order_relaxed)));
}

} // namespace

void CountCall(Program program, bool sense)
{
    ProgramCount &count = counts[static_cast<size_t>(program)];
    // Relaxed increments lose no count but put the two counters in no order, so a reader may see
    // them from slightly different moments.
    count.calls.fetch_add(1, std::memory_order_relaxed);
    if (sense)
        count.senses.fetch_add(1, std::memory_order_relaxed);
}

int32_t WriteProgramCounts(char *text, uint32_t size)
{
    Exposition exposition(text, size);
    AppendFamily(exposition, "ostrin_region_program_calls_total",
                 "Requests the sample region ran, by program; (unknown): a name it does not know, or none it could read.", &ProgramCount::calls);
    AppendFamily(exposition, "ostrin_region_program_sense_replies_total",
                 "Requests the sample region answered with SNA sense data, by program.",
                 &ProgramCount::senses);
    return static_cast<int32_t>(exposition.Length());
}

} // namespace region
