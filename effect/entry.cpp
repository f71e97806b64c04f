// The module's single export: the host calls it for every event of the effect's
// life. Each command goes to its handler and the handler's code goes back
// unchanged; every other code, compared unsigned, is answered with ErrNone and
// touches nothing. A handled command whose records are missing is answered
// with ErrBadHostCall instead of being followed through a null pointer.
#include <cstdint>
#include <type_traits>

#include "effect/export.h"
#include "effect/lifecycle.h"
#include "effect/params_setup.h"
#include "effect/pre_render.h"
#include "host/codes.h"
#include "host/records.h"
#include "render/commands.h"

extern "C" VELKO_EXPORT int32_t EffectMainExtra(uint32_t command, velko::HostCallRecord* in,
                                                velko::EffectReplyRecord* out, velko::ParamList params,
                                                velko::EffectWorld* output, void* extra) noexcept {
  using namespace velko;
  const bool recordsMissing = in == nullptr || in->utilities == nullptr || out == nullptr;
  switch (command) {
    case CmdAbout:
      return recordsMissing ? ErrBadHostCall : About(in, out);
    case CmdGlobalSetup:
      return recordsMissing ? ErrBadHostCall : GlobalSetup(in, out);
    case CmdGlobalSetdown:
      return recordsMissing ? ErrBadHostCall : GlobalSetdown(in, out);
    case CmdParamsSetup:
      return recordsMissing ? ErrBadHostCall : ParamsSetup(in, out);
    case CmdRender:
      return recordsMissing ? ErrBadHostCall : RenderCommand(in, out, params, output);
    case CmdPreRender:  // reads only the call record and the extra
      return in == nullptr ? ErrBadHostCall : PreRender(in, static_cast<PreRenderExtra*>(extra));
    case CmdRegionRender:
      return recordsMissing ? ErrBadHostCall : RegionRenderCommand(in, out, static_cast<RegionRenderExtra*>(extra));
    default:
      return ErrNone;
  }
}

// The host calls it through the pointer type that the host records define.
static_assert(std::is_convertible_v<decltype(&EffectMainExtra), velko::EffectMainFn>);
