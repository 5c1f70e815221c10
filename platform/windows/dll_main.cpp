// The DLL's load hook, and its entry point: no C runtime start-up runs before
// it. The connector keeps no per-thread state, and the host runs
// conversations on many threads of its own, so the loader is told not to call
// in for every thread that starts or ends. The module-wide state is ready as
// the load image holds it; nothing is set up or torn down here.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(module);
    return TRUE;
}
