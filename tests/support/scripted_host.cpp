// The scripted test host and the Qx services it plays.
#include "tests/support/scripted_host.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kit/byte_order.h"
#include "platform/kit/result_text.h"
#include "platform/kit/text.h"
#include "wire/ebcdic037.h"

namespace scripted {

namespace {

// Plays the host for the connector: a test sets the scene and queues outcomes, the connector calls
// the extern "C" services, and the test then reads what was recorded. A service call reaches the
// single ScriptedHost, where Play picks one outcome; Apply then carries it into the conversation's
// context, outside the lock. One lock, lock_, guards scene, scripts and records, and mutexLock_
// guards the emulated mutexes; where both are held, lock_ is taken first. Conversations and their
// contexts live until Reset, so a test must not keep references to them beyond it.
constexpr const char *serviceNames[] = {
#define SCRIPTED_SERVICE_NAME(service, name) name,
    SCRIPTED_SERVICES(SCRIPTED_SERVICE_NAME)
#undef SCRIPTED_SERVICE_NAME
};

// "3 outcomes", "1 outcome".
std::string Counted(size_t count, const std::string &thing)
{
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

std::string Format(const char *format, va_list args)
{
    // The measuring pass uses up the argument list it is given, so it works on a copy and leaves
    // args for the pass that writes. After the call the caller's list is used up and may only be
    // ended.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0)
        return "<bad format>";
    std::string text(static_cast<size_t>(length), '\0');
    // The size counts the terminator, which lands on the string's own closing zero.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

char *HeapCopy(ScriptedHost &host, const std::string &text)
{
    // Allocating through the host makes the copy count as an allocation of the connector: it can
    // be made to fail by FailMallocCall, and it shows as left over unless QxFree gets it.
    auto *copy = static_cast<char *>(host.Allocate(text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void Apply(ConversationContext &context, const Outcome &outcome)
{
    // A field that the outcome leaves unset keeps its value in the context. The atomic stores let
    // another thread watch the same fields through atomics while the outcome is applied.
    if (outcome.state)
        std::atomic_ref<int32_t>(context.state).store(*outcome.state);
    if (outcome.commsError)
        std::atomic_ref<int32_t>(context.commsError).store(*outcome.commsError);
    // Flags are added to those already set; an outcome can't clear one except through its effect.
    if (outcome.asyncFlags != 0)
        std::atomic_ref<uint8_t>(context.asyncFlags).fetch_or(outcome.asyncFlags);
    // The effect runs last, so it sees the new state and flags and may override them. No host lock
    // is held here, so it may call the host's own methods.
    if (outcome.effect)
        outcome.effect(context);
}

} // namespace

// --- Services -----------------------------------------------------------------

const char *NameOf(Service service)
{
    // The enumerator's value is the index, so the table has to keep the order of the enumerators.
    return serviceNames[static_cast<size_t>(service)];
}

std::optional<Service> ServiceNamed(std::string_view name)
{
    for (size_t i = 0; i < std::size(serviceNames); ++i)
        if (name == serviceNames[i])
            return static_cast<Service>(i);
    return std::nullopt;
}

// --- Conversation -----------------------------------------------------------

void Conversation::Next(Service service, Outcome outcome)
{
    // A conversation has no lock of its own: its script, store and sends are guarded by the host's
    // lock, because services may use them from other threads.
    std::lock_guard guard(ScriptedHost::Instance().lock_);
    script_[service].push_back(std::move(outcome));
}

void Conversation::ClearScript(Service service)
{
    std::lock_guard guard(ScriptedHost::Instance().lock_);
    script_.erase(service);
}

void Conversation::SetStore(const std::string &section, const std::string &item, const std::string &value)
{
    std::lock_guard guard(ScriptedHost::Instance().lock_);
    // Setting an item again replaces its value. For this conversation the item hides a host-wide
    // one of the same section and name; RemoveStore brings that one back into view.
    store_[{section, item}] = value;
}

void Conversation::RemoveStore(const std::string &section, const std::string &item)
{
    std::lock_guard guard(ScriptedHost::Instance().lock_);
    store_.erase({section, item});
}

Bytes Conversation::Received() const
{
    std::lock_guard guard(ScriptedHost::Instance().lock_);
    // Copied under the lock because AppendReceived may move the buffer and change its length in
    // the same step.
    return Bytes(context.receiveBuffer, context.receiveBuffer + context.receivedLength);
}

Bytes Conversation::Transported() const
{
    std::lock_guard guard(ScriptedHost::Instance().lock_);
    // Joins the sends in order, so a test can check the byte stream without caring how it was
    // split; Sends keeps the boundaries.
    Bytes all;
    for (const Bytes &send : sends_)
        all.insert(all.end(), send.begin(), send.end());
    return all;
}

std::vector<Bytes> Conversation::Sends() const
{
    std::lock_guard guard(ScriptedHost::Instance().lock_);
    return sends_;
}

std::optional<int32_t> Conversation::ReceiveTimeout() const
{
    std::lock_guard guard(ScriptedHost::Instance().lock_);
    return receiveTimeout_;
}

// --- ScriptedHost: the scene ------------------------------------------------

ScriptedHost &ScriptedHost::Instance()
{
    static ScriptedHost host;
    return host;
}

void ScriptedHost::Reset()
{
    std::lock_guard guard(lock_);
    ResetLocked();
}

void ScriptedHost::ResetLocked()
{
    // Blocks the connector never freed are released here, so one test's leftovers do not reach the
    // next. Pointers to them are dead afterwards.
    for (auto &[pointer, size] : allocations_)
        std::free(pointer);
    allocations_.clear();
    conversations_.clear();
    byContext_.clear();
    endpoints_.clear();
    local_.clear();
    store_.clear();
    functions_.clear();
    script_.clear();
    xnlText_.reset();
    // Until a test sets an error text, QxXnlErrorText reports that there is none.
    xnlResult_ = ResultNotFound;
    timestamp_ = "2026-12-22 12:00:00.000";
    logs_.clear();
    traces_.clear();
    dumps_.clear();
    calls_.clear();
    callCounts_.clear();
    problems_.clear();
    mallocCount_ = 0;
    formatCount_ = 0;
    failMallocIn_ = 0;
    fallibleCalls_.clear();
    failServiceIn_ = 0;
    serviceFailure_ = {};
    // Taken while lock_ is held. Code that holds mutexLock_ must therefore not go on to take
    // lock_, or two threads could block each other.
    std::lock_guard mutexGuard(mutexLock_);
    acquisitions_.clear();
    watchedMutex_ = nullptr;
}

Conversation &ScriptedHost::NewConversation(const ConversationSetup &setup)
{
    std::lock_guard guard(lock_);
    auto conversation = std::make_unique<Conversation>();
    ConversationContext &context = conversation->context;
    context.conversationId = setup.conversationId;
    context.listenerName = setup.listenerName;
    context.listenerDetail = setup.listenerDetail;
    context.state = setup.state;
    context.endpointId = setup.endpointId;
    context.transportHandle = setup.transportHandle;
    context.transportSession = setup.transportSession;
    // An address or port longer than its field is cut to fit, with its terminator kept.
    std::snprintf(context.peerAddress, sizeof context.peerAddress, "%s", setup.peerAddress.c_str());
    std::snprintf(context.peerPort, sizeof context.peerPort, "%s", setup.peerPort.c_str());
    context.direction = setup.direction;
    // The storage gets its size before the context takes pointers into it; resizing it later
    // without updating those pointers would leave them dangling.
    conversation->receiveStorage_.resize(setup.receiveCapacity);
    conversation->sendStorage_.resize(setup.sendCapacity);
    context.receiveBuffer = conversation->receiveStorage_.data();
    context.sendBuffer = conversation->sendStorage_.data();
    Conversation &result = *conversation;
    // The services receive only a context pointer, and this map leads from it back to the
    // conversation. The key stays good because the conversation is a heap object that does not
    // move when the list grows.
    byContext_[&context] = conversation.get();
    conversations_.push_back(std::move(conversation));
    return result;
}

void ScriptedHost::AddEndpoint(uint32_t endpointId, uint32_t type)
{
    std::lock_guard guard(lock_);
    // Each endpoint is its own heap object, so a pointer handed out by QxFindEndpoint survives the
    // adding of others. Adding the same id again destroys the earlier object.
    endpoints_[endpointId] = std::make_unique<QxEndpoint>(QxEndpoint{endpointId, type});
}

void ScriptedHost::SetLocalItem(const std::string &section, const std::string &item, const std::string &value)
{
    std::lock_guard guard(lock_);
    local_[{section, item}] = value;
}

void ScriptedHost::RemoveLocalItem(const std::string &section, const std::string &item)
{
    std::lock_guard guard(lock_);
    local_.erase({section, item});
}

void ScriptedHost::SetStore(const std::string &section, const std::string &item, const std::string &value)
{
    std::lock_guard guard(lock_);
    store_[{section, item}] = value;
}

void ScriptedHost::RemoveStore(const std::string &section, const std::string &item)
{
    std::lock_guard guard(lock_);
    store_.erase({section, item});
}

void ScriptedHost::AddFunction(const std::string &name, void *entry)
{
    std::lock_guard guard(lock_);
    functions_[name] = entry;
}

void ScriptedHost::Next(Service service, Outcome outcome)
{
    std::lock_guard guard(lock_);
    script_[service].push_back(std::move(outcome));
}

void ScriptedHost::ClearScript(Service service)
{
    std::lock_guard guard(lock_);
    script_.erase(service);
}

void ScriptedHost::FailMallocCall(size_t callsFromNow)
{
    std::lock_guard guard(lock_);
    // Counts from 1: with 2, the next allocation succeeds, the one after it returns null, and
    // later ones succeed again. 0 turns the failure off.
    failMallocIn_ = callsFromNow;
}

void ScriptedHost::FailServiceCall(size_t callsFromNow, Outcome outcome)
{
    std::lock_guard guard(lock_);
    // Counts the calls that InjectedLocked sees, whichever service they belong to, so a test can
    // walk a failure through a path by raising the number from 1. 0 means no failure.
    failServiceIn_ = callsFromNow;
    serviceFailure_ = std::move(outcome);
}

void ScriptedHost::SetXnlErrorText(std::optional<std::string> text, int32_t result)
{
    std::lock_guard guard(lock_);
    xnlText_ = std::move(text);
    xnlResult_ = result;
}

void ScriptedHost::SetTimestamp(const std::string &text)
{
    std::lock_guard guard(lock_);
    timestamp_ = text;
}

void ScriptedHost::WatchMutex(const QxMutex *mutex)
{
    // The watched mutex belongs to the mutex state, so it is guarded by mutexLock_ and not by
    // lock_.
    std::lock_guard guard(mutexLock_);
    watchedMutex_ = mutex;
}

// --- ScriptedHost: the records ----------------------------------------------

void ScriptedHost::ClearRecords()
{
    // Clears what a test's preparation recorded. Problems, open allocations, scripts and mutex
    // acquisitions stay, so misuse during the preparation still shows at the end.
    std::lock_guard guard(lock_);
    logs_.clear();
    traces_.clear();
    dumps_.clear();
    calls_.clear();
    callCounts_.clear();
    mallocCount_ = 0;
    formatCount_ = 0;
    fallibleCalls_.clear();
}

std::vector<std::string> ScriptedHost::Logs() const
{
    std::lock_guard guard(lock_);
    // The records are handed out as copies, so a caller can go through them while other threads
    // add more.
    return logs_;
}

std::vector<std::string> ScriptedHost::TraceTexts() const
{
    std::lock_guard guard(lock_);
    std::vector<std::string> texts;
    for (const TraceLine &line : traces_)
        texts.push_back(line.text);
    return texts;
}

std::vector<TraceLine> ScriptedHost::Traces() const
{
    std::lock_guard guard(lock_);
    return traces_;
}

std::vector<HexDumpCall> ScriptedHost::Dumps() const
{
    std::lock_guard guard(lock_);
    return dumps_;
}

std::vector<std::string> ScriptedHost::Calls() const
{
    std::lock_guard guard(lock_);
    return calls_;
}

size_t ScriptedHost::CallCount(Service service) const
{
    std::lock_guard guard(lock_);
    auto found = callCounts_.find(service);
    // A service that was not called has no entry, and looking it up with find avoids creating one.
    return found == callCounts_.end() ? 0 : found->second;
}

size_t ScriptedHost::MallocCount() const
{
    std::lock_guard guard(lock_);
    return mallocCount_;
}

std::vector<std::string> ScriptedHost::FallibleCalls() const
{
    std::lock_guard guard(lock_);
    return fallibleCalls_;
}

size_t ScriptedHost::FormatCount() const
{
    std::lock_guard guard(lock_);
    return formatCount_;
}

size_t ScriptedHost::OutstandingAllocations() const
{
    std::lock_guard guard(lock_);
    return allocations_.size();
}

std::vector<std::string> ScriptedHost::Problems() const
{
    std::lock_guard guard(lock_);
    return problems_;
}

std::vector<std::string> ScriptedHost::Unplayed() const
{
    std::lock_guard guard(lock_);
    std::vector<std::string> unplayed;
    // A queue that Play has emptied stays in the map, so empty ones are passed over here.
    const auto note = [&](const std::map<Service, std::deque<Outcome>> &script, const std::string &whose) {
        for (const auto &[service, outcomes] : script)
            if (!outcomes.empty())
                unplayed.push_back(Counted(outcomes.size(), "outcome") + " of " + NameOf(service) + whose);
    };
    for (const auto &conversation : conversations_)
        note(conversation->script_, " for conversation " + std::to_string(conversation->context.conversationId));
    note(script_, " host-wide");
    // After FailServiceCall(3) and one fallible call the counter stands at 2, and the text says
    // "still 2 fallible calls away".
    if (failServiceIn_ != 0)
        unplayed.push_back("an injected service failure, still " + Counted(failServiceIn_, "fallible call") + " away");
    if (failMallocIn_ != 0)
        unplayed.push_back("an injected QxMalloc failure, still " + Counted(failMallocIn_, "call") + " away");
    return unplayed;
}

void ScriptedHost::DropScript()
{
    // Drops queued outcomes and pending failures only; the records, the scene and the allocations
    // stay for whoever reads them next.
    std::lock_guard guard(lock_);
    for (auto &conversation : conversations_)
        conversation->script_.clear();
    script_.clear();
    failServiceIn_ = 0;
    serviceFailure_ = {};
    failMallocIn_ = 0;
}

bool ScriptedHost::MutexFree(const QxMutex &mutex) const
{
    std::lock_guard guard(mutexLock_);
    // The first word is the owning thread's number and the second how often it holds the mutex.
    // Thread numbers start at 1, so 0 can stand for no owner.
    return mutex.words[0] == 0 && mutex.words[1] == 0;
}

size_t ScriptedHost::MutexAcquisitions(const QxMutex &mutex) const
{
    std::lock_guard guard(mutexLock_);
    auto found = acquisitions_.find(&mutex);
    return found == acquisitions_.end() ? 0 : found->second;
}

bool ScriptedHost::AwaitMutexWaiter(const QxMutex &mutex, std::chrono::milliseconds bound)
{
    std::unique_lock guard(mutexLock_);
    // AcquireMutex counts itself as a waiter under mutexLock_ and gives that lock up only by going
    // to sleep. Once this returns true, the other thread had therefore really begun to wait. False
    // means the bound passed with no waiter.
    return mutexReleased_.wait_for(guard, bound, [&] {
        auto found = waiters_.find(&mutex);
        return found != waiters_.end() && found->second != 0;
    });
}

size_t ScriptedHost::ReleaseConversations()
{
    std::lock_guard guard(lock_);
    for (auto &conversation : conversations_) {
        void *data = conversation->context.connectorData;
        // Connector data still attached to a conversation is freed without counting as left over.
        // Erasing it from the record first makes sure that only a block of this host is freed, and
        // only once.
        if (data != nullptr && allocations_.erase(data) == 1)
            std::free(data);
        conversation->context.connectorData = nullptr;
    }
    // Blocks that the connector data merely pointed to are counted. With two conversations holding
    // data and one string hanging from the first, the result is 1.
    const size_t leaked = allocations_.size();
    for (auto &[pointer, size] : allocations_)
        std::free(pointer);
    allocations_.clear();
    return leaked;
}

// --- ScriptedHost: what the services use ------------------------------------

Conversation *ScriptedHost::Find(ConversationContext *context)
{
    // The lock is dropped before the caller uses the result, which is fine as long as no Reset
    // runs meanwhile. An unknown or null context gives null.
    std::lock_guard guard(lock_);
    auto found = byContext_.find(context);
    return found == byContext_.end() ? nullptr : found->second;
}

Outcome ScriptedHost::Play(Service service, ConversationContext *context, Outcome fallback)
{
    Outcome outcome;
    {
        std::lock_guard guard(lock_);
        // The call is recorded before an outcome is chosen, so calls that fail count too.
        calls_.push_back(NameOf(service));
        ++callCounts_[service];
        // An injected failure comes before the queues and takes nothing from them; the outcome
        // scripted for this call is left for the next one.
        if (std::optional<Outcome> injected = InjectedLocked(service))
            return std::move(*injected);
        std::deque<Outcome> *queue = nullptr;
        // The conversation's own queue comes first and the host-wide one only when that is missing
        // or empty. With one outcome in each, the first call gets the conversation's, the second
        // the shared one and the third the fallback. A null context goes straight to the shared
        // queue.
        if (auto found = byContext_.find(context); found != byContext_.end()) {
            auto own = found->second->script_.find(service);
            if (own != found->second->script_.end() && !own->second.empty())
                queue = &own->second;
        }
        if (queue == nullptr) {
            auto shared = script_.find(service);
            if (shared != script_.end() && !shared->second.empty())
                queue = &shared->second;
        }
        if (queue == nullptr)
            return fallback;
        outcome = std::move(queue->front());
        queue->pop_front();
    }
    return outcome;
}

std::optional<Outcome> ScriptedHost::Injected(Service service)
{
    // For services that have no outcome to play but can still be made to fail. They call Record
    // themselves, as this notes only the fallible call.
    std::lock_guard guard(lock_);
    return InjectedLocked(service);
}

std::optional<Outcome> ScriptedHost::InjectedLocked(Service service)
{
    // Noted whether or not a failure is pending, so a test can run a path once, count its fallible
    // calls and then fail each in turn.
    fallibleCalls_.push_back(NameOf(service));
    // The first test keeps a counter of 0 from wrapping round. With 2, the first call lowers it to
    // 1 and goes on; the second reaches 0 and takes the failure, and later calls find it off.
    if (failServiceIn_ == 0 || --failServiceIn_ != 0)
        return std::nullopt;
    return std::move(serviceFailure_);
}

void ScriptedHost::Record(Service service)
{
    std::lock_guard guard(lock_);
    // Counts a call without noting it as fallible; a service that can fail pairs this with
    // Injected.
    calls_.push_back(NameOf(service));
    ++callCounts_[service];
}

void ScriptedHost::Log(std::string message)
{
    std::lock_guard guard(lock_);
    ++formatCount_;
    logs_.push_back(std::move(message));
}

void ScriptedHost::Trace(TraceLine line)
{
    std::lock_guard guard(lock_);
    ++formatCount_;
    traces_.push_back(std::move(line));
}

void ScriptedHost::Dump(HexDumpCall dump)
{
    std::lock_guard guard(lock_);
    ++formatCount_;
    dumps_.push_back(std::move(dump));
}

void ScriptedHost::CountFormat()
{
    std::lock_guard guard(lock_);
    ++formatCount_;
}

void *ScriptedHost::Allocate(size_t size)
{
    std::lock_guard guard(lock_);
    ++mallocCount_;
    // A refused allocation has already been counted in mallocCount_, so the count covers attempts
    // and not only successes.
    if (failMallocIn_ != 0 && --failMallocIn_ == 0)
        return nullptr;
    // At least one byte is requested, because malloc may answer a size of 0 with null, which the
    // connector would take for a failure.
    void *pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer != nullptr)
        allocations_[pointer] = size;
    return pointer;
}

void ScriptedHost::Release(void *pointer)
{
    if (pointer == nullptr)
        return;
    std::lock_guard guard(lock_);
    // An unknown pointer, such as one freed twice, is reported and left alone instead of damaging
    // the heap. The report is added directly because Problem would take lock_ again.
    if (allocations_.erase(pointer) == 0) {
        problems_.push_back("QxFree of memory the host did not allocate");
        return;
    }
    std::free(pointer);
}

void ScriptedHost::Problem(std::string text)
{
    std::lock_guard guard(lock_);
    problems_.push_back(std::move(text));
}

std::optional<std::string> ScriptedHost::StoreItem(ConversationContext *context, const std::string &section,
                                                   const std::string &item) const
{
    std::lock_guard guard(lock_);
    // The conversation's own item wins even when its value is empty; only a missing one leads to
    // the host-wide store.
    if (auto found = byContext_.find(context); found != byContext_.end()) {
        auto own = found->second->store_.find({section, item});
        if (own != found->second->store_.end())
            return own->second;
    }
    auto shared = store_.find({section, item});
    return shared == store_.end() ? std::nullopt : std::optional<std::string>(shared->second);
}

std::optional<std::string> ScriptedHost::LocalItem(const std::string &section, const std::string &item) const
{
    std::lock_guard guard(lock_);
    auto found = local_.find({section, item});
    return found == local_.end() ? std::nullopt : std::optional<std::string>(found->second);
}

const QxEndpoint *ScriptedHost::Endpoint(uint32_t endpointId) const
{
    std::lock_guard guard(lock_);
    auto found = endpoints_.find(endpointId);
    return found == endpoints_.end() ? nullptr : found->second.get();
}

void *ScriptedHost::Function(const std::string &name) const
{
    std::lock_guard guard(lock_);
    auto found = functions_.find(name);
    return found == functions_.end() ? nullptr : found->second;
}

std::pair<std::optional<std::string>, int32_t> ScriptedHost::XnlErrorText() const
{
    std::lock_guard guard(lock_);
    return {xnlText_, xnlResult_};
}

std::string ScriptedHost::Timestamp() const
{
    std::lock_guard guard(lock_);
    return timestamp_;
}

void ScriptedHost::AppendReceived(Conversation &conversation, const Bytes &bytes)
{
    std::lock_guard guard(lock_);
    ConversationContext &context = conversation.context;
    const size_t held = context.receivedLength;
    if (held + bytes.size() > conversation.receiveStorage_.size()) {
        // The buffer grows, and may move, as a real host's does.
        Bytes grown(std::max(held + bytes.size(), 2 * conversation.receiveStorage_.size()));
        // Only the held bytes are carried over. With room for 16, 10 held and 10 more arriving, 20
        // are needed and doubling gives 32.
        std::copy_n(context.receiveBuffer, held, grown.begin());
        // After the swap the old storage sits in the local variable and is freed at the end of
        // this block. The context must get the new address, and pointers the connector kept into
        // the old buffer are dead.
        conversation.receiveStorage_.swap(grown);
        context.receiveBuffer = conversation.receiveStorage_.data();
    }
    std::copy(bytes.begin(), bytes.end(), context.receiveBuffer + held);
    context.receivedLength = static_cast<uint32_t>(held + bytes.size());
}

bool ScriptedHost::AppendSend(Conversation &conversation, const void *data, uint32_t length)
{
    std::lock_guard guard(lock_);
    ConversationContext &context = conversation.context;
    const size_t held = context.sendLength;
    if (held + length > conversation.sendStorage_.size()) {
        Bytes grown(std::max<size_t>(held + length, 2 * conversation.sendStorage_.size()));
        std::copy_n(context.sendBuffer, held, grown.begin());
        conversation.sendStorage_.swap(grown);
        context.sendBuffer = conversation.sendStorage_.data();
    }
    // An empty append may come with a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (length != 0)
        std::memcpy(context.sendBuffer + held, data, length);
    context.sendLength = static_cast<uint32_t>(held + length);
    return true;
}

bool ScriptedHost::EnlargeSend(Conversation &conversation, uint32_t size)
{
    std::lock_guard guard(lock_);
    ConversationContext &context = conversation.context;
    // The size is the whole capacity wanted, not an addition, and is met exactly without doubling.
    // A smaller one changes nothing, and sendLength stays as it is either way.
    if (size > conversation.sendStorage_.size()) {
        Bytes grown(size);
        std::copy_n(context.sendBuffer, context.sendLength, grown.begin());
        conversation.sendStorage_.swap(grown);
        context.sendBuffer = conversation.sendStorage_.data();
    }
    return true;
}

void ScriptedHost::RecordSend(Conversation &conversation, const uint8_t *data, uint32_t length)
{
    std::lock_guard guard(lock_);
    // Takes a copy, so later changes to the send buffer do not alter the record. The context's
    // sendLength is not reset here.
    conversation.sends_.emplace_back(data, data + length);
}

void ScriptedHost::NoteReceiveTimeout(Conversation &conversation, int32_t seconds)
{
    std::lock_guard guard(lock_);
    conversation.receiveTimeout_ = seconds;
}

int32_t ScriptedHost::AcquireMutex(QxMutex *mutex, uint32_t thread)
{
    if (mutex == nullptr) {
        Problem("QxAcquireMutex without a mutex");
        return ResultBadParameter;
    }
    std::unique_lock guard(mutexLock_);
    // The owner may take the mutex again, which only deepens its hold; other threads wait until
    // the owner's word is back to 0.
    const auto available = [&] { return mutex->words[0] == 0 || mutex->words[0] == thread; };
    if (!available()) {
        // The count goes up before the notice, so AwaitMutexWaiter finds it when it wakes. The
        // same condition variable also announces releases, which is why each side checks its own
        // condition again after waking.
        ++waiters_[mutex];
        mutexReleased_.notify_all(); // for AwaitMutexWaiter
        mutexReleased_.wait(guard, available);
        --waiters_[mutex];
    }
    mutex->words[0] = thread;
    ++mutex->words[1];
    // Counts nested acquisitions too, unlike the depth, which goes down again on release.
    ++acquisitions_[mutex];
    return ResultOk;
}

int32_t ScriptedHost::ReleaseMutex(QxMutex *mutex, uint32_t thread)
{
    if (mutex == nullptr) {
        Problem("QxReleaseMutex without a mutex");
        return ResultBadParameter;
    }
    std::unique_lock guard(mutexLock_);
    if (mutex->words[0] != thread || mutex->words[1] == 0) {
        // Problem takes lock_, and ResetLocked takes mutexLock_ while holding lock_; letting go
        // first keeps the two orders from meeting in a deadlock.
        guard.unlock();
        Problem("QxReleaseMutex by a thread that does not hold the mutex");
        return ResultFailed;
    }
    // Only the release that matches the first acquisition frees the mutex. After two acquisitions
    // the first release leaves the depth at 1, and the waiters sleep on.
    if (--mutex->words[1] == 0) {
        mutex->words[0] = 0;
        mutexReleased_.notify_all();
    }
    return ResultOk;
}

size_t ScriptedHost::WatchedMutexDepth(uint32_t thread) const
{
    std::lock_guard guard(mutexLock_);
    // A mutex held by another thread counts as 0, so the depth stored with a trace line tells
    // whether the writing thread itself held it.
    if (watchedMutex_ == nullptr || watchedMutex_->words[0] != thread)
        return 0;
    return watchedMutex_->words[1];
}

Bytes Ebcdic(const std::string &text)
{
    return wire::EncodeEbcdic037(text);
}

} // namespace scripted

// --- The Qx services --------------------------------------------------------

using scripted::Conversation;
using scripted::Outcome;
using scripted::ScriptedHost;
using scripted::Service;

namespace {

ScriptedHost &Host()
{
    return ScriptedHost::Instance();
}

// Plays a service of a conversation: its scripted outcome, or the fallback.
int32_t PlayContext(Service service, ConversationContext *context, Outcome fallback = {})
{
    Outcome outcome = Host().Play(service, context, std::move(fallback));
    // Without a context the outcome is still used up, but only its result has an effect.
    if (context != nullptr)
        scripted::Apply(*context, outcome);
    return outcome.result;
}

int32_t PlayReceive(Service service, ConversationContext *context)
{
    Conversation *conversation = Host().Find(context);
    if (conversation == nullptr) {
        Host().Problem(std::string(scripted::NameOf(service)) + " for a context the host does not know");
        return ResultBadParameter;
    }
    // Nothing scripted: the peer closes the conversation.
    Outcome outcome = Host().Play(service, context, Outcome{.result = ResultClosed, .state = StateClosing});
    // The bytes go in before the state and the effect are applied, so whoever sees the new state
    // finds the data already in the buffer.
    if (!outcome.bytes.empty())
        Host().AppendReceived(*conversation, outcome.bytes);
    scripted::Apply(*context, outcome);
    return outcome.result;
}

} // namespace

extern "C" {

const QxEndpoint *QxFindEndpoint(uint32_t endpointId)
{
    Host().Record(Service::FindEndpoint);
    // An injected failure can only show as null here, as the service returns no result code; the
    // outcome's other fields are ignored.
    if (Host().Injected(Service::FindEndpoint))
        return nullptr;
    return Host().Endpoint(endpointId);
}

int32_t QxAuthorizeNewConversation(ConversationContext *ctx)
{
    return PlayContext(Service::AuthorizeNewConversation, ctx);
}

int32_t QxSetReceiveTimeout(ConversationContext *ctx, int32_t seconds)
{
    // Noted before the outcome is played, so ReceiveTimeout gives the value asked for even when
    // the service is scripted to fail.
    if (Conversation *conversation = Host().Find(ctx))
        Host().NoteReceiveTimeout(*conversation, seconds);
    return PlayContext(Service::SetReceiveTimeout, ctx);
}

int32_t QxInitialReceive(ConversationContext *ctx)
{
    return PlayReceive(Service::InitialReceive, ctx);
}

int32_t QxReceiveAdditionalData(ConversationContext *ctx, uint32_t flags)
{
    // Misuse is noted but does not stop the call: the script goes on as planned and the test fails
    // at its end through Problems.
    if (flags != 0)
        Host().Problem("QxReceiveAdditionalData with flags other than 0");
    return PlayReceive(Service::ReceiveAdditionalData, ctx);
}

int32_t QxSignalContext(ConversationContext *ctx, uint32_t signal)
{
    if (signal != SignalEndWait)
        Host().Problem("QxSignalContext with a signal other than 1");
    return PlayContext(Service::SignalContext, ctx);
}

int32_t QxAppendToSendBuffer(ConversationContext *ctx, const void *data, uint32_t length)
{
    // The outcome comes first, so a scripted failure leaves the send buffer as it was.
    const int32_t result = PlayContext(Service::AppendToSendBuffer, ctx);
    if (result != ResultOk)
        return result;
    Conversation *conversation = Host().Find(ctx);
    if (conversation == nullptr || (data == nullptr && length != 0)) {
        Host().Problem("QxAppendToSendBuffer without a known context or data");
        return ResultBadParameter;
    }
    Host().AppendSend(*conversation, data, length);
    return ResultOk;
}

int32_t QxSendResponse(ConversationContext *ctx)
{
    Conversation *conversation = Host().Find(ctx);
    const int32_t result = PlayContext(Service::SendResponse, ctx);
    // Only a successful send is recorded. The buffer and length are read after the outcome was
    // applied, so changes made by its effect are in the record.
    if (result == ResultOk && conversation != nullptr)
        Host().RecordSend(*conversation, ctx->sendBuffer, ctx->sendLength);
    return result;
}

int32_t QxSendData(ConversationContext *ctx, const void *data, uint32_t length)
{
    Conversation *conversation = Host().Find(ctx);
    const int32_t result = PlayContext(Service::SendData, ctx);
    if (result == ResultOk && conversation != nullptr)
        Host().RecordSend(*conversation, static_cast<const uint8_t *>(data), length);
    return result;
}

int32_t QxEnlargeSendBuf(ConversationContext *ctx, uint32_t size)
{
    // As with appending, a scripted failure returns before the buffer is touched, so a test can
    // check that the connector copes with the old capacity.
    const int32_t result = PlayContext(Service::EnlargeSendBuf, ctx);
    if (result != ResultOk)
        return result;
    Conversation *conversation = Host().Find(ctx);
    if (conversation == nullptr) {
        Host().Problem("QxEnlargeSendBuf for a context the host does not know");
        return ResultBadParameter;
    }
    Host().EnlargeSend(*conversation, size);
    return ResultOk;
}

int32_t QxXnlErrorText(uint32_t flags, ConversationContext *ctx, char *text, uint32_t size)
{
    Host().Record(Service::XnlErrorText);
    if (flags != 0 || ctx == nullptr || text == nullptr || size == 0) {
        Host().Problem("QxXnlErrorText with bad arguments");
        return ResultBadParameter;
    }
    auto [scriptedText, result] = Host().XnlErrorText();
    // An injected failure replaces the result only; the text is written all the same, so a
    // connector that uses it without checking the result is found out.
    if (std::optional<Outcome> injected = Host().Injected(Service::XnlErrorText))
        result = injected->result;
    // What the host writes stands in the text even when it reports failure.
    std::snprintf(text, size, "%s", scriptedText ? scriptedText->c_str() : "garbage left by the host");
    return result;
}

const char *QxSimpleErrorDescription(int32_t code, char *text, uint32_t size)
{
    Host().Record(Service::SimpleErrorDescription);
    return kit::DescribeResult(code, text, size);
}

const char *QxErrorName(int32_t code)
{
    Host().Record(Service::ErrorName);
    return kit::ResultName(code);
}

void QxFormatAndLogMsg(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // Formatting comes before any host lock is taken, and the argument list is ended as soon as
    // the text exists.
    std::string message = scripted::Format(format, args);
    va_end(args);
    Host().Record(Service::FormatAndLogMsg);
    Host().Log(std::move(message));
}

int32_t QxFormatAndWriteV(const char *file, uint32_t flags, const char *format, va_list args)
{
    if (flags != 0)
        Host().Problem("QxFormatAndWriteV with flags other than 0");
    std::string text = scripted::Format(format, args);
    // With no context, only a host-wide outcome can be played. The line is recorded below even
    // when the result is a failure.
    const int32_t result = PlayContext(Service::FormatAndWriteV, nullptr);
    // The format is kept beside the finished text. The depth is that of the calling thread at this
    // moment, which shows whether the line was written under the watched mutex.
    Host().Trace({file ? file : "", std::move(text), format, Host().WatchedMutexDepth(QxGetThreadID())});
    return result;
}

int32_t QxHexDump(const char *file, const char *prefix, const void *data, uint32_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    const int32_t result = PlayContext(Service::HexDump, nullptr);
    // The bytes are copied, so the dump keeps the data as it was at the call even if the buffer
    // changes later.
    Host().Dump({file ? file : "", prefix ? prefix : "", scripted::Bytes(bytes, bytes + length),
                 Host().WatchedMutexDepth(QxGetThreadID())});
    return result;
}

char *QxGetContextStoreItemCopy(ConversationContext *ctx, const char *section, const char *item)
{
    Host().Record(Service::GetContextStoreItemCopy);
    if (Host().Injected(Service::GetContextStoreItemCopy))
        return nullptr;
    std::optional<std::string> value = Host().StoreItem(ctx, section, item);
    // Null may mean a missing item, an injected failure or a refused allocation; the connector
    // cannot tell them apart. A copy that is returned must go back through QxFree.
    return value ? scripted::HeapCopy(Host(), *value) : nullptr;
}

char *QxGetLocalConfigItemCopy(const char *section, const char *item)
{
    Host().Record(Service::GetLocalConfigItemCopy);
    if (Host().Injected(Service::GetLocalConfigItemCopy))
        return nullptr;
    // Reads the local items only, which no conversation can override. The copy is owned by the
    // caller, as with the context store.
    std::optional<std::string> value = Host().LocalItem(section, item);
    return value ? scripted::HeapCopy(Host(), *value) : nullptr;
}

int32_t QxCobGetFuncAddr(const char *name, void **entry)
{
    // Whether the name was registered with AddFunction decides the fallback result, and a scripted
    // outcome overrides it.
    void *found = Host().Function(name);
    const int32_t result =
        PlayContext(Service::CobGetFuncAddr, nullptr, Outcome{.result = found ? ResultOk : ResultNotFound});
    // On failure the caller's pointer is left untouched.
    if (result == ResultOk)
        *entry = found;
    return result;
}

int32_t QxCobThreadTidy(void)
{
    return PlayContext(Service::CobThreadTidy, nullptr);
}

void *QxMalloc(size_t size)
{
    return Host().Allocate(size);
}

void QxFree(void *pointer)
{
    Host().Release(pointer);
}

uint32_t QxGetThreadID(void)
{
    static std::atomic<uint32_t> nextThread{1};
    // Each thread draws its number at its first call and keeps it. Numbering starts at 1 because
    // the mutex words use 0 for no owner.
    thread_local const uint32_t thread = nextThread.fetch_add(1);
    return thread;
}

int32_t QxAcquireMutex(QxMutex *mutex, uint32_t thread)
{
    return Host().AcquireMutex(mutex, thread);
}

int32_t QxReleaseMutex(QxMutex *mutex, uint32_t thread)
{
    return Host().ReleaseMutex(mutex, thread);
}

char *QxFormatTimestamp(time_t, char *text, uint32_t size, uint32_t style)
{
    if (style != TimestampDateAndTime)
        Host().Problem("QxFormatTimestamp with a style other than 2");
    Host().CountFormat();
    // The time passed in is ignored in favour of the scene's fixed text, so expected output does
    // not depend on the clock. A text too long for the buffer is cut.
    std::snprintf(text, size, "%s", Host().Timestamp().c_str());
    return text;
}

void QxTranslateEToA(char *text, uint32_t count)
{
    kit::TranslateEToA(text, count, wire::kEbcdic037ToLatin1);
}

int32_t QxTranslateInteger(void *word, uint32_t size, uint32_t from, uint32_t to)
{
    Host().Record(Service::TranslateInteger);
    // Only words of 2 and 4 bytes are accepted; other sizes are noted as misuse and the word stays
    // unchanged.
    if (word == nullptr || (size != 2 && size != 4)) {
        Host().Problem("QxTranslateInteger with bad arguments");
        return ResultBadParameter;
    }
    return kit::TranslateInteger(word, size, from, to);
}

int QxSnprintf(char *text, size_t size, const char *format, ...)
{
    // Counted with the log, trace and dump calls, so a test can check how much formatting a path
    // costs.
    Host().CountFormat();
    va_list args;
    va_start(args, format);
    const int length = kit::FormatText(text, size, format, args);
    va_end(args);
    return length;
}

int QxStrCmpCI(const char *a, const char *b)
{
    return kit::CompareCaseless(a, b);
}

int QxStrCmpCIN(const char *a, const char *b, size_t n)
{
    return kit::CompareCaseless(a, b, n);
}

} // extern "C"
