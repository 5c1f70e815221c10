// A conversation set up for tracing alone: its context, its buffers and its
// connector data with the trace settings filled in, as the trace reads
// them. The settings are written straight into the connector data, so the
// scene needs nothing of the host but memory and the trace services.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_services.h"

namespace bench {

class TraceScene {
public:
    TraceScene(int32_t kind, int32_t dataTraceLevel, const std::string &traceFile, bool lineTrace = false);
    TraceScene(const TraceScene &) = delete;
    TraceScene &operator=(const TraceScene &) = delete;
    ~TraceScene();

    ConversationContext *Context() { return &context_; }
    bool Ready() const { return context_.connectorData != nullptr; }

    // The bytes stand at the start of the receive buffer, all of them held.
    void Hold(const std::vector<uint8_t> &bytes);

private:
    ConversationContext context_{};
    std::vector<uint8_t> receiveStorage_;
    std::vector<uint8_t> sendStorage_;
};

} // namespace bench
