#include "tools/isc-trace/packet_trace.h"

#include <algorithm>

#include "records/connector_data.h"
#include "records/module_state.h"
#include "trace/data_trace.h"
#include "wire/p2p.h"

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
    // whole packet, held in the receive buffer or handed to a send. The host
    // takes a P2P message's count off before the connector sees it, and puts
    // it on after, so the connector traces the message alone.
    const size_t skipped = kind == Kind::Isc ? std::min<size_t>(length, wire::kP2PCountLength) : 0;
    auto *packet = const_cast<uint8_t *>(bytes + skipped);
    const auto size = static_cast<uint32_t>(length - skipped);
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
