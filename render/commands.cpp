// Placeholder until the renderer lands: both frame commands answer ErrNone.
#include "render/commands.h"

#include "host/codes.h"

namespace velko {

int32_t RenderCommand(HostCallRecord*, EffectReplyRecord*, ParamList, EffectWorld*) { return ErrNone; }
int32_t RegionRenderCommand(HostCallRecord*, EffectReplyRecord*, RegionRenderExtra*) { return ErrNone; }

}  // namespace velko
