// The probe module's contract with the tests: on command ProbeCommand with a
// ProbeCall as the extra argument, its entry point calls the test's function
// with the host's two records and returns what it returns. Every other call is
// answered with 0.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace velko::test {

inline constexpr uint32_t ProbeCommand = 1000;

struct ProbeCall {
  int32_t (*function)(void* context, HostCallRecord* in, EffectReplyRecord* out);
  void* context;
};

}  // namespace velko::test
