// The scripted test host: every Qx service, played from a script and recorded.
//
// A test states the scene (the endpoints, the configuration, what the next
// receive brings, what the next send returns), runs the connector, and reads
// what the connector did to the host: the log messages, the trace lines, the
// dumps, the calls, the bytes handed to the transport. Services that take a
// context play that conversation's script first, then the host-wide one, then
// their default: success, and for a receive with nothing scripted, the peer
// closing the conversation. What a test scripts and the connector never asks
// for fails the test at its end (tests/support/script_check.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/host_services.h"

namespace scripted {

using Bytes = std::vector<uint8_t>;

// Every Qx service the host records or plays from a script, and its name in
// the records (Calls, FallibleCalls), which tests compare as text.
#define SCRIPTED_SERVICES(X) \
    X(FindEndpoint, "QxFindEndpoint") \
    X(AuthorizeNewConversation, "QxAuthorizeNewConversation") \
    X(SetReceiveTimeout, "QxSetReceiveTimeout") \
    X(InitialReceive, "QxInitialReceive") \
    X(ReceiveAdditionalData, "QxReceiveAdditionalData") \
    X(SignalContext, "QxSignalContext") \
    X(AppendToSendBuffer, "QxAppendToSendBuffer") \
    X(SendResponse, "QxSendResponse") \
    X(SendData, "QxSendData") \
    X(EnlargeSendBuf, "QxEnlargeSendBuf") \
    X(XnlErrorText, "QxXnlErrorText") \
    X(SimpleErrorDescription, "QxSimpleErrorDescription") \
    X(ErrorName, "QxErrorName") \
    X(FormatAndLogMsg, "QxFormatAndLogMsg") \
    X(FormatAndWriteV, "QxFormatAndWriteV") \
    X(HexDump, "QxHexDump") \
    X(GetContextStoreItemCopy, "QxGetContextStoreItemCopy") \
    X(GetLocalConfigItemCopy, "QxGetLocalConfigItemCopy") \
    X(CobGetFuncAddr, "QxCobGetFuncAddr") \
    X(CobThreadTidy, "QxCobThreadTidy") \
    X(TranslateInteger, "QxTranslateInteger")

enum class Service {
#define SCRIPTED_SERVICE_ENUMERATOR(service, name) service,
    SCRIPTED_SERVICES(SCRIPTED_SERVICE_ENUMERATOR)
#undef SCRIPTED_SERVICE_ENUMERATOR
};

// The service's name as the records hold it: "QxReceiveAdditionalData".
const char *NameOf(Service service);
// The service a record names; none for a name no service has.
std::optional<Service> ServiceNamed(std::string_view name);
inline std::ostream &operator<<(std::ostream &out, Service service)
{
    return out << NameOf(service);
}

// What one call of a scripted service does, in this order: the bytes (a
// receive appends them to the receive buffer), the context words, the
// effect; then the service returns the result.
struct Outcome {
    int32_t result = ResultOk;
    Bytes bytes;
    std::optional<int32_t> state;
    std::optional<int32_t> commsError;
    uint8_t asyncFlags = 0; // bits set in the context's asyncFlags
    std::function<void(ConversationContext &)> effect;
};

struct TraceLine {
    std::string file; // empty: the host's output
    std::string text; // the line as written
    std::string pattern;
    size_t watchedMutexDepth = 0; // how often the writing thread held the watched mutex
};

struct HexDumpCall {
    std::string file;
    std::string prefix;
    Bytes bytes;
    size_t watchedMutexDepth = 0;
};

struct ConversationSetup {
    uint32_t conversationId = 7;
    uint32_t endpointId = 1;
    int32_t state = StateNew;
    int32_t direction = DirectionInbound;
    const char *listenerName = "CTG1";
    const char *listenerDetail = "CTG clients";
    std::string peerAddress = "192.0.2.10";
    std::string peerPort = "40001";
    uint32_t transportHandle = 1;
    uint32_t transportSession = 1;
    size_t receiveCapacity = 4096;
    size_t sendCapacity = 4096;
};

class ScriptedHost;

// A conversation context that the scripted host owns, with its buffers, its
// context store, its script and what was sent to its peer.
class Conversation {
public:
    ConversationContext context{};

    // The next call of this service for this conversation plays the outcome.
    void Next(Service service, Outcome outcome);
    // Drops what is still scripted for this service of this conversation.
    void ClearScript(Service service);
    void SetStore(const std::string &section, const std::string &item, const std::string &value);
    void RemoveStore(const std::string &section, const std::string &item);

    Bytes Received() const; // the bytes held at the start of the receive buffer
    Bytes Transported() const;          // every byte sent to the peer, in order
    std::vector<Bytes> Sends() const;   // each send to the peer
    std::optional<int32_t> ReceiveTimeout() const;

private:
    friend class ScriptedHost;
    Bytes receiveStorage_;
    Bytes sendStorage_;
    std::map<std::pair<std::string, std::string>, std::string> store_;
    std::map<Service, std::deque<Outcome>> script_;
    std::vector<Bytes> sends_;
    std::optional<int32_t> receiveTimeout_;
};

class ScriptedHost {
public:
    static ScriptedHost &Instance();

    // Forgets everything: the scene, the script and the records.
    void Reset();

