/*
 * What the host runtime offers a region beyond the connector's services.
 *
 * A region that wants a conversation to drop the request it is receiving
 * asks for an asynchronous close: a receive that is waiting ends with 17
 * (ResultInterrupted) and asyncFlags bit 0 set; with no receive waiting, the
 * next one ends so. The bit is cleared when the receive after it begins. A
 * send under way when the close is asked for ends so as well at its first
 * wait for a peer that takes nothing; one that the peer keeps taking goes
 * out whole.
 */
#ifndef OSTRIN_REGION_SERVICES_H
#define OSTRIN_REGION_SERVICES_H

#include "host/host_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or 4 (ResultNotFound) for a context that is not a live conversation. */
int32_t QxRequestAsyncClose(ConversationContext *ctx);

#ifdef __cplusplus
}
#endif

#endif /* OSTRIN_REGION_SERVICES_H */
