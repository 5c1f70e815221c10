// The trace settings on any values the context store may hold, read again
// and again as the configuration stamp moves, and trace lines written for
// peers with any address and port texts.
//
// Each reading is checked against the settings as they are meant to be read,
// and each line against the prefix and header it must begin with.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <strings.h>

#include "conversation/conversation_records.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_scene.h"
#include "fuzz/fuzz_targets.h"
#include "records/connector_data.h"
#include "records/module_state.h"
#include "trace/trace_settings.h"
#include "trace/trace_writer.h"

namespace fuzzing {

namespace {

using Value = std::optional<std::string>;

// The defaults are what a reading must leave when an item is missing, empty or not understood. The
// messages are kept in the order they are due, since Reading compares the whole list with what was
// logged.
struct Settings {
    uint32_t traceEnabled = 0;
    int32_t dataTraceLevel = 0;
    uint32_t allMax = 0;
    Value traceFile;
    std::vector<std::string> messages;
};

// Works the settings out afresh from the four stored values, with nothing carried over from the
// reading before: an item that has been removed must bring its setting back to the default. The
// data-trace message comes before the allmax one, and that order is part of the check.
Settings Expected(const Value &trace, const Value &dataTrace, const Value &allMax, const Value &file)
{
    Settings expected;
    // Only the first character counts, in either case: "Yes" and "yellow" switch the trace on,
    // "on" and "1" do not. The cast keeps tolower defined for bytes above 127.
    expected.traceEnabled = trace && !trace->empty() && std::tolower(static_cast<unsigned char>((*trace)[0])) == 'y';
    // Two characters are compared, so "no", "None" and "nothing" all leave level 0 without a
    // message, while a lone "n" goes on to the word list and is reported as unrecognized.
    if (dataTrace && !dataTrace->empty() && strncasecmp(dataTrace->c_str(), "no", 2) != 0) {
        static const std::pair<const char *, int32_t> words[] = {
            {"header", 1}, {"fmh", 2}, {"structure", 2}, {"all", 3}, {"dump", 4}};
        bool known = false;
        // A word must match in full, in any case: "FMH" gives level 2, but "fm" matches nothing,
        // so the level stays 0 and a message is due.
        for (const auto &[word, level] : words)
            if (!known && strcasecmp(dataTrace->c_str(), word) == 0) {
                expected.dataTraceLevel = level;
                known = true;
            }
        if (!known)
            expected.messages.push_back("ISC connector: Unrecognized data-trace option \"" + *dataTrace + "\"");
    }
    if (allMax && !allMax->empty()) {
        char *end = nullptr;
        // The number must reach the end of the text: "12" gives 12, while "12k" stops at the k,
        // leaves allMax at 0 and expects a message. A number too large for 32 bits is capped at
        // UINT32_MAX, and so is "-1", which strtoul wraps round to its largest value.
        const unsigned long number = std::strtoul(allMax->c_str(), &end, 10);
        if (*end != '\0')
            expected.messages.push_back("ISC connector: Illegal value \"" + *allMax + "\" for \"allmax\" parameter");
        else
            expected.allMax = number > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(number);
    }
    // An empty file name is no file: the lines go to the host's output.
    if (file && !file->empty())
        expected.traceFile = file;
    return expected;
}

// A value for one item: none, a text, or the value it had.
Value NextValue(FuzzInput &input, const Value &previous)
{
    // Of the four outcomes two give a new text. Keeping the previous value has a case of its own
    // so that Reading often meets an unchanged file name, which fresh random texts would seldom
    // produce.
    switch (input.Byte() % 4) {
    case 0:
        return std::nullopt;
    case 1:
        return previous;
    default:
        return input.Text(40);
    }
}

// No value removes the item, while an empty text is stored as it is, so the reading meets both a
// missing item and an empty one.
void Store(scripted::Conversation &conversation, const char *item, const Value &value)
{
    if (value)
        conversation.SetStore("Trace", item, *value);
    else
        conversation.RemoveStore("Trace", item);
}

// Returns the first difference found, or an empty text when the reading is as expected. fileBefore
// may point to memory the reading has released, so it is only compared as an address; its text
// comes from the copy in fileBeforeText.
std::string Reading(ConversationContext &context, const Settings &expected, const char *fileBefore,
                    const std::string &fileBeforeText, const std::vector<std::string> &messages)
{
    const ConnectorData &data = *context.connectorData;
    if (data.traceEnabled != expected.traceEnabled)
        return "trace switch read as " + std::to_string(data.traceEnabled);
    if (data.dataTraceLevel != expected.dataTraceLevel)
        return "data-trace level read as " + std::to_string(data.dataTraceLevel);
    if (data.allMax != expected.allMax)
        return "allmax read as " + std::to_string(data.allMax);
    // The first half settles that both sides have a file or neither has, which is what makes it
    // valid to dereference expected.traceFile in the second.
    if (expected.traceFile.has_value() != (data.traceFile != nullptr) ||
        (data.traceFile != nullptr && *expected.traceFile != data.traceFile))
        return "trace file read as " + std::string(data.traceFile ? data.traceFile : "none");
    // The same text must keep the same pointer. An expected file of none equals no string, so a
    // removed file passes over this check.
    if (fileBefore != nullptr && expected.traceFile == fileBeforeText && data.traceFile != fileBefore)
        return "an unchanged trace file was copied again";
    if (messages != expected.messages)
        return "the reading logged " + std::to_string(messages.size()) + " messages, not " +
               std::to_string(expected.messages.size());
    return {};
}

// The literal start of a trace line: prefix and "[id:address:port] ".
std::string LineHeader(const ConversationContext &context, const std::string &prefix)
{
    // The arrays can be filled to their last byte with no NUL, so the length is bounded by the
    // array; a NUL among the random bytes ends the text early.
    const std::string address(context.peerAddress, strnlen(context.peerAddress, sizeof context.peerAddress));
    const std::string port(context.peerPort, strnlen(context.peerPort, sizeof context.peerPort));
    // The id is printed as a signed number: 0xFFFFFFFF appears as -1.
    return prefix + " [" + std::to_string(static_cast<int32_t>(context.conversationId)) + ":" + address + ":" +
           port + "] ";
}

// Gives the context a random peer, writes one trace line in one of three formats and checks what
// the host captured. One line is expected whatever traceEnabled says, and its place and prefix
// follow the trace file that the last reading left.
std::string Line(FuzzInput &input, ConversationContext &context)
{
    scripted::ScriptedHost &host = scripted::ScriptedHost::Instance();
    context.conversationId = input.Word();
    const Bytes address = input.Take(sizeof context.peerAddress);
    const Bytes port = input.Take(sizeof context.peerPort);
    // Take may give fewer bytes than the array holds; without the clearing, the rest of the
    // previous round's address or port would show through.
    std::memset(context.peerAddress, 0, sizeof context.peerAddress);
    std::memset(context.peerPort, 0, sizeof context.peerPort);
    std::copy(address.begin(), address.end(), context.peerAddress);
    std::copy(port.begin(), port.end(), context.peerPort);
    const std::string netname = input.Text();
    const unsigned long count = input.Word();

    const size_t linesBefore = host.Traces().size();
    std::string expectedText;
    size_t formatLength = 0;
// The format must be a string literal, as sizeof measures it. formatLength counts the format as
// written, conversions included and not their output: "OrvCall(CONVERSE) returned %d" counts 29
// whatever the number is.
#define TRACE_AND_EXPECT(text, format, ...)                                                                    \
    do {                                                                                                       \
        TracePrintf(&context, format, __VA_ARGS__);                                                            \
        expectedText = text;                                                                                   \
        formatLength = sizeof format - 1;                                                                      \
    } while (0)
    switch (input.Byte() % 3) {
    case 0:
        TRACE_AND_EXPECT("calling OrvCall(INIT) for netname \"" + netname + "\"",
                         "calling OrvCall(INIT) for netname \"%s\"", netname.c_str());
        break;
    case 1:
        TRACE_AND_EXPECT("received " + std::to_string(count) + " bytes for packet of " + std::to_string(count) +
                             " bytes",
                         "received %lu bytes for packet of %lu bytes", count, count);
        break;
    default:
        TRACE_AND_EXPECT(std::string("OrvCall(CONVERSE) returned ") + std::to_string(static_cast<int>(count)),
                         "OrvCall(CONVERSE) returned %d", static_cast<int>(count));
        break;
    }
#undef TRACE_AND_EXPECT
    const std::vector<scripted::TraceLine> lines = host.Traces();
    if (lines.size() != linesBefore + 1)
        return "a trace call wrote " + std::to_string(lines.size() - linesBefore) + " lines";
    const scripted::TraceLine &line = lines.back();
    const char *traceFile = context.connectorData->traceFile;
    if (line.file != (traceFile ? traceFile : ""))
        return "a line went to the wrong place";

    // The line's pattern holds 255 characters, a '%' of the header taking
    // two; a line whose pattern fits is whole, one that does not begins with
    // as much of the header as fits.
    const std::string header = LineHeader(context, traceFile ? host.Timestamp() : "ISC connector: ");
    // For example, the prefix "ISC connector: ", id 7, an address of 64 '%' and port "80" make a
    // pattern of 152 characters, 64 more than the header itself; with a format of 29 that is 181,
    // so the line must be whole. The netname's length plays no part, being an argument and not
    // pattern.
    size_t patternLength = 0;
    size_t fits = 0;
    for (char c : header) {
        patternLength += c == '%' ? 2 : 1;
        if (patternLength <= 255)
            ++fits;
    }
    if (patternLength + formatLength <= 255) {
        if (line.text != header + expectedText)
            return "a line with the wrong text: " + line.text;
    } else if (line.text.compare(0, fits, header, 0, fits) != 0) {
        return "a line that does not begin with its prefix and header: " + line.text;
    }
    return {};
}

} // namespace

// Each round changes the stored values, moves the stamp, refreshes and checks the settings, then
// writes a line under them. The conversation is closed only after the rounds have passed; a
// problem returns at once, and the scene is reset at the start of the next input.
std::string TraceSettings(const uint8_t *data, size_t size)
{
    ResetScene();
    scripted::ScriptedHost &host = scripted::ScriptedHost::Instance();
    FuzzInput input(data, size);
    scripted::Conversation *conversation = ConversationWithData({.state = StateOpen});
    if (conversation == nullptr)
        return "no connector data";
    ConversationContext &context = conversation->context;

    // Declared outside the loop because NextValue may hand back the value of the round before.
    Value trace, dataTrace, allMax, file;
    for (int reading = 1; reading <= 6 && !input.Empty(); ++reading) {
        trace = NextValue(input, trace);
        dataTrace = NextValue(input, dataTrace);
        allMax = NextValue(input, allMax);
        file = NextValue(input, file);
        Store(*conversation, "trace", trace);
        Store(*conversation, "data-trace", dataTrace);
        Store(*conversation, "allmax", allMax);
        Store(*conversation, "file", file);

        const char *fileBefore = context.connectorData->traceFile;
        const std::string fileBeforeText = fileBefore ? fileBefore : "";
        // The host's log grows over the whole scene, so only the messages after this mark belong
        // to this reading.
        const size_t logsBefore = host.Logs().size();
        // The stamp must move before the refresh; every round gives it a new value, from 1 to 6,
        // which the connector data must then carry.
        configStamp.store(reading);
        if (RefreshTraceSettings(&context) != ResultOk)
            return "a reading refused valid connector data";
        if (context.connectorData->settingsStamp != reading)
            return "the reading did not note the stamp";
        const std::vector<std::string> logs = host.Logs();
        const std::vector<std::string> messages(logs.begin() + static_cast<std::ptrdiff_t>(logsBefore), logs.end());
        std::string problem = Reading(context, Expected(trace, dataTrace, allMax, file), fileBefore,
                                      fileBeforeText, messages);
        if (problem.empty())
            problem = Line(input, context);
        if (!problem.empty())
            return problem;
    }
    if (CloseConversation(&context) != ResultOk)
        return "request 5 failed";
    if (context.connectorData->traceFile != nullptr)
        return "request 5 kept the trace file";
    return SceneProblems();
}

} // namespace fuzzing
