// A region of the end-to-end tests' own: every OrvCall is written as one line
// to the file that the local configuration names ("TestRegion"/"calls"), so
// a test can see what reached the region; CONVERSE echoes the request, INIT
// answers "INIT " and the netname. A request that names an action makes the
// region act on its conversation before it answers: "PUSH" sends "pushed"
// through AsyncAction, "ASYNC-CLOSE" asks the host for an async close,
// "SIGNAL" signals the conversation, "HOLD" never answers: the call holds
// its conversation until the process ends. With "TestRegion"/"gate" naming a
// FIFO, the region's first gateway start waits until a byte comes through it,
// so a test sees the host while it is still starting.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "host/region_gateway.h"
#include "platform/ostrin/region_services.h"

namespace {

std::mutex regionLock;
std::map<uint32_t, std::vector<uint8_t>> taskOutput; // region memory until the task's next call
uint32_t nextToken = 1;
std::string callsFile;
AsyncActionFunction asyncAction = nullptr;

void RecordCall(const std::string &line)
{
    if (callsFile.empty())
        return;
    const int file = open(callsFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file < 0)
        return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = write(file, text.data(), text.size());
    close(file);
}

const char *FunctionName(int32_t function)
{
    switch (function) {
    case INIT:
        return "INIT";
    case CONVERSE:
        return "CONVERSE";
    case CLOSE:
        return "CLOSE";
    case CONTINUE:
        return "CONTINUE";
    default:
        return "UNKNOWN";
    }
}

bool Names(const RegionCallBlock &block, const std::string &word)
{
    const std::string request(reinterpret_cast<const char *>(block.data), block.dataLength);
    return request.find(word) != std::string::npos;
}

void ActOnTheConversation(const RegionCallBlock &block)
{
    if (Names(block, "PUSH")) {
        static const uint8_t pushed[] = {'p', 'u', 's', 'h', 'e', 'd'};
        AsyncActionRequest request{};
        request.context = block.context;
        request.data = pushed;
        request.dataLength = sizeof pushed;
        request.action = AsyncActionSend;
        RecordCall("PUSH returned " + std::to_string(asyncAction(&request)));
    } else if (Names(block, "ASYNC-CLOSE")) {
        RecordCall("ASYNC-CLOSE returned " + std::to_string(QxRequestAsyncClose(block.context)));
    } else if (Names(block, "SIGNAL")) {
        RecordCall("SIGNAL returned " + std::to_string(QxSignalContext(block.context, SignalEndWait)));
    } else if (Names(block, "HOLD")) {
        RecordCall("HOLD");
        for (;;)
            pause();
    }
}

int32_t OrvCall(RegionCallBlock *block)
{
    const uint32_t id = block->context != nullptr ? block->context->conversationId : 0;
    std::string line = std::string(FunctionName(block->function)) + " " + std::to_string(id);
    std::vector<uint8_t> output;
    if (block->function == INIT) {
        const std::string netname(reinterpret_cast<const char *>(block->data), block->dataLength);
        line += " " + netname;
        const std::string greeting = "INIT " + netname;
        output.assign(greeting.begin(), greeting.end());
        // The region takes over the netname text.
        QxFree(const_cast<uint8_t *>(block->data));
    } else if (block->function == CONVERSE) {
        line += " " + std::to_string(block->dataLength);
        output.assign(block->data, block->data + block->dataLength);
    }
    RecordCall(line);
    if (block->function == CONVERSE)
        ActOnTheConversation(*block);

    std::lock_guard guard(regionLock);
    if (block->function == CLOSE) {
        taskOutput.erase(block->taskToken);
        return 0;
    }
    uint32_t token = block->taskToken;
    if (token == 0)
        token = nextToken++;
    std::vector<uint8_t> &held = taskOutput[token];
    held = std::move(output);
    block->taskToken = token;
    block->data = held.empty() ? nullptr : held.data();
    block->dataLength = static_cast<uint32_t>(held.size());
    block->function = REPLY_OPEN;
    return 0;
}

// Opening the FIFO waits for its writer, and the read for the byte.
void WaitAtTheGate()
{
    static bool opened = false;
    char *gate = QxGetLocalConfigItemCopy("TestRegion", "gate");
    if (gate != nullptr && !opened) {
        opened = true;
        const int fifo = open(gate, O_RDONLY | O_CLOEXEC);
        char byte = 0;
        if (fifo >= 0) {
            [[maybe_unused]] const ssize_t got = read(fifo, &byte, 1);
            close(fifo);
        }
    }
    QxFree(gate);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t ORVGate(GatewayCreateBlock *block)
{
    WaitAtTheGate();
    char *calls = QxGetLocalConfigItemCopy("TestRegion", "calls");
    {
        std::lock_guard guard(regionLock);
        if (calls != nullptr)
            callsFile = calls;
    }
    QxFree(calls);
    RecordCall(std::string("GATE ") + (block->regionName != nullptr ? block->regionName : ""));
    asyncAction = block->asyncCallback;
    block->callEntry = OrvCall;
    return 0;
}
