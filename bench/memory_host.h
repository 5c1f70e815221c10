// The benchmark host: every Qx service, in memory.
//
// A conversation's road (receive, append, send, the mutexes, the thread
// identifier) makes no system call. The peer is one request that the host
// copies into the receive buffer each time the connector asks for bytes, a
// given number of times, and then closes; a send only counts what it would
// have put on the wire. So what a request costs here is the connector's work
// plus what any host must do for it: copy the bytes in and out.
//
// The peer also marks the measured stretch of a conversation: from the
// moment the first request is asked for to the moment the close is, so the
// set-up and the end of a conversation stay out of the figures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/page_buffer.h"
#include "bench/trace_host.h"
#include "host/host_services.h"

namespace bench {

// Endpoint identifiers the benchmark host knows.
inline constexpr uint32_t ctgEndpointId = 1;
inline constexpr uint32_t iscEndpointId = 2;

struct Stretch {
    std::chrono::steady_clock::time_point begin;
    std::chrono::steady_clock::time_point end;
    uint64_t allocationsAtBegin = 0;
    uint64_t allocationsAtEnd = 0;

    double Nanoseconds() const { return std::chrono::duration<double, std::nano>(end - begin).count(); }
    uint64_t Allocations() const { return allocationsAtEnd - allocationsAtBegin; }
};

class MemoryConversation;

// The host's record of a conversation: the context first, so a service finds
// the conversation from the context it is given.
struct HostContext {
    ConversationContext context;
    MemoryConversation *conversation;
};

class MemoryConversation {
public:
    explicit MemoryConversation(uint32_t endpointId = ctgEndpointId);
    MemoryConversation(const MemoryConversation &) = delete;
    MemoryConversation &operator=(const MemoryConversation &) = delete;
    ~MemoryConversation();

    ConversationContext *Context() { return &host_.context; }

    // A fresh conversation in state 3 whose peer sends request `requests`
    // times, then closes.
    void Begin(const std::vector<uint8_t> &request, uint32_t requests);

    // What the host does when a conversation ends: releases the connector
    // data hung on the context.
    void ReleaseConnectorData();

    void SetStore(const std::string &section, const std::string &item, const std::string &value);

    const Stretch &Measured() const { return stretch_; }
    uint64_t BytesSent() const { return bytesSent_; }
    uint32_t Sends() const { return sends_; }

    // Called by the Qx services.
    static MemoryConversation *Of(ConversationContext *context);
    int32_t Receive();
    int32_t Append(const void *data, uint32_t length);
    int32_t Send();
    int32_t Enlarge(uint32_t size);
    const std::string *StoreItem(const char *section, const char *item) const;

private:
    struct StoreEntry {
        std::string section;
        std::string item;
        std::string value;
    };

    HostContext host_{};
    PageBuffer receiveStorage_;
    PageBuffer sendStorage_;
    PageBuffer request_;
    uint32_t requestLength_ = 0;
    std::vector<StoreEntry> store_;
    uint32_t requestsLeft_ = 0;
    bool started_ = false;
    Stretch stretch_;
    uint64_t bytesSent_ = 0;
    uint32_t sends_ = 0;
};

// Starts the benchmark's region through request 6, once per process.
// Returns the result of the request.
int32_t ConnectRegion();

// Heap allocations of the whole process so far: malloc, calloc, realloc and
// so every operator new and QxMalloc.
uint64_t HeapAllocations();
uint64_t QxMallocCalls();

} // namespace bench
