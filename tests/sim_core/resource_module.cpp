// A module file that carries a property resource but that a host must not
// accept: either its entry point is missing (exported under another name) or
// its resource does not say it is an effect.
#include <cstdint>

#include "host/records.h"
#include "resources/property_resource.h"

#ifndef VELKO_TEST_EXPORT_NAME
#define VELKO_TEST_EXPORT_NAME EffectMainExtra
#endif

namespace {

// Byte 26 is the first stored byte of the "kind" data, i.e. its last character.
constexpr velko::PropertyResourceBytes ResourceBytes = [] {
  velko::PropertyResourceBytes bytes = velko::PropertyResource;
#ifdef VELKO_TEST_WRONG_KIND
  bytes[26] = 'X';  // "eFKT" becomes "eFKX"
#endif
  return bytes;
}();

// The section must hold the resource alone: no sanitizer red zone after it.
#if defined(__clang__)
#define VELKO_NO_GLOBAL_RED_ZONE __attribute__((no_sanitize("address")))
#else
#define VELKO_NO_GLOBAL_RED_ZONE
#endif

[[gnu::section(".ZOKL"),
  gnu::used]] VELKO_NO_GLOBAL_RED_ZONE constexpr velko::PropertyResourceBytes PropertyResourceSection = ResourceBytes;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t VELKO_TEST_EXPORT_NAME(uint32_t, velko::HostCallRecord*,
                                                                                 velko::EffectReplyRecord*,
                                                                                 velko::ParamList, velko::EffectWorld*,
                                                                                 void*) noexcept {
  return 0;
}
