#include "tools/isc-trace/packet_trace.h"

#include <cstring>

#include "records/connector_data.h"
#include "records/module_state.h"
#include "trace/data_trace.h"

namespace isctrace {

void TracePacket(Kind kind, Level level, uint32_t conversation, bool received, const uint8_t *bytes, size_t length,
                 const LineSink &sink)
{
    ConnectorData data = connectorDataTemplate;
    data.kind = kind == Kind::Ctg ? KindCTG : KindISC;
    data.dataTraceLevel = static_cast<int32_t>(level);
    ConversationContext context{};
    context.connectorData = &data;
    context.conversationId = conversation;
    // The decoder reads the packet where it lies; the trace takes it as the
    // whole packet, held in the receive buffer or handed to a send.
    auto *packet = const_cast<uint8_t *>(bytes);
    const auto size = static_cast<uint32_t>(length);
    SetTraceSink(&sink);
    if (received) {
        context.receiveBuffer = packet;
        context.receivedLength = size;
        DataTrace(&context, TraceReceived, packet, size, size);
    } else {
        DataTrace(&context, TraceSent, packet, size, 0);
    }
    SetTraceSink(nullptr);
}

} // namespace isctrace