    // The scene.
    Conversation &NewConversation(const ConversationSetup &setup = {});
    void AddEndpoint(uint32_t endpointId, uint32_t type);
    void SetLocalItem(const std::string &section, const std::string &item, const std::string &value);
    void RemoveLocalItem(const std::string &section, const std::string &item);
    void SetStore(const std::string &section, const std::string &item, const std::string &value);
    void RemoveStore(const std::string &section, const std::string &item);
    void AddFunction(const std::string &name, void *entry);
    void Next(Service service, Outcome outcome); // host-wide script
    // Drops what is still scripted for this service host-wide.
    void ClearScript(Service service);
    void FailMallocCall(size_t callsFromNow);               // 1: the next QxMalloc fails
    // The callsFromNow-th call from now (1: the next) of any service that
    // can fail plays the outcome in place of its script; a service that
    // hands back a pointer gives null. The script stays as it was.
    void FailServiceCall(size_t callsFromNow, Outcome outcome);
    void SetXnlErrorText(std::optional<std::string> text, int32_t result = ResultOk);
    void SetTimestamp(const std::string &text);
    // Trace lines and dumps note how often their writing thread holds this
    // mutex at the moment they are written.
    void WatchMutex(const QxMutex *mutex);

    // Forgets the records and keeps the scene.
    void ClearRecords();

    // The records.
    std::vector<std::string> Logs() const;
    std::vector<std::string> TraceTexts() const;
    std::vector<TraceLine> Traces() const;
    std::vector<HexDumpCall> Dumps() const;
    std::vector<std::string> Calls() const;
    size_t CallCount(Service service) const;
    size_t MallocCount() const;
    std::vector<std::string> FallibleCalls() const; // every call of a service that can fail, in order
    size_t FormatCount() const; // every host service that formats text
    size_t OutstandingAllocations() const;
    std::vector<std::string> Problems() const; // misuse of a service
    // What was scripted and never played, one line for each service of each
    // conversation and of the host-wide script, with how many outcomes are
    // left; and an injected failure whose call never came.
    std::vector<std::string> Unplayed() const;
    // Drops every outcome still scripted and every failure still to come.
    void DropScript();
    bool MutexFree(const QxMutex &mutex) const;
    size_t MutexAcquisitions(const QxMutex &mutex) const;
    // Waits, at most bound, until some thread is held up acquiring the mutex.
    bool AwaitMutexWaiter(const QxMutex &mutex, std::chrono::milliseconds bound);

    // Releases what the host releases when a conversation ends: its
    // connector data. Then frees any allocation still outstanding and returns
    // how many there were.
    size_t ReleaseConversations();

    // Called by the Qx services.
    Conversation *Find(ConversationContext *context);
    Outcome Play(Service service, ConversationContext *context, Outcome fallback);
    // For the services that do not play a script: the injected failure, when
    // this call is the one that fails.
    std::optional<Outcome> Injected(Service service);
    void Record(Service service);
    void Log(std::string message);
    void Trace(TraceLine line);
    void Dump(HexDumpCall dump);
    void CountFormat();
    void *Allocate(size_t size);
    void Release(void *pointer);
    void Problem(std::string text);
    std::optional<std::string> StoreItem(ConversationContext *context, const std::string &section,
                                         const std::string &item) const;
    std::optional<std::string> LocalItem(const std::string &section, const std::string &item) const;
    const QxEndpoint *Endpoint(uint32_t endpointId) const;
    void *Function(const std::string &name) const;
    std::pair<std::optional<std::string>, int32_t> XnlErrorText() const;
    std::string Timestamp() const;
    void AppendReceived(Conversation &conversation, const Bytes &bytes);
    bool AppendSend(Conversation &conversation, const void *data, uint32_t length);
    bool EnlargeSend(Conversation &conversation, uint32_t size);
    void RecordSend(Conversation &conversation, const uint8_t *data, uint32_t length);
    void NoteReceiveTimeout(Conversation &conversation, int32_t seconds);
    int32_t AcquireMutex(QxMutex *mutex, uint32_t thread);
    int32_t ReleaseMutex(QxMutex *mutex, uint32_t thread);
    size_t WatchedMutexDepth(uint32_t thread) const;

private:
    friend class Conversation;
    ScriptedHost() = default;
    void ResetLocked();
    std::optional<Outcome> InjectedLocked(Service service);

    mutable std::mutex lock_;
    std::deque<std::unique_ptr<Conversation>> conversations_;
    std::unordered_map<ConversationContext *, Conversation *> byContext_;
    std::map<uint32_t, std::unique_ptr<QxEndpoint>> endpoints_;
    std::map<std::pair<std::string, std::string>, std::string> local_;
    std::map<std::pair<std::string, std::string>, std::string> store_;
    std::map<std::string, void *> functions_;
    std::map<Service, std::deque<Outcome>> script_;
    std::optional<std::string> xnlText_;
    int32_t xnlResult_ = ResultNotFound;
    std::string timestamp_ = "2026-12-22 12:00:00.000";
    std::vector<std::string> logs_;
    std::vector<TraceLine> traces_;
    std::vector<HexDumpCall> dumps_;
    std::vector<std::string> calls_;
    std::map<Service, size_t> callCounts_;
    std::vector<std::string> problems_;
    std::unordered_map<void *, size_t> allocations_;
    size_t mallocCount_ = 0;
    size_t formatCount_ = 0;
    size_t failMallocIn_ = 0;
    std::vector<std::string> fallibleCalls_;
    size_t failServiceIn_ = 0;
    Outcome serviceFailure_;

    mutable std::mutex mutexLock_;
    std::condition_variable_any mutexReleased_;
    std::unordered_map<const QxMutex *, size_t> acquisitions_;
    const QxMutex *watchedMutex_ = nullptr;
    std::unordered_map<const QxMutex *, size_t> waiters_; // threads held up now
};

// Translates ASCII text to EBCDIC (code page 037), for building packets.
Bytes Ebcdic(const std::string &text);

} // namespace scripted
