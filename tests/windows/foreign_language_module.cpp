// A DLL whose property resource is complete but in English rather than
// language neutral, and whose initialisation fails: a loader that ran it before
// checking the resource would report that failure instead of the language.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>

extern "C" __declspec(dllexport) int32_t EffectMainExtra() { return 0; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) { return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE; }
