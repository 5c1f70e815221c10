// A call of a conversation's region task.
//
// INIT, CONVERSE and CLOSE each fill a block afresh; CONTINUE hands the block
// back as the region left it. Every call goes through the one entry that the
// processing gateway handed over, read again for each call: a failed
// start-up on another thread may have taken it away since the last. Both are
// inline: a request makes its region calls without a call of the
// connector's own around them.
#pragma once

#include <cstdint>

#include "host/region_gateway.h"
#include "records/connector_data.h"
#include "records/module_state.h"

// The region's call entry, or null when the module has none: it never
// connected, or a later start-up failed. That is logged here, for each call
// given up, and the caller ends its step with ResultFailed.
inline OrvCallFunction RegionEntry()
{
    const OrvCallFunction entry = orvCallEntry.load();
    if (entry == nullptr) [[unlikely]]
        QxFormatAndLogMsg("ISC connector: OrvCall is NULL");
    return entry;
}

// A fresh block for one call of the conversation's region task: the
// conversation's kind, its context and the function, and for CONVERSE and
// CLOSE the task's token (INIT opens the task; the region hands the token
// back).
inline RegionCallBlock RegionCall(ConversationContext *context, const ConnectorData &data, int32_t function)
{
    RegionCallBlock block{};
    block.kindConstant = KindConstant(data.kind);
    block.regionKindCode = RegionKindCode(data.kind);
    block.context = context;
    block.function = function;
    if (function != INIT)
        block.taskToken = data.tcaToken;
    return block;
}
