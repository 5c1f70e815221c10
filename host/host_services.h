/*
 * The host services that the connector imports.
 *
 * The communications host owns the network, the log, the configuration and
 * the memory of every conversation; the connector reaches all of it through
 * the Qx services declared here. These are plain C declarations so that the
 * connector, a region, a host and the tests all compile against one layout,
 * on the 64-bit Linux build and the 32-bit Windows build alike: numbers are
 * fixed-width words, pointers are pointers.
 */
#ifndef ISC_HOST_SERVICES_H
#define ISC_HOST_SERVICES_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QX_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define QX_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

/* On Windows the services live in the host DLL: the connector imports them,
 * the host (built with QX_HOST_EXPORTS) exports them. */
#if defined(_WIN32) && defined(QX_HOST_EXPORTS)
#define QX_SERVICE __declspec(dllexport)
#elif defined(_WIN32)
#define QX_SERVICE __declspec(dllimport)
#else
#define QX_SERVICE
#endif

/* The module's entry point, ConnectorMain, the one symbol it exports for the
 * host to find by name: exported from the DLL on Windows, of default
 * visibility in a module otherwise built with hidden visibility. */
#if defined(_WIN32)
#define QX_MODULE_ENTRY __declspec(dllexport)
#else
#define QX_MODULE_ENTRY __attribute__((visibility("default")))
#endif

/* The request codes the host passes to ConnectorMain; other codes are
 * accepted and do nothing. */
enum QxConnectorRequest {
    RequestRunConversation = 0,  /* serve one conversation for as long as it lasts */
    RequestHostOnlyFirst = 1,    /* 1 and 2 mean something to the host only */
    RequestHostOnlySecond = 2,
    RequestVersionRecord = 3,    /* the version record, at the start of the send buffer */
    RequestConfigChanged = 4,    /* the configuration changed: re-read the trace settings */
    RequestEndConversation = 5,  /* the host ends the conversation */
    RequestStartGateway = 6      /* connect to the region for the kind of the context's listener */
};

/* Result codes of the host services and of the connector's operations. */
enum QxResult {
    ResultOk = 0,              /* done */
    ResultFailed = 1,          /* the operation failed */
    ResultBusy = 2,            /* the resource is in use */
    ResultTimedOut = 3,        /* a wait ran out of time */
    ResultNotFound = 4,        /* no such item, entry or endpoint */
    ResultClosed = 5,          /* the peer closed; from the reception: no request now */
    ResultBadParameter = 6,    /* an argument out of range, or null */
    ResultNoMemory = 7,        /* an allocation failed */
    ResultCommsError = 8,      /* a communications error: commsError holds its own code */
    ResultNotConnected = 9,    /* no region, or a conversation no longer connected */
    ResultBadData = 10,        /* bytes or a record that break their rules */
    ResultTooLarge = 11,       /* more than a buffer or a bound allows */
    ResultNotAuthorized = 12,  /* the host refuses the conversation */
    ResultNotSupported = 13,   /* not offered by this host */
    ResultShuttingDown = 14,   /* the host is shutting down */
    ResultRegionError = 15,    /* the region's call failed */
    ResultConnectionLost = 16, /* the connection ended inside a request */
    ResultInterrupted = 17,    /* a send cut short: time-out or async close */
    ResultWaitEnded = 18       /* a waiting receive ended by a signal or the shutdown */
};

/* A host mutex: all zero is unlocked and ready; the words mean what the host
 * says. Re-entrant for the thread that holds it. */
typedef struct QxMutex {
    uint32_t words[4];
} QxMutex;

/* Endpoint types: 1 is an ISC (P2P) listener, any other value CTG. */
enum QxEndpointType { EndpointTypeISC = 1, EndpointTypeCTG = 2 };

/* The listener's endpoint record. The host's own fields follow these. */
typedef struct QxEndpoint {
    uint32_t endpointId;
    uint32_t type;
} QxEndpoint;

/* Conversation states. */
enum QxConversationState {
    StateOpen = 2,
    StateNew = 3,
    StateClosing = 4,
    StateTimedOut = 7,
    StateSendOnly = 9
};

/* Directions: 2 is an outbound conversation, any other value inbound. */
enum QxDirection { DirectionInbound = 1, DirectionOutbound = 2 };

/* asyncFlags bit 0: the region has asked for an asynchronous close. */
#define QX_ASYNC_CLOSE_REQUESTED 0x01u

/* QxSignalContext's one signal: the conversation's waiting receive ends with
 * ResultWaitEnded. */
enum QxSignal { SignalEndWait = 1 };

/* QxTranslateInteger's byte orders. */
enum QxByteOrder { ByteOrderHost = 0, ByteOrderNetwork = 1 /* big-endian */ };

