// The connector's record of one conversation, hung on the host's context.
//
// The driver thread, the host thread of request 5 and the region's threads
// all read it without a lock of its own; the words that cross threads (the
// flags and the context's state and error words) go through SharedWord.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/host_services.h"

inline constexpr uint16_t connectorDataMarker = 0xC1C5;

struct ConnectorData {
    uint16_t marker;            // 0xC1C5 in a valid record
    uint32_t tcaOpen;           // the conversation has a region task to close
    uint32_t regionCalled;      // OrvCall has been called: thread tidy is due
    uint32_t tcaToken;          // the region task's identifier
    uint32_t shutdownRequested; // the region asked for a shutdown
    QxMutex sendMutex;          // keeps output to the client in one piece
    uint32_t multipartSend;     // a multipart send of the region holds sendMutex
    uint32_t announced;         // the conversation has been named in the log
    int32_t kind;               // 0 unknown, 1 ISC, 2 CTG
    int32_t settingsStamp;      // configStamp at the last reading of the settings
    uint32_t traceEnabled;      // line trace on
    int32_t dataTraceLevel;     // 0 off .. 4 dump
    uint32_t allMax;            // the "allmax" setting, kept as read
    char *traceFile;            // owned heap text, or null for the host's output
    uint32_t multipartThread;   // the thread whose identifier holds sendMutex for the region
};

// A new record: the marker and nothing else.
inline constexpr ConnectorData connectorDataTemplate = [] {
    ConnectorData data{};
    data.marker = connectorDataMarker;
    return data;
}();

// A word that another thread may read or write at the same moment.
template <typename Word> inline std::atomic_ref<Word> SharedWord(Word &word)
{
    return std::atomic_ref<Word>(word);
}

// Sets a flag that, once set, stays set for the conversation's life. After the
// first request the flag is only read: a request makes no store that would
// wait for the stores before it to drain.
inline void RaiseFlag(uint32_t &flag)
{
    std::atomic_ref<uint32_t> shared(flag);
    if (shared.load(std::memory_order_relaxed) != 1)
        shared.store(1, std::memory_order_release);
}

inline ConnectorData *ValidConnectorData(const ConversationContext *context)
{
    if (context == nullptr || context->connectorData == nullptr ||
        context->connectorData->marker != connectorDataMarker)
        return nullptr;
    return context->connectorData;
}
