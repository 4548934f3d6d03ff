// Entry point of fifolynx.dll, the top of the DLL (the bridge over the
// Windows driver-access layer): neither needs per-thread notifications.
//
// DLL_PROCESS_DETACH comes in two ways.  With a non-null reserved argument
// the process is ending: its other threads were ended before this call, so
// the static destructors that follow must not wait for them nor take a lock
// one of them may have held; the bridge is told so first.  With a null one
// (FreeLibrary) the DLL is really unloaded; that happens only while no port
// was opened and no notification reader started, since both pin the DLL.
#include <windows.h>

#include "bridge_internal.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) fifolynx::bridge::process_is_ending();
    return TRUE;
}
