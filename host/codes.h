// Command codes, error codes, reply flags, parameter kinds and the other numbers
// that cross the host boundary.
#pragma once

#include <cstdint>

namespace velko {

// Commands, the first argument of EffectMainExtra. Unsigned: every code above
// CmdRegionRender is unknown.
inline constexpr uint32_t CmdAbout = 0;
inline constexpr uint32_t CmdGlobalSetup = 1;
inline constexpr uint32_t CmdGlobalSetdown = 3;
inline constexpr uint32_t CmdParamsSetup = 4;
inline constexpr uint32_t CmdRender = 11;
inline constexpr uint32_t CmdPreRender = 23;
inline constexpr uint32_t CmdRegionRender = 24;

// Error codes. Any other non-zero code comes from the host and goes back to it unchanged.
inline constexpr int32_t ErrNone = 0;
inline constexpr int32_t ErrOutOfMemory = 4;
inline constexpr int32_t ErrMissingService = 13;
inline constexpr int32_t ErrBadHostCall = 516;

// EffectReplyRecord::flags
inline constexpr uint32_t FlagOutputExtent = 0x40;
inline constexpr uint32_t FlagShowMessage = 0x100;
inline constexpr uint32_t FlagDeepColour = 0x2000000;
// EffectReplyRecord::flags2
inline constexpr uint32_t Flag2FloatColour = 0x1000;

// What GlobalSetup reports; the property resource carries the same three words.
inline constexpr uint32_t EffectVersionWord = 0x120600;
inline constexpr uint32_t EffectGlobalFlags = FlagOutputExtent | FlagDeepColour;
inline constexpr uint32_t EffectGlobalFlags2 = Flag2FloatColour;
static_assert(EffectGlobalFlags == 0x2000040);

// ParamDecl::kind
inline constexpr int32_t ParamFixedSlider = 2;
inline constexpr int32_t ParamAngle = 3;
inline constexpr int32_t ParamPoint = 6;

// Parameter indexes: 0 is the input layer, the host's own.
inline constexpr int32_t ParamIndexInput = 0;
inline constexpr int32_t ParamIndexAngle = 1;
inline constexpr int32_t ParamIndexRadius = 2;
inline constexpr int32_t ParamIndexCenter = 3;
inline constexpr int32_t ParamCount = 4;
inline constexpr int32_t ParamAppend = -1;

// GetCallbackAddress identifier of the weighting function.
inline constexpr int32_t CallbackIdWeight = -5;

// RegisterStringTable identifier of the effect's table.
inline constexpr int32_t StringTableId = 4031;

// The checkout identifier that PreRender makes and RegionRender fetches.
inline constexpr int32_t InputCheckoutId = 0;

}  // namespace velko