/* QxFormatTimestamp's styles, in local time. */
enum QxTimestampStyle {
    TimestampTime = 0,       /* "16:55:01" */
    TimestampDate = 1,       /* "2026-12-22" */
    TimestampDateAndTime = 2 /* "2026-12-22 16:55:01", the trace file's */
};

struct ConnectorData; /* defined by the connector alone */

/* The host's record of one conversation. The fields that the connector uses
 * stand first, in this order; a host keeps its own fields after them (by
 * embedding this record at the start of its own). */
typedef struct ConversationContext {
    uint32_t conversationId;
    const char *listenerName;   /* may be null */
    const char *listenerDetail; /* may be null */
    int32_t state;
    uint32_t endpointId;
    uint32_t transportHandle;
    uint32_t transportSession;
    int32_t commsError;
    char peerAddress[64];
    char peerPort[16];
    uint32_t passThroughB;
    uint32_t passThroughA;
    uint32_t receivedLength;
    uint32_t sendLength;
    uint8_t *receiveBuffer;
    uint8_t *sendBuffer;
    struct ConnectorData *connectorData;
    int32_t direction;
    uint8_t asyncFlags;
} ConversationContext;

/* Ostrin: conversations, log, configuration, region library. */
QX_SERVICE const QxEndpoint *QxFindEndpoint(uint32_t endpointId);
QX_SERVICE int32_t QxAuthorizeNewConversation(ConversationContext *ctx);
QX_SERVICE int32_t QxSetReceiveTimeout(ConversationContext *ctx, int32_t seconds);
QX_SERVICE int32_t QxInitialReceive(ConversationContext *ctx);
QX_SERVICE int32_t QxReceiveAdditionalData(ConversationContext *ctx, uint32_t flags);
QX_SERVICE int32_t QxSignalContext(ConversationContext *ctx, uint32_t signal);
QX_SERVICE int32_t QxAppendToSendBuffer(ConversationContext *ctx, const void *data, uint32_t length);
QX_SERVICE int32_t QxSendResponse(ConversationContext *ctx);
QX_SERVICE int32_t QxSendData(ConversationContext *ctx, const void *data, uint32_t length);
QX_SERVICE int32_t QxEnlargeSendBuf(ConversationContext *ctx, uint32_t size);
QX_SERVICE int32_t QxXnlErrorText(uint32_t flags, ConversationContext *ctx, char *text, uint32_t size);
QX_SERVICE const char *QxSimpleErrorDescription(int32_t code, char *text, uint32_t size);
QX_SERVICE const char *QxErrorName(int32_t code);
QX_SERVICE void QxFormatAndLogMsg(const char *format, ...) QX_PRINTF_FORMAT(1, 2);
QX_SERVICE int32_t QxFormatAndWriteV(const char *file, uint32_t flags, const char *format, va_list args)
    QX_PRINTF_FORMAT(3, 0);
QX_SERVICE int32_t QxHexDump(const char *file, const char *prefix, const void *data, uint32_t length);
QX_SERVICE char *QxGetContextStoreItemCopy(ConversationContext *ctx, const char *section, const char *item);
QX_SERVICE char *QxGetLocalConfigItemCopy(const char *section, const char *item);
QX_SERVICE int32_t QxCobGetFuncAddr(const char *name, void **entry);
QX_SERVICE int32_t QxCobThreadTidy(void);

/* QX-OS: memory, threads, mutexes, time stamps. */
QX_SERVICE void *QxMalloc(size_t size);
QX_SERVICE void QxFree(void *pointer);
QX_SERVICE uint32_t QxGetThreadID(void);
QX_SERVICE int32_t QxAcquireMutex(QxMutex *mutex, uint32_t thread);
QX_SERVICE int32_t QxReleaseMutex(QxMutex *mutex, uint32_t thread);
QX_SERVICE char *QxFormatTimestamp(time_t when, char *text, uint32_t size, uint32_t style);

/* QX-Protocols: EBCDIC and byte order. */
QX_SERVICE void QxTranslateEToA(char *text, uint32_t count);
QX_SERVICE int32_t QxTranslateInteger(void *word, uint32_t size, uint32_t from, uint32_t to);

/* QX-Utility: bounded formatting and case-insensitive comparison. */
QX_SERVICE int QxSnprintf(char *text, size_t size, const char *format, ...) QX_PRINTF_FORMAT(3, 4);
QX_SERVICE int QxStrCmpCI(const char *a, const char *b);
QX_SERVICE int QxStrCmpCIN(const char *a, const char *b, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* ISC_HOST_SERVICES_H */
