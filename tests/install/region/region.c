/*
 * A region written outside the project, in C, against the installed host
 * ABI headers and libostrin: the least a region exports. ORVGate hands the
 * connector OrvCall for each conversation kind; every request, whatever
 * program it names, is answered "installed region: " and the request's
 * data, and the task stays open for the next one. It serves ISC peers,
 * whose requests are a program name of 8 bytes and the data.
 */
#include <stddef.h>
#include <string.h>

#include "host/host_services.h"
#include "host/region_gateway.h"
#include "platform/ostrin/region_services.h"

#define REGION_EXPORT __attribute__((visibility("default")))
#define PROGRAM_NAME_LENGTH 8

REGION_EXPORT int32_t ORVGate(GatewayCreateBlock *block);
REGION_EXPORT int32_t OrvCall(RegionCallBlock *block);

/* Each conversation runs on a thread of its own, and its reply is sent
 * before the conversation calls again: the reply is the thread's. */
static _Thread_local uint8_t reply[256];

static int32_t Converse(RegionCallBlock *block)
{
    static const char prefix[] = "installed region: ";
    const size_t prefixLength = sizeof prefix - 1;
    size_t dataLength = block->dataLength > PROGRAM_NAME_LENGTH ? block->dataLength - PROGRAM_NAME_LENGTH : 0;
    if (dataLength > sizeof reply - prefixLength)
        dataLength = sizeof reply - prefixLength;
    memcpy(reply, prefix, prefixLength);
    if (dataLength != 0)
        memcpy(reply + prefixLength, block->data + PROGRAM_NAME_LENGTH, dataLength);
    block->taskToken = 1;
    block->data = reply;
    block->dataLength = (uint32_t)(prefixLength + dataLength);
    block->function = REPLY_OPEN;
    return 0;
}

int32_t ORVGate(GatewayCreateBlock *block)
{
    block->callEntry = OrvCall;
    QxFormatAndLogMsg("installed region %s: gateway created", block->regionName);
    return 0;
}

int32_t OrvCall(RegionCallBlock *block)
{
    switch (block->function) {
    case CONVERSE:
        return Converse(block);
    case INIT:
        block->taskToken = 1;
        block->data = NULL;
        block->dataLength = 0;
        block->function = REPLY_OPEN;
        return 0;
    case CLOSE:
        block->data = NULL;
        block->dataLength = 0;
        return 0;
    default:
        QxFormatAndLogMsg("installed region: OrvCall with function %d", (int)block->function);
        return -1;
    }
}
