// Puts the module-wide state back as the module is when it is loaded, so that
// each test or fuzz input starts from a freshly loaded module.
#pragma once

#include "records/module_state.h"

namespace scripted {

inline void ResetModuleState()
{
    orvGateEntry.store(nullptr);
    orvCallEntry.store(nullptr);
    traceMutex = QxMutex{};
    configStamp.store(0);
    gatewayStarted[0].store(0);
    gatewayStarted[1].store(0);
}

} // namespace scripted
