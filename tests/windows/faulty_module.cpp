// A DLL with every fault that check_dll.py must catch: a second export, the C++
// runtime imported as a DLL instead of linked in (the clock lives there), and
// the property resource under the wrong identifier and language.
#include <chrono>
#include <cstdint>

extern "C" __declspec(dllexport) int32_t EffectMainExtra() {
  return static_cast<int32_t>(std::chrono::steady_clock::now().time_since_epoch().count() & 1);
}
extern "C" __declspec(dllexport) int32_t SecondExport() { return 0; }
