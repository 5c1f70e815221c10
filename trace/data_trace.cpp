// The data trace.
//
// The lines (or the dump) of one packet are written under the module-wide
// trace mutex, held from the first to the last, so that no other line of any
// conversation falls between them; the trace writer takes the same mutex
// again, on the same thread, for each line. The data trace follows the
// conversation's data-trace level alone, whatever its line trace says, and
// it allocates nothing: the one heap copy is the FMH-7 log message that the
// SNA decoder makes and releases.
#include "trace/data_trace.h"

#include "records/connector_data.h"
#include "records/module_state.h"
#include "trace/sna_decoder.h"
#include "trace/trace_settings.h"
#include "trace/trace_writer.h"
#include "wire/ctg_header.h"

namespace {

// Holds the trace mutex for the calling thread while in scope.
class TraceMutexHold {
public:
    TraceMutexHold()
        : thread_(QxGetThreadID())
    {
        QxAcquireMutex(&traceMutex, thread_);
    }
    ~TraceMutexHold() { QxReleaseMutex(&traceMutex, thread_); }
    TraceMutexHold(const TraceMutexHold &) = delete;
    TraceMutexHold &operator=(const TraceMutexHold &) = delete;

private:
    uint32_t thread_;
};

struct TracedBytes {
    const uint8_t *data;
    uint32_t length;
};

// What to trace of a packet. A received packet that is not yet wholly held,
// or one that is dumped, is traced as the bytes that the latest reception
// added, which stand at the end of what the receive buffer holds.
int32_t ChooseTracedBytes(const ConversationContext *context, int32_t traceDirection, const uint8_t *data,
                          uint32_t length, uint32_t chunkLength, int32_t level, TracedBytes &traced)
{
    if (traceDirection != TraceReceived) {
        traced = {data != nullptr ? data : context->sendBuffer, length != 0 ? length : context->sendLength};
        return ResultOk;
    }
    const uint32_t held = context->receivedLength;
    if (level != DataTraceDump && length <= held) {
        traced = {data != nullptr ? data : context->receiveBuffer, length};
        return ResultOk;
    }
    if (data != nullptr && data != context->receiveBuffer) {
        traced = {data, chunkLength};
        return ResultOk;
    }
    if (chunkLength > held) {
        QxFormatAndLogMsg("ISC connector: Invalid trace length %lu for receive in dump mode (only %lu bytes in buffer)",
                          static_cast<unsigned long>(chunkLength), static_cast<unsigned long>(held));
        return ResultFailed;
    }
    traced = {context->receiveBuffer + (held - chunkLength), chunkLength};
    return ResultOk;
}

void DumpPacket(const ConversationContext *context, const ConnectorData *connectorData, int32_t traceDirection,
                TracedBytes traced)
{
    char prefix[32];
    QxSnprintf(prefix, sizeof prefix, "%04lu%c%%04x: ", static_cast<unsigned long>(context->conversationId),
               traceDirection == TraceReceived ? '>' : '<');
    QxHexDump(connectorData->traceFile, prefix, traced.data, traced.length);
}

const char *DirectionLabel(int32_t kind, int32_t traceDirection)
{
    if (kind != KindCTG)
        return "";
    switch (traceDirection) {
    case TraceReceived:
        return "Receive";
    case TraceSent:
        return "Send";
    default:
        return "";
    }
}

const char *RoleText(uint8_t role, char (&unknown)[16])
{
    switch (role) {
    case wire::kCtgRoleServer:
        return "server";
    case wire::kCtgRoleClient:
        return "client";
    default:
        QxSnprintf(unknown, sizeof unknown, "unknown (0x%2x)", unsigned{role});
        return unknown;
    }
}

const char *TypeText(uint8_t type, char (&unknown)[16])
{
    switch (type) {
    case wire::kCtgTypeResponse:
        return "response";
    case wire::kCtgTypeLuwActive:
        return "LUW-active";
    case wire::kCtgTypeDetach:
        return "detach";
    case wire::kCtgTypeAttach:
        return "attach";
    default:
        QxSnprintf(unknown, sizeof unknown, "unknown (0x%2x)", unsigned{type});
        return unknown;
    }
}

void WriteTraceLine(void *context, const char *format, va_list args)
{
    TraceVPrintf(static_cast<ConversationContext *>(context), format, args);
}

// The header line and the SNA structures of a CTG packet; false when the
// structures were cut short, so that no placeholder follows them.
bool TraceCtgPacket(ConversationContext *context, const char *label, TracedBytes traced, int32_t level)
{
    char roleText[16];
    char typeText[16];
    const wire::CtgHeader header = wire::ReadCtgHeader(traced.data);
    TracePrintf(context, "%s CTG Header  Length: %10lu  Session: %10lu  Role: %8s  Type: %s", label,
                static_cast<unsigned long>(header.totalLength), static_cast<unsigned long>(header.session),
                RoleText(header.role, roleText), TypeText(header.type, typeText));

    if (level < DataTraceStructure || !CarriesSNAStructures(header.type))
        return true;
    const SnaLineSink sink{WriteTraceLine, context};
    return TraceSNAStructures(sink, label, traced.data + wire::kCtgHeaderLength,
                              traced.length - wire::kCtgHeaderLength, header.type);
}

} // namespace

int32_t DataTrace(ConversationContext *context, int32_t traceDirection, const uint8_t *data, uint32_t length,
                  uint32_t chunkLength)
{
    const TraceMutexHold hold;

    ConnectorData *connectorData = ValidConnectorData(context);
    if (connectorData == nullptr)
        return ResultBadParameter;
    const int32_t level = SharedWord(connectorData->dataTraceLevel).load();
    if (level == DataTraceOff)
        return ResultOk;

    TracedBytes traced{};
    if (const int32_t chosen = ChooseTracedBytes(context, traceDirection, data, length, chunkLength, level, traced);
        chosen != ResultOk)
        return chosen;
    if (traced.length == 0)
        return ResultOk;

    if (level == DataTraceDump) {
        DumpPacket(context, connectorData, traceDirection, traced);
        return ResultOk;
    }

    const char *label = DirectionLabel(connectorData->kind, traceDirection);
    if (connectorData->kind == KindCTG) {
        if (traced.length < wire::kCtgHeaderLength)
            return ResultOk;
        if (!TraceCtgPacket(context, label, traced, level))
            return ResultOk;
    } else {
        TracePrintf(context, "%s P2P Packet  Length: %10lu", label,
                    static_cast<unsigned long>(length != 0 ? length : context->sendLength));
    }

    if (level == DataTraceAll)
        TracePrintf(context, "[%s User Data Trace placeholder]", label);
    return ResultOk;
}
