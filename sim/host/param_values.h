// Parameter values as a user sets them, keyframes, and what the module declared.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "host/records.h"

namespace velko::sim {

// --- Parameters -------------------------------------------------------------
// Values in the units a user sets them in. A point is in pixels of the layer at
// full resolution; CheckoutParam reports it multiplied by the resolution ratios,
// in pixels of the worlds rendered.
struct AngleValue {
  double degrees = 0;
};
struct SliderValue {
  double value = 0;  // clamped to the declared first range (range1Min..range1Max)
};
struct PointValue {
  double x = 0, y = 0;
};
using ParamValue = std::variant<AngleValue, SliderValue, PointValue>;

// A value at a frame. Between two keys the value is linear in the frame;
// before the first and after the last key it is held.
struct Keyframe {
  double frame = 0;
  ParamValue value;
};

// What the module declared with AddParam.
struct DeclaredParam {
  int32_t index = 0;
  int32_t kind = 0;
  std::string name;         // up to the terminator within the name field
  ParamDecl declaration{};  // all 176 bytes, as the module passed them
};

// The kind code the host gives the input layer's record (index 0).
inline constexpr int32_t ParamLayerKind = 0;
// The highest parameter index the host keeps; AddParam beyond it fails with
// ErrBadHostCall and the setters throw std::invalid_argument.
inline constexpr int32_t MaxParamIndex = 1024;

}  // namespace velko::sim
