// The module's single export. Placeholder dispatch: every command answers 0
// until its handler lands.
#include <cstdint>

#include "host/codes.h"
#include "host/records.h"

extern "C" __attribute__((visibility("default"))) int32_t EffectMainExtra(
    uint32_t command, velko::HostCallRecord* in, velko::EffectReplyRecord* out, velko::ParamList params,
    velko::EffectWorld* output, void* extra) noexcept {
  (void)command;
  (void)in;
  (void)out;
  (void)params;
  (void)output;
  (void)extra;
  return velko::ErrNone;
}
