/*
 * Supports the region tests from both sides: it calls the region's entries as a connector would,
 * and it receives what the region pushes back. SetUp creates one gateway per kind constant, each
 * with its own recorder callback, and has to run before a test's first call. Call then fills a
 * fresh block and Continue reuses it, while pushes may arrive on other threads and are kept under
 * the recorder's lock. The packet builders and readers turn test strings into requests and replies
 * back into comparable values. TearDown expects every task to have been closed by the test.
 */
#include "tests/region/region_test.h"

#include <chrono>

#include "platform/region/gateways.h"
#include "platform/region/tasks.h"
#include "tests/support/packets.h"
#include "wire/big_endian.h"
#include "wire/ebcdic037.h"

namespace regiontest {

// Their contents are equal, so only the address can tell one from the other; a single shared array
// would give both gateways the same constant.
const uint8_t iscConstant[4] = {0x00, 0x04, 0x00, 0x00};
const uint8_t ctgConstant[4] = {0x00, 0x04, 0x00, 0x00};

// --- PushRecorder -------------------------------------------------------------

PushRecorder &PushRecorder::Instance()
{
    // The callbacks are plain functions that get nothing but the request, so they find the
    // recorder here. It is shared by all tests in the process, which is why SetUp has to reset it.
    static PushRecorder recorder;
    return recorder;
}

void PushRecorder::Reset()
{
    std::lock_guard guard(lock_);
    requests_.clear();
    // An old hook may hold references to locals of the test that set it, so it must not survive
    // into the next one.
    hook_ = nullptr;
}

void PushRecorder::SetHook(std::function<int32_t(const Pushed &)> hook)
{
    std::lock_guard guard(lock_);
    hook_ = std::move(hook);
}

std::vector<Pushed> PushRecorder::Requests() const
{
    // The result is a copy, so a caller can walk through it while further pushes arrive.
    std::lock_guard guard(lock_);
    return requests_;
}

bool PushRecorder::WaitFor(size_t count) const
{
    std::unique_lock guard(lock_);
    // The count is the total since the last Reset, not the number of new arrivals. Requests that
    // came before the wait count too, because the predicate is tested first.
    return arrived_.wait_for(guard, std::chrono::seconds(30), [&] { return requests_.size() >= count; });
}

int32_t PushRecorder::First(AsyncActionRequest *request)
{
    // Each callback passes its own address, which lets a test see which gateway's callback the
    // region used.
    return Instance().Record(reinterpret_cast<const void *>(&PushRecorder::First), request);
}

int32_t PushRecorder::Second(AsyncActionRequest *request)
{
    return Instance().Record(reinterpret_cast<const void *>(&PushRecorder::Second), request);
}

int32_t PushRecorder::Record(const void *callback, AsyncActionRequest *request)
{
    // The bytes are copied, so the record doesn't depend on the request's memory after the
    // callback returns. A null pointer gives empty bytes as well, and nullData keeps it apart from
    // data of length zero.
    Pushed pushed{callback,
                  request->context,
                  request->action,
                  request->mode,
                  request->data == nullptr,
                  request->data == nullptr ? Bytes{} : Bytes(request->data, request->data + request->dataLength),
                  std::this_thread::get_id()};
    std::function<int32_t(const Pushed &)> hook;
    {
        std::lock_guard guard(lock_);
        requests_.push_back(pushed);
        // The hook is copied out and run without the lock. Some hooks block until the test's
        // thread has moved on, and holding the lock meanwhile would stall Requests, SetHook and
        // WaitFor.
        hook = hook_;
    }
    // Waiters are woken before the hook runs, so a successful WaitFor means the requests were
    // recorded, not that their callbacks have returned.
    arrived_.notify_all();
    return hook ? hook(pushed) : 0;
}

// --- Packets --------------------------------------------------------------------

namespace {

Bytes CtgPacket(uint8_t type, uint32_t session, const Bytes &body)
{
    return packets::CtgPacket(type, session, wire::kCtgRoleClient, body);
}

Bytes Gds(const std::string &data)
{
    return packets::GdsVariable(wire::kGdsApplicationData, data);
}

// Bounds-checked, so that a reply too short for its fields fails the test
// instead of reading past it.
uint32_t BigEndian(const Bytes &bytes, size_t at, int size)
{
    // Checking the last byte covers the whole field: for offset 4 and size 4, at() tests index 7
    // and throws if it is missing, and stepping back 3 gives the start.
    const uint8_t *word = &bytes.at(at + static_cast<size_t>(size) - 1) - (size - 1);
    return size == 2 ? wire::ReadBigEndian16(word) : wire::ReadBigEndian32(word);
}

} // namespace

Bytes CtgAttach(const std::string &program, const std::string &data, uint32_t session)
{
    // The first length byte below counts the ten fixed bytes plus the name, so a four-byte name
    // gives 14. Both lengths are single bytes, which limits the name to 245 bytes.
    const Bytes name = scripted::Ebcdic(program);
    // FMH-5: length, type 05, attach command, flags, three fixed-parameter bytes.
    Bytes body = {static_cast<uint8_t>(10 + name.size()), 0x05, 0x02, 0xFF, 0x00, 0x03, 0xD0, 0x00, 0x00,
                  static_cast<uint8_t>(name.size())};
    body.insert(body.end(), name.begin(), name.end());
    const Bytes gds = Gds(data);
    body.insert(body.end(), gds.begin(), gds.end());
    return CtgPacket(wire::kCtgTypeAttach, session, body);
}

Bytes CtgData(uint8_t type, const std::string &data, uint32_t session)
{
    return CtgPacket(type, session, Gds(data));
}

Bytes P2PRequest(const std::string &program, const std::string &data)
{
    return packets::P2PRequest(scripted::Ebcdic(program), data);
}

CtgReply ReadCtgReply(const Bytes &packet)
{
    // A packet too short for a header reads as all zeros, so the test's comparisons fail.
    if (packet.size() < wire::kCtgHeaderLength)
        return {0, 0, 0, 0, {}};
    // The length word is returned as announced; comparing it with the real size is left to the
    // caller.
    return {BigEndian(packet, 0, 4), BigEndian(packet, wire::kCtgSessionOffset, 4), packet[wire::kCtgRoleOffset],
            packet[wire::kCtgTypeOffset], Bytes(packet.begin() + wire::kCtgHeaderLength, packet.end())};
}

std::string ApplicationData(const Bytes &body)
{
    // The size test comes first so that the fields behind it can be read. The masked length counts
    // its own four-byte header and must cover the whole body: "abc" takes 7 bytes, and anything
    // after it is rejected.
    if (body.size() < 4 || BigEndian(body, 2, 2) != wire::kGdsApplicationData ||
        (BigEndian(body, 0, 2) & wire::kGdsLengthMask) != body.size())
        return "<not a GDS 12FF>";
    return std::string(body.begin() + 4, body.end());
}

Sense ReadSense(const Bytes &body)
{
    // Thirteen bytes are needed because the fixed fields reach up to offset 12. The top bit of the
    // first byte is ignored, and the length at offset 7 has to run exactly to the end of the body.
    if (body.size() < 13 || (body[0] & 0x7F) != 0x07 || body[1] != 0x07 || body[6] == 0 ||
        BigEndian(body, 9, 2) != wire::kGdsErrorLog || BigEndian(body, 7, 2) != body.size() - 7)
        return {0, 0, "<not an FMH-7 with an error log>"};
    const size_t skip = BigEndian(body, 11, 2);
    const size_t length = BigEndian(body, 7 + 3 + skip, 2);
    const size_t text = 7 + 5 + skip;
    if (text + length != body.size())
        return {0, 0, "<error-log message does not fit>"};
    std::string message;
    for (size_t i = text; i < text + length; ++i)
        message.push_back(wire::Latin1Of(body[i]));
    return {static_cast<uint16_t>(BigEndian(body, 2, 2)), static_cast<uint16_t>(BigEndian(body, 4, 2)), message};
}

std::string Text(const Bytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// --- RegionTest ------------------------------------------------------------------

void RegionTest::SetUp()
{
    host.Reset();
    pushes.Reset();
    // Gateways outlive a test, so those of the previous one are dropped before Gate creates them
    // again.
    region::ForgetGateways();
    context.conversationId = 7;
    // CTG gets First and ISC gets Second. A failed assertion here skips the test's body, though
    // TearDown still runs.
    ASSERT_EQ(Gate(ctgConstant, &PushRecorder::First), 0);
    ASSERT_EQ(Gate(iscConstant, &PushRecorder::Second), 0);
    // This comes after both gates, so what their creation recorded is not taken for the test's
    // doing.
    host.ClearRecords();
}

void RegionTest::TearDown()
{
    EXPECT_EQ(region::OpenTaskCount(), 0u) << "tasks left open";
    EXPECT_EQ(host.ReleaseConversations(), 0u) << "host allocations the region kept";
    EXPECT_THAT(host.Problems(), ::testing::IsEmpty());
}

int32_t RegionTest::Gate(const void *kindConstant, AsyncActionFunction callback, const char *regionName)
{
    GatewayCreateBlock gate{};
    gate.kindConstant = kindConstant;
    gate.asyncCallback = callback;
    gate.regionName = regionName;
    gate.gatewayFlags = GATEWAY_FLAGS_CONNECTOR;
    const int32_t result = ORVGate(&gate);
    // The block starts zeroed, so a refused gateway must leave the entry null.
    EXPECT_EQ(gate.callEntry, result == 0 ? &OrvCall : nullptr);
    return result;
}

Reply RegionTest::Call(int32_t function, uint32_t token, const Bytes &request, bool isc)
{
    block = RegionCallBlock{};
    block.kindConstant = isc ? iscConstant : ctgConstant;
    block.regionKindCode = isc ? RegionKindCodeISC : RegionKindCodeCTG;
    block.context = &context;
    block.taskToken = token;
    // An empty request is passed as a null pointer, since an empty vector's data() may or may not
    // be null.
    block.data = request.empty() ? nullptr : request.data();
    block.dataLength = static_cast<uint32_t>(request.size());
    block.function = function;
    const int32_t result = OrvCall(&block);
    // Function, token and data are read after the call, so they are the region's answer and not
    // the input. The bytes are copied and stay usable once the block or its data changes.
    return {result, block.function, block.taskToken, block.data,
            block.data == nullptr ? Bytes{} : Bytes(block.data, block.data + block.dataLength)};
}

Reply RegionTest::Continue()
{
    block.function = CONTINUE;
    const int32_t result = OrvCall(&block);
    return {result, block.function, block.taskToken, block.data,
            block.data == nullptr ? Bytes{} : Bytes(block.data, block.data + block.dataLength)};
}

void RegionTest::Close(uint32_t token, bool isc)
{
    EXPECT_EQ(Call(CLOSE, token, {}, isc).result, 0);
}

} // namespace regiontest
