// Start-up of the processing gateway that links the module to the ORV region.
#pragma once

#include <cstdint>

#include "host/host_services.h"

// Request 6: connects the module to the region for the kind of the context's
// listener, once per kind. Sets orvCallEntry on success, clears it on failure.
int32_t CreateProcessingGateway(ConversationContext *context);
