// The trace writer.
//
// A trace line is composed as one printf pattern on the stack: the prefix and
// the "[id:address:port] " header stand in it as literal text (a '%' of a
// peer's address is doubled, so it consumes no argument), then the caller's
// format. The pattern is cut at 255 characters, never inside a conversion,
// and only then expanded, by the host, with the caller's arguments. Nothing
// is allocated.
#include "trace/trace_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <string_view>

#include "records/connector_data.h"
#include "records/module_state.h"

namespace {

// The length of a text of at most size characters, which may have no
// terminator; SIZE_MAX: it has one.
size_t BoundedLength(const char *text, size_t size)
{
    if (size == SIZE_MAX)
        return std::strlen(text);
    const void *end = std::memchr(text, '\0', size);
    return end ? static_cast<size_t>(static_cast<const char *>(end) - text) : size;
}

class LinePattern {
public:
    // Literal text, each '%' doubled so that it consumes no argument; a
    // pair that the cut would split is left out whole.
    void AppendLiteral(const char *text, size_t limit = SIZE_MAX)
    {
        const size_t length = BoundedLength(text, limit);
        for (size_t i = 0; i < length;) {
            const void *percent = std::memchr(text + i, '%', length - i);
            const size_t run = percent ? static_cast<size_t>(static_cast<const char *>(percent) - text) - i : length - i;
            PutRun(text + i, run);
            i += run;
            if (i < length) {
                Put('%');
                Put('%');
                ++i;
            }
        }
    }

    void AppendSignedDecimal(int32_t number)
    {
        char digits[12];
        size_t count = 0;
        int64_t magnitude = number;
        if (magnitude < 0) {
            Put('-');
            magnitude = -magnitude;
        }
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (count > 0)
            Put(digits[--count]);
    }

    void AppendFormat(const char *format) { PutRun(format, BoundedLength(format, capacity - length_)); }

    // Ends the pattern, dropping a conversion that the cut left unfinished.
    const char *Finish()
    {
        text_[IncompleteConversionAt()] = '\0';
        return text_;
    }

private:
    static constexpr size_t capacity = 255;

    void Put(char c)
    {
        if (length_ < capacity)
            text_[length_++] = c;
    }

    // As many of the characters as the pattern has room for.
    void PutRun(const char *run, size_t count)
    {
        count = std::min(count, capacity - length_);
        std::memcpy(text_ + length_, run, count);
        length_ += count;
    }

    // What each character may be inside a conversion, looked up: every line
    // is scanned, so the scan is a table walk.
    enum CharacterClass : uint8_t { Flag = 1, Width = 2, Length = 4, Conversion = 8 };

    static constexpr auto characterClasses = [] {
        std::array<uint8_t, 256> classes{};
        for (const char c : std::string_view("-+ #0'"))
            classes[static_cast<unsigned char>(c)] |= Flag;
        for (const char c : std::string_view("0123456789*."))
            classes[static_cast<unsigned char>(c)] |= Width;
        for (const char c : std::string_view("hlLqjzt"))
            classes[static_cast<unsigned char>(c)] |= Length;
        for (const char c : std::string_view("diouxXeEfFgGaAcspnCSm%"))
            classes[static_cast<unsigned char>(c)] |= Conversion;
        return classes;
    }();

    bool Is(size_t i, CharacterClass wanted) const
    {
        return (characterClasses[static_cast<unsigned char>(text_[i])] & wanted) != 0;
    }

    size_t IncompleteConversionAt() const
    {
        size_t i = 0;
        while (i < length_) {
            const void *percent = std::memchr(text_ + i, '%', length_ - i);
            if (percent == nullptr)
                break;
            i = static_cast<size_t>(static_cast<const char *>(percent) - text_);
            const size_t start = i++;
            while (i < length_ && Is(i, Flag))
                ++i;
            while (i < length_ && Is(i, Width))
                ++i;
            while (i < length_ && Is(i, Length))
                ++i;
            if (i >= length_)
                return start;
            if (!Is(i, Conversion))
                return start; // not a conversion the host can expand
            ++i;
        }
        return length_;
    }

    char text_[capacity + 1];
    size_t length_ = 0;
};

} // namespace

int32_t TracePrintf(ConversationContext *context, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t result = TraceVPrintf(context, format, args);
    va_end(args);
    return result;
}

int32_t TraceVPrintf(ConversationContext *context, const char *format, va_list args)
{
    const uint32_t thread = QxGetThreadID();
    QxAcquireMutex(&traceMutex, thread);

    int32_t result = ResultBadParameter;
    ConnectorData *data = context ? context->connectorData : nullptr;
    if (data != nullptr && format != nullptr) {
        const char *traceFile = data->traceFile;
        char stamp[40] = "";
        LinePattern pattern;
        if (traceFile != nullptr) {
            QxFormatTimestamp(std::time(nullptr), stamp, sizeof stamp, TimestampDateAndTime);
            stamp[sizeof stamp - 1] = '\0';
            pattern.AppendLiteral(stamp);
        } else {
            pattern.AppendLiteral("ISC connector: ");
        }
        pattern.AppendLiteral(" [");
        pattern.AppendSignedDecimal(static_cast<int32_t>(context->conversationId));
        pattern.AppendLiteral(":");
        pattern.AppendLiteral(context->peerAddress, BoundedLength(context->peerAddress, sizeof context->peerAddress));
        pattern.AppendLiteral(":");
        pattern.AppendLiteral(context->peerPort, BoundedLength(context->peerPort, sizeof context->peerPort));
        pattern.AppendLiteral("] ");
        pattern.AppendFormat(format);
        result = QxFormatAndWriteV(traceFile, 0, pattern.Finish(), args);
    }

    QxReleaseMutex(&traceMutex, thread);
    return result;
}

void ReplaceTraceFile(ConnectorData *data, char *traceFile)
{
    const uint32_t thread = QxGetThreadID();
    QxAcquireMutex(&traceMutex, thread);
    char *released = data->traceFile;
    data->traceFile = traceFile;
    QxReleaseMutex(&traceMutex, thread);
    QxFree(released);
}
