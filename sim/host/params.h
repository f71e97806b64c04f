// The host's parameter set: what the module declared, the values a user set
// (constant or keyframed) and how CheckoutParam reports them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "host/records.h"
#include "sim/host/param_values.h"

namespace velko::sim {

// Rounds to the nearest Fixed, halves away from zero; NaN gives 0 and values
// beyond the range give its ends.
Fixed ToFixed(double value);
double FromFixed(Fixed value);

// frameTime / frameTimeStep, 0 when the step is 0.
double FrameOf(int32_t frameTime, int32_t frameTimeStep);

// The value of keys at frame: linear between neighbouring keys, held outside.
// keys are sorted by frame and share one alternative; not empty.
ParamValue ValueAt(const std::vector<Keyframe>& keys, double frame);

// What a render's checkout needs to know about the worlds.
struct CheckoutContext {
  double frame = 0;
  double resolutionX = 1;  // rendered pixels per layer pixel
  double resolutionY = 1;
  int32_t layerWidth = 0;  // the input layer as rendered, for point defaults
  int32_t layerHeight = 0;
};

class ParamSet {
 public:
  // AddParam: index -1 appends. 0 or ErrBadHostCall (index 0 or below -1).
  int32_t Declare(int32_t index, const ParamDecl& declaration);
  const std::vector<DeclaredParam>& declared() const { return declared_; }

  // Throw std::invalid_argument on a kind that contradicts the declaration, an
  // index below 1, or keys that are empty or mix kinds.
  void Set(int32_t index, ParamValue value);
  void SetKeyframes(int32_t index, std::vector<Keyframe> keys);
  void SetRaw(int32_t index, const ParamDecl& record);
  void Reset(int32_t index);

  // The record CheckoutParam reports for index > 0; ErrBadHostCall when the
  // index is neither declared nor set.
  int32_t Fill(int32_t index, const CheckoutContext& context, ParamDecl& record) const;
  // The highest index that Fill answers, 0 when none.
  int32_t HighestIndex() const;

 private:
  struct Slot {
    std::optional<size_t> declaration;  // into declared_
    std::vector<Keyframe> keys;         // empty: the declared default
    std::optional<ParamDecl> raw;
  };
  const DeclaredParam* DeclarationOf(const Slot& slot) const;
  void CheckKind(int32_t index, const ParamValue& value) const;

  std::vector<DeclaredParam> declared_;
  std::map<int32_t, Slot> slots_;
};

}  // namespace velko::sim
