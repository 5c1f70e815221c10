/*
 * The exchange between the connector and the ORV region.
 *
 * The region's ORVGate creates a processing gateway for one conversation kind
 * and hands back OrvCall, through which every conversation drives its region
 * task; the region pushes output by itself through the connector's
 * AsyncAction. Each entry takes a pointer to a block that its caller owns for
 * the length of the call. The blocks are rows of 32-bit words (pointers are
 * pointer-sized), so a 32-bit build lays them out as the region expects.
 */
#ifndef ISC_REGION_GATEWAY_H
#define ISC_REGION_GATEWAY_H

#include <stdint.h>

#include "host/host_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Function codes the connector puts into a RegionCallBlock. */
enum RegionFunction { INIT = 3, CONVERSE = 4, CLOSE = 5, CONTINUE = 6 };

/* Replies the region leaves in the block's function word. */
enum RegionReply { REPLY_OPEN = 17, REPLY_MORE = 19 };

/* Region kind codes of a RegionCallBlock. */
enum RegionKindCode { RegionKindCodeCTG = 5, RegionKindCodeISC = 6 };

/* gatewayFlags of every gateway the connector creates. */
#define GATEWAY_FLAGS_CONNECTOR 0x80000000u

/* One exchange with a region task. INIT, CONVERSE and CLOSE fill a fresh
 * block; CONTINUE passes it back as the region left it. */
typedef struct RegionCallBlock {
    uint32_t reserved0[2];
    const void *kindConstant;
    ConversationContext *context;
    uint32_t taskToken;
    uint32_t passThroughA;
    uint32_t passThroughB;
    uint32_t reserved1;
    const uint8_t *data;
    uint32_t dataLength;
    int32_t function;
    int32_t regionKindCode;
    uint32_t reserved2;
} RegionCallBlock;

/* What the region asks of the connector on a thread of its own. */
typedef struct AsyncActionRequest {
    uint32_t reserved0[3];
    ConversationContext *context;
    uint32_t reserved1;
    const uint8_t *data;
    uint32_t dataLength;
    int32_t action; /* 1 send, 2 shutdown, 4 signal */
    int32_t mode;   /* send: 1 when further parts of this output follow */
} AsyncActionRequest;

enum AsyncActionCode { AsyncActionSend = 1, AsyncActionShutdown = 2, AsyncActionSignal = 4 };
enum AsyncSendMode { AsyncSendMoreParts = 1 };

typedef int32_t (*AsyncActionFunction)(AsyncActionRequest *request);
typedef int32_t (*OrvCallFunction)(RegionCallBlock *block);

/* Creates the processing gateway of one conversation kind. */
typedef struct GatewayCreateBlock {
    uint32_t reserved0[2];
    const void *kindConstant;
    AsyncActionFunction asyncCallback;
    OrvCallFunction callEntry; /* out: the region's OrvCall */
    const char *regionName;
    uint32_t reserved1[2];
    uint32_t gatewayFlags;
    uint32_t reserved2[36];
} GatewayCreateBlock;

typedef int32_t (*ORVGateFunction)(GatewayCreateBlock *block);

/* An entry a region may export beside ORVGate, for the host's statistics:
 * OrvMetrics writes the region's own figures as lines of the Prometheus text
 * exposition format, as snprintf writes (at most size bytes, the last a NUL),
 * and returns the length of the whole text; a result not below size asks
 * for a larger buffer. A host finds none in a region that keeps no figures. */
typedef int32_t (*OrvMetricsFunction)(char *text, uint32_t size);

#ifdef __cplusplus
#define REGION_GATEWAY_STATIC_ASSERT static_assert
#else
#define REGION_GATEWAY_STATIC_ASSERT _Static_assert
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
REGION_GATEWAY_STATIC_ASSERT(sizeof(RegionCallBlock) == 52, "RegionCallBlock is 13 words");
REGION_GATEWAY_STATIC_ASSERT(sizeof(GatewayCreateBlock) == 180, "GatewayCreateBlock is 45 words");
#endif

#ifdef __cplusplus
}
#endif

#endif /* ISC_REGION_GATEWAY_H */
