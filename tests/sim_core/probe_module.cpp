#include "tests/sim_core/probe_module.h"

extern "C" __attribute__((visibility("default"))) int32_t EffectMainExtra(uint32_t command, velko::HostCallRecord* in,
                                                                          velko::EffectReplyRecord* out,
                                                                          velko::ParamList, velko::EffectWorld*,
                                                                          void* extra) noexcept {
  if (extra == nullptr) return 0;
  // Any command may carry a probe, so tests can act inside GlobalSetup, Render, ...
  (void)command;
  const auto* call = static_cast<const velko::test::ProbeCall*>(extra);
  return call->function(call->context, in, out);
}
