// On ELF platforms the module carries the property resource as the section
// ".ZOKL", which holds exactly the resource's bytes; the Windows build compiles
// the same bytes into a resource of the DLL instead.
#include "resources/property_resource.h"

#if defined(__ELF__)
namespace velko {
namespace {

// Address sanitizer must not append a red zone: the section is the resource.
#if defined(__clang__)
#define VELKO_NO_GLOBAL_RED_ZONE __attribute__((no_sanitize("address")))
#else
#define VELKO_NO_GLOBAL_RED_ZONE
#endif

[[gnu::section(".ZOKL"), gnu::used]] VELKO_NO_GLOBAL_RED_ZONE constexpr PropertyResourceBytes PropertyResourceSection =
    PropertyResource;

}  // namespace
}  // namespace velko
#endif
