// The benchmark host and the Qx services it provides: its conversations in
// memory; the context-free services from the kit (isc_kit_services).
#include "bench/memory_host.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bench/trivial_region.h"
#include "host/region_gateway.h"
#include "platform/kit/hex_dump_line.h"
#include "platform/kit/reentrant_mutex.h"
#include "platform/kit/text.h"
#include "wire/ebcdic037.h"

// Plays the host for the connector inside one process, with no sockets. A Qx call that carries a
// conversation context is led back by Of to its MemoryConversation, which copies a stored request
// into the receive buffer, gathers the reply in the send buffer and merely counts what is sent.
// Begin has to come before each run; the measured stretch then opens with the first receive and
// closes with the one that finds no request left. Trace lines and dumps from all threads share one
// TraceFiles behind its lock.
extern "C" int32_t ConnectorMain(uint32_t request, ConversationContext *context);

namespace bench {

namespace {

std::atomic<uint64_t> qxMallocCalls{0};

const QxEndpoint endpoints[] = {
    {ctgEndpointId, EndpointTypeCTG},
    {iscEndpointId, EndpointTypeISC},
};

// The copy comes from QxMalloc, so its owner releases it with QxFree, and it counts in
// QxMallocCalls. Null when the allocation fails.
char *HeapCopy(const std::string &text)
{
    auto *copy = static_cast<char *>(QxMalloc(text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Trace lines and dumps: the named file, opened once and kept open, or the
// host's standard output.
class TraceFiles {
public:
    // Call with the lock held, and use the result only under it: asking for another name closes
    // the file returned before. Append mode makes each write go to the current end, so a file
    // emptied from outside fills again from its start.
    FILE *Open(const char *name)
    {
        if (name == nullptr)
            return stdout;
        // After a failed open file_ is null, so the next call tries again; until one succeeds the
        // output goes to stdout.
        if (file_ == nullptr || name_ != name) {
            if (file_ != nullptr)
                std::fclose(file_);
            name_ = name;
            file_ = std::fopen(name, "a");
        }
        return file_ != nullptr ? file_ : stdout;
    }

    void Flush()
    {
        if (file_ != nullptr)
            std::fflush(file_);
    }

    // Public because callers must hold it from Open until their last write, which keeps the parts
    // of a line together.
    std::mutex lock;

private:
    std::string name_;
    FILE *file_ = nullptr;
};

TraceFiles &Files()
{
    static TraceFiles files;
    return files;
}

} // namespace

// --- MemoryConversation -----------------------------------------------------

MemoryConversation::MemoryConversation(uint32_t endpointId)
{
    // Of returns this address, so the object must stay where it was constructed for as long as its
    // context is in use.
    host_.conversation = this;
    host_.context.endpointId = endpointId;
}

MemoryConversation::~MemoryConversation()
{
    ReleaseConnectorData();
}

void MemoryConversation::Begin(const std::vector<uint8_t> &request, uint32_t requests)
{
    const uint32_t endpointId = host_.context.endpointId;
    // Must precede the reset below, which overwrites the only pointer to this block.
    ReleaseConnectorData();
    host_.context = ConversationContext{};
    host_.context.conversationId = 7;
    host_.context.listenerName = "CTG1";
    host_.context.listenerDetail = "benchmark";
    host_.context.state = StateNew;
    host_.context.endpointId = endpointId;
    host_.context.transportHandle = 1;
    host_.context.transportSession = 1;
    host_.context.direction = DirectionInbound;
    std::snprintf(host_.context.peerAddress, sizeof host_.context.peerAddress, "192.0.2.10");
    std::snprintf(host_.context.peerPort, sizeof host_.context.peerPort, "40001");
    // The peer's own copy of the request, and room for it and its echo
    // before the stretch begins, so that the host grows no buffer while it
    // is measured.
    request_.Reserve(request.size());
    std::memcpy(request_.Data(), request.data(), request.size());
    requestLength_ = static_cast<uint32_t>(request.size());
    receiveStorage_.Reserve(request.size());
    sendStorage_.Reserve(request.size());
    host_.context.receiveBuffer = receiveStorage_.Data();
    host_.context.sendBuffer = sendStorage_.Data();
    requestsLeft_ = requests;
    started_ = false;
    stretch_ = {};
    bytesSent_ = 0;
    sends_ = 0;
}

void MemoryConversation::ReleaseConnectorData()
{
    QxFree(host_.context.connectorData);
    // Cleared so that a second release, such as the destructor's after a benchmark's own, finds
    // nothing to free.
    host_.context.connectorData = nullptr;
}

void MemoryConversation::SetStore(const std::string &section, const std::string &item, const std::string &value)
{
    for (StoreEntry &entry : store_) {
        if (entry.section == section && entry.item == item) {
            entry.value = value;
            return;
        }
    }
    store_.push_back({section, item, value});
}

// Works only for a context that lies at the very start of a HostContext; a member placed ahead of
// it would make the cast read the wrong pointer.
MemoryConversation *MemoryConversation::Of(ConversationContext *context)
{
    return reinterpret_cast<HostContext *>(context)->conversation;
}

// The peer sends its request whole, as a client that waits for each reply
// does, and closes after the last one.
int32_t MemoryConversation::Receive()
{
    ConversationContext &context = host_.context;
    if (!started_) {
        started_ = true;
        // The allocation count is read before the clock here and after it at the end, so that
        // reading it stays outside the measured time.
        stretch_.allocationsAtBegin = HeapAllocations();
        stretch_.begin = std::chrono::steady_clock::now();
    }
    // With 2048 requests, calls 1 to 2048 deliver one each and call 2049 ends the stretch and
    // reports the close.
    if (requestsLeft_ == 0) {
        stretch_.end = std::chrono::steady_clock::now();
        stretch_.allocationsAtEnd = HeapAllocations();
        std::atomic_ref<int32_t>(context.state).store(StateClosing);
        return ResultClosed;
    }
    --requestsLeft_;
    const uint32_t length = requestLength_;
    // Needed only when the caller has left earlier bytes in place: 100 held and 100 more need 200.
    // Growing may move the buffer, so pointers into it do not outlast a receive.
    if (context.receivedLength + length > receiveStorage_.Size()) {
        receiveStorage_.Reserve(context.receivedLength + length, context.receivedLength);
        context.receiveBuffer = receiveStorage_.Data();
    }
    std::memcpy(context.receiveBuffer + context.receivedLength, request_.Data(), length);
    context.receivedLength += length;
    return ResultOk;
}

int32_t MemoryConversation::Append(const void *data, uint32_t length)
{
    ConversationContext &context = host_.context;
    // Comes before the copy because it may replace sendBuffer; for the same reason data must not
    // point into that buffer.
    if (Enlarge(context.sendLength + length) != ResultOk)
        return ResultNoMemory;
    std::memcpy(context.sendBuffer + context.sendLength, data, length);
    context.sendLength += length;
    return ResultOk;
}

// Leaves sendLength alone, so the caller sets it to zero afterwards. Otherwise two 64-byte replies
// would count as 64 and then 128 bytes.
int32_t MemoryConversation::Send()
{
    bytesSent_ += host_.context.sendLength;
    ++sends_;
    return ResultOk;
}

// The size is the total room wanted, not an increase; a smaller one changes nothing.
int32_t MemoryConversation::Enlarge(uint32_t size)
{
    if (size > sendStorage_.Size()) {
        sendStorage_.Reserve(size, host_.context.sendLength);
        host_.context.sendBuffer = sendStorage_.Data();
    }
    return ResultOk;
}

// The pointer leads into the store and may go stale when SetStore adds an entry, so copy the value
// at once.
const std::string *MemoryConversation::StoreItem(const char *section, const char *item) const
{
    for (const StoreEntry &entry : store_) {
        if (entry.section == section && entry.item == item)
            return &entry.value;
    }
    return nullptr;
}

int32_t ConnectRegion()
{
    // Runs on the first call only; later calls get the same result, a failure included. The
    // listener's conversation lives just for this request, and its connector data is released with
    // it.
    static const int32_t started = [] {
        MemoryConversation listener(ctgEndpointId);
        return ConnectorMain(RequestStartGateway, listener.Context());
    }();
    return started;
}

void FlushTraceFiles()
{
    TraceFiles &files = Files();
    std::lock_guard guard(files.lock);
    files.Flush();
}

uint64_t QxMallocCalls()
{
    return qxMallocCalls.load(std::memory_order_relaxed);
}

} // namespace bench

using bench::MemoryConversation;

// --- The Qx services --------------------------------------------------------

const QxEndpoint *QxFindEndpoint(uint32_t endpointId)
{
    for (const QxEndpoint &endpoint : bench::endpoints) {
        if (endpoint.endpointId == endpointId)
            return &endpoint;
    }
    return nullptr;
}

int32_t QxAuthorizeNewConversation(ConversationContext *)
{
    return ResultOk;
}

int32_t QxSetReceiveTimeout(ConversationContext *, int32_t)
{
    // Receives are served from memory and do not wait, so there is nothing to time out.
    return ResultOk;
}

int32_t QxInitialReceive(ConversationContext *ctx)
{
    return MemoryConversation::Of(ctx)->Receive();
}

int32_t QxReceiveAdditionalData(ConversationContext *ctx, uint32_t)
{
    return MemoryConversation::Of(ctx)->Receive();
}

int32_t QxSignalContext(ConversationContext *, uint32_t)
{
    return ResultOk;
}

int32_t QxAppendToSendBuffer(ConversationContext *ctx, const void *data, uint32_t length)
{
    return MemoryConversation::Of(ctx)->Append(data, length);
}

int32_t QxSendResponse(ConversationContext *ctx)
{
    return MemoryConversation::Of(ctx)->Send();
}

int32_t QxSendData(ConversationContext *ctx, const void *, uint32_t length)
{
    MemoryConversation *conversation = MemoryConversation::Of(ctx);
    // Send counts sendLength, so it is lent the length of this data and then put back. With 40
    // bytes pending, sending 12 adds 12 to the total and leaves the 40 pending.
    const uint32_t held = ctx->sendLength;
    ctx->sendLength = length;
    conversation->Send();
    ctx->sendLength = held;
    return ResultOk;
}

int32_t QxEnlargeSendBuf(ConversationContext *ctx, uint32_t size)
{
    return MemoryConversation::Of(ctx)->Enlarge(size);
}

int32_t QxXnlErrorText(uint32_t, ConversationContext *ctx, char *text, uint32_t size)
{
    if (ctx == nullptr || text == nullptr || size == 0)
        return ResultBadParameter;
    // Text longer than the room is cut, still terminated, and reported as ResultOk.
    std::snprintf(text, size, "error %d", static_cast<int>(ctx->commsError));
    return ResultOk;
}

void QxFormatAndLogMsg(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

int32_t QxFormatAndWriteV(const char *file, uint32_t, const char *format, va_list args)
{
    bench::TraceFiles &files = bench::Files();
    std::lock_guard guard(files.lock);
    FILE *out = files.Open(file);
    // This uses up args, so the caller cannot read from it again without a copy made beforehand.
    std::vfprintf(out, format, args);
    std::fputc('\n', out);
    return ResultOk;
}

// Each line as the kit composes it, written on its own.
int32_t QxHexDump(const char *file, const char *prefix, const void *data, uint32_t length)
{
    const kit::DumpPrefix dumpPrefix(prefix != nullptr ? prefix : "");
    // One buffer serves all the lines; the extra byte is for the newline.
    std::string line(kit::DumpLineRoom(dumpPrefix) + 1, ' ');
    bench::TraceFiles &files = bench::Files();
    std::lock_guard guard(files.lock);
    FILE *out = files.Open(file);
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (uint32_t offset = 0; offset < length; offset += kit::dumpBytesPerLine) {
        char *end = kit::PutDumpLine(line.data(), dumpPrefix, offset, bytes + offset,
                                     std::min<size_t>(kit::dumpBytesPerLine, length - offset));
        *end++ = '\n';
        std::fwrite(line.data(), 1, static_cast<size_t>(end - line.data()), out);
    }
    return ResultOk;
}

char *QxGetContextStoreItemCopy(ConversationContext *ctx, const char *section, const char *item)
{
    const std::string *value = MemoryConversation::Of(ctx)->StoreItem(section, item);
    return value != nullptr ? bench::HeapCopy(*value) : nullptr;
}

char *QxGetLocalConfigItemCopy(const char *section, const char *item)
{
    if (std::strcmp(section, "Vandr") == 0 && std::strcmp(item, "Name") == 0)
        return bench::HeapCopy("BENCH");
    return nullptr;
}

int32_t QxCobGetFuncAddr(const char *name, void **entry)
{
    // For any other name the caller's entry pointer is left untouched.
    if (std::strcmp(name, "orvgate") != 0)
        return ResultNotFound;
    *entry = reinterpret_cast<void *>(&bench::TrivialORVGate);
    return ResultOk;
}

int32_t QxCobThreadTidy(void)
{
    return ResultOk;
}

void *QxMalloc(size_t size)
{
    // Counts the call before its outcome is known, so failed allocations are included.
    bench::qxMallocCalls.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}

void QxFree(void *pointer)
{
    std::free(pointer);
}

uint32_t QxGetThreadID(void)
{
    static std::atomic<uint32_t> nextThread{1};
    // Each thread draws its number on its first call and keeps it; numbering starts at 1.
    thread_local const uint32_t thread = nextThread.fetch_add(1);
    return thread;
}

int32_t QxAcquireMutex(QxMutex *mutex, uint32_t thread)
{
    return kit::AcquireMutex(mutex, thread);
}

int32_t QxReleaseMutex(QxMutex *mutex, uint32_t thread)
{
    return kit::ReleaseMutex(mutex, thread);
}

void QxTranslateEToA(char *text, uint32_t count)
{
    kit::TranslateEToA(text, count, wire::kEbcdic037ToLatin1);
}
