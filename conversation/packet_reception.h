// Reception of one whole request into the conversation's receive buffer: a
// CTG packet framed by its 12-byte header, or one P2P request.
#pragma once

#include <cstdint>

#include "host/host_services.h"

// Receives further bytes until the receive buffer holds at least count bytes.
int32_t ReceiveAtLeast(ConversationContext *context, uint32_t count);

// 0: one whole request of *packetLength bytes stands at the start of the
// receive buffer. 5: no request now; state tells whether the conversation
// goes on. Anything else: the reception failed, and has said so.
int32_t ReceiveEntireCTGPacket(ConversationContext *context, uint32_t *packetLength);
