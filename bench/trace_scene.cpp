// A conversation set up for tracing.
#include "bench/trace_scene.h"

#include <cstdio>
#include <cstring>

#include "conversation/conversation_records.h"
#include "records/connector_data.h"

namespace bench {

// A failed CreateORVData ends the set-up before any trace setting is written, so callers test
// Ready() before using Context().
TraceScene::TraceScene(int32_t kind, int32_t dataTraceLevel, const std::string &traceFile, bool lineTrace)
{
    context_.conversationId = 7;
    context_.state = StateOpen;
    std::snprintf(context_.peerAddress, sizeof context_.peerAddress, "192.0.2.10");
    std::snprintf(context_.peerPort, sizeof context_.peerPort, "40001");
    if (CreateORVData(&context_) != ResultOk)
        return;
    ConnectorData *data = context_.connectorData;
    data->kind = kind;
    data->dataTraceLevel = dataTraceLevel;
    data->traceEnabled = lineTrace ? 1 : 0;
    if (!traceFile.empty()) {
        // The extra byte holds the terminating NUL. The copy comes from QxMalloc because the
        // destructor returns it with QxFree.
        data->traceFile = static_cast<char *>(QxMalloc(traceFile.size() + 1));
        if (data->traceFile != nullptr)
            std::memcpy(data->traceFile, traceFile.c_str(), traceFile.size() + 1);
    }
}

TraceScene::~TraceScene()
{
    if (context_.connectorData == nullptr)
        return;
    // The file name goes first, since its pointer is read from the block freed next.
    QxFree(context_.connectorData->traceFile);
    QxFree(context_.connectorData);
}

void TraceScene::Hold(const std::vector<uint8_t> &bytes)
{
    // The scene keeps its own copy, so receiveBuffer stays valid after the caller's bytes are
    // gone, until the next Hold replaces them.
    receiveStorage_ = bytes;
    context_.receiveBuffer = receiveStorage_.data();
    context_.receivedLength = static_cast<uint32_t>(bytes.size());
}

} // namespace bench
