// Trace settings.
//
// Read whenever the module's configuration stamp has moved since the last
// reading. A value the connector does not understand is logged on every
// reading and leaves its setting off; the other settings are still read.
#include "trace/trace_settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "records/connector_data.h"
#include "records/module_state.h"
#include "trace/trace_writer.h"

namespace {

// A heap copy of a context-store value, released when it goes out of scope.
class StoreValue {
public:
    StoreValue(ConversationContext *context, const char *item)
        : text_(QxGetContextStoreItemCopy(context, "Trace", item))
    {
    }
    ~StoreValue() { QxFree(text_); }
    StoreValue(const StoreValue &) = delete;
    StoreValue &operator=(const StoreValue &) = delete;

    const char *Text() const { return text_; }
    bool Empty() const { return text_ == nullptr || text_[0] == '\0'; }
    char *Release()
    {
        char *text = text_;
        text_ = nullptr;
        return text;
    }

private:
    char *text_;
};

uint32_t ReadTraceSwitch(ConversationContext *context)
{
    StoreValue value(context, "trace");
    return !value.Empty() && std::tolower(static_cast<unsigned char>(value.Text()[0])) == 'y' ? 1 : 0;
}

struct LevelWord {
    const char *word;
    int32_t level;
};

constexpr LevelWord levelWords[] = {
    {"header", DataTraceHeader}, {"fmh", DataTraceStructure}, {"structure", DataTraceStructure},
    {"all", DataTraceAll},       {"dump", DataTraceDump},
};

int32_t ReadDataTraceLevel(ConversationContext *context)
{
    StoreValue value(context, "data-trace");
    if (value.Empty() || QxStrCmpCIN(value.Text(), "no", 2) == 0)
        return DataTraceOff;
    for (const LevelWord &entry : levelWords)
        if (QxStrCmpCI(value.Text(), entry.word) == 0)
            return entry.level;
    QxFormatAndLogMsg("ISC connector: Unrecognized data-trace option \"%s\"", value.Text());
    return DataTraceOff;
}

uint32_t ReadAllMax(ConversationContext *context)
{
    StoreValue value(context, "allmax");
    if (value.Empty())
        return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(value.Text(), &end, 10);
    if (*end != '\0') {
        QxFormatAndLogMsg("ISC connector: Illegal value \"%s\" for \"allmax\" parameter", value.Text());
        return 0;
    }
    return number > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(number);
}

// An empty name is no file, as a missing one: the host would have no file to
// open, and the lines would be lost instead of reaching its output.
void ReadTraceFile(ConversationContext *context, ConnectorData *data)
{
    StoreValue value(context, "file");
    if (data->traceFile != nullptr && !value.Empty() && std::strcmp(data->traceFile, value.Text()) == 0)
        return;
    ReplaceTraceFile(data, value.Empty() ? nullptr : value.Release());
}

} // namespace

int32_t RefreshTraceSettings(ConversationContext *context)
{
    ConnectorData *data = ValidConnectorData(context);
    if (data == nullptr)
        return ResultBadParameter;

    data->settingsStamp = configStamp.load();
    SharedWord(data->traceEnabled).store(ReadTraceSwitch(context));
    SharedWord(data->dataTraceLevel).store(ReadDataTraceLevel(context));
    data->allMax = ReadAllMax(context);
    ReadTraceFile(context, data);
    return ResultOk;
}
