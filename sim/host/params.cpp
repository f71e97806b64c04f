/*
 * Keeps one slot per parameter index and merges its sources into the record a checkout reports.
 * Declare stores what the module announced, SetKeyframes and SetRaw store what a user chose, and
 * Fill picks between them: a raw record wins over keyframes, keyframes over the declared default.
 * Declaring and setting may come in either order, so both sides compare kinds, and Fill relies on
 * that when it unpacks a value. Keys are sorted on entry because ValueAt searches them as an
 * ordered range.
 */
#include "sim/host/params.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "host/codes.h"

namespace velko::sim {
namespace {

int32_t KindOf(const ParamValue& value) {
  if (std::holds_alternative<AngleValue>(value)) return ParamAngle;
  if (std::holds_alternative<SliderValue>(value)) return ParamFixedSlider;
  return ParamPoint;
}

double Lerp(double a, double b, double t) { return a + (b - a) * t; }

// Both values must hold the same alternative, or std::get throws; SetKeyframes refuses mixed keys
// for this reason. Angles are plain numbers here, with no wrap at a full turn: halfway from 350 to
// 10 degrees is 180.
ParamValue Interpolate(const ParamValue& a, const ParamValue& b, double t) {
  if (const auto* angle = std::get_if<AngleValue>(&a)) {
    return AngleValue{Lerp(angle->degrees, std::get<AngleValue>(b).degrees, t)};
  }
  if (const auto* slider = std::get_if<SliderValue>(&a)) {
    return SliderValue{Lerp(slider->value, std::get<SliderValue>(b).value, t)};
  }
  const auto& p = std::get<PointValue>(a);
  const auto& q = std::get<PointValue>(b);
  return PointValue{Lerp(p.x, q.x, t), Lerp(p.y, q.y, t)};
}

}  // namespace

// Adding half a unit away from zero and then truncating does the rounding: a scaled 2.5 becomes
// 3.0 and gives 3, -2.5 becomes -3.0 and gives -3. The range is tested before the cast, since
// converting an out-of-range double to an integer is undefined; infinities end at the limits too.
Fixed ToFixed(double value) {
  if (std::isnan(value)) return 0;
  const double scaled = value * FixedOne;
  const double rounded = scaled < 0 ? scaled - 0.5 : scaled + 0.5;
  constexpr double Lowest = std::numeric_limits<Fixed>::min();
  constexpr double Highest = std::numeric_limits<Fixed>::max();
  if (rounded <= Lowest) return std::numeric_limits<Fixed>::min();
  if (rounded >= Highest) return std::numeric_limits<Fixed>::max();
  return static_cast<Fixed>(std::trunc(rounded));
}

double FromFixed(Fixed value) { return static_cast<double>(value) / FixedOne; }

double FrameOf(int32_t frameTime, int32_t frameTimeStep) {
  return frameTimeStep == 0 ? 0.0 : static_cast<double>(frameTime) / static_cast<double>(frameTimeStep);
}

ParamValue ValueAt(const std::vector<Keyframe>& keys, double frame) {
  if (!(frame > keys.front().frame)) return keys.front().value;  // NaN frames hold the first key too
  if (frame >= keys.back().frame) return keys.back().value;
  // The early returns leave a frame strictly inside the keys, so next is neither the first key nor
  // the end. It lies strictly after frame, which keeps the divisor below above zero even when
  // several keys share a frame; the last of those then serves as previous. With 10 at frame 0 and
  // 20 at frame 10, frame 4 gives t = 0.4 and the value 14.
  auto next =
      std::upper_bound(keys.begin(), keys.end(), frame, [](double f, const Keyframe& key) { return f < key.frame; });
  auto previous = next - 1;
  const double t = (frame - previous->frame) / (next->frame - previous->frame);
  return Interpolate(previous->value, next->value, t);
}

int32_t ParamSet::Declare(int32_t index, const ParamDecl& declaration) {
  if (index == ParamAppend) {
    // Appending goes one past the highest declared index, not into the first gap: after 1 and 7
    // comes 8. Slots that hold just a user's value do not count.
    index = 1;
    for (const DeclaredParam& param : declared_) index = std::max(index, param.index + 1);
  }
  if (index < 1 || index > MaxParamIndex) return ErrBadHostCall;

  DeclaredParam param;
  param.index = index;
  param.kind = declaration.kind;
  // The length is bounded by the field, as a name that fills it may have no terminator.
  param.name.assign(declaration.name, strnlen(declaration.name, ParamNameCapacity));
  param.declaration = declaration;

  Slot& slot = slots_[index];
  if (slot.declaration) {
    // A repeated declaration replaces the old one in place, so positions held by other slots stay
    // right. Slots hold positions rather than pointers because push_back may move the elements.
    declared_[*slot.declaration] = std::move(param);
  } else {
    slot.declaration = declared_.size();
    declared_.push_back(std::move(param));
  }
  // A value set before the declaration survives only if it has the declared kind.
  if (!slot.keys.empty() && KindOf(slot.keys.front().value) != declaration.kind) slot.keys.clear();
  return ErrNone;
}

const DeclaredParam* ParamSet::DeclarationOf(const Slot& slot) const {
  return slot.declaration ? &declared_[*slot.declaration] : nullptr;
}

namespace {

void CheckUserIndex(int32_t index) {
  if (index < 1 || index > MaxParamIndex) {
    throw std::invalid_argument("parameter index " + std::to_string(index) + " is not a user parameter");
  }
}

}  // namespace

// An index without a declaration accepts any kind for now; Declare makes the comparison later and
// drops keys that do not fit.
void ParamSet::CheckKind(int32_t index, const ParamValue& value) const {
  CheckUserIndex(index);
  auto found = slots_.find(index);
  if (found == slots_.end()) return;
  const DeclaredParam* declaration = DeclarationOf(found->second);
  if (declaration != nullptr && declaration->kind != KindOf(value)) {
    throw std::invalid_argument("parameter " + std::to_string(index) + " was declared with kind " +
                                std::to_string(declaration->kind) + ", not " + std::to_string(KindOf(value)));
  }
}

void ParamSet::Set(int32_t index, ParamValue value) { SetKeyframes(index, {Keyframe{0, value}}); }

void ParamSet::SetKeyframes(int32_t index, std::vector<Keyframe> keys) {
  if (keys.empty()) throw std::invalid_argument("no keyframes");
  for (const Keyframe& key : keys) {
    if (KindOf(key.value) != KindOf(keys.front().value)) throw std::invalid_argument("keyframes mix kinds");
    // A NaN frame would break the ordering that the sort needs, and an infinite one would spoil
    // the division in ValueAt.
    if (!std::isfinite(key.frame)) throw std::invalid_argument("keyframe at a non-finite frame");
  }
  CheckKind(index, keys.front().value);
  // Stable, so keys at the same frame keep the caller's order, which decides the one ValueAt uses.
  // The checks above come before any change to the slot, so a throw leaves the earlier value in
  // place.
  std::stable_sort(keys.begin(), keys.end(), [](const Keyframe& a, const Keyframe& b) { return a.frame < b.frame; });
  Slot& slot = slots_[index];
  slot.keys = std::move(keys);
  // Fill prefers a raw record, so one left here would hide the new keys.
  slot.raw.reset();
}

// The record's kind is not compared with the declaration: Fill hands it out unchanged, without
// clamping or scaling. It stays in force until SetKeyframes or Reset removes it.
void ParamSet::SetRaw(int32_t index, const ParamDecl& record) {
  CheckUserIndex(index);
  slots_[index].raw = record;
}

void ParamSet::Reset(int32_t index) {
  auto found = slots_.find(index);
  if (found == slots_.end()) return;
  found->second.keys.clear();
  found->second.raw.reset();
}

int32_t ParamSet::HighestIndex() const {
  int32_t highest = 0;
  for (const auto& [index, slot] : slots_) {
    // Reset empties a slot but leaves it in the map, so an entry alone does not mean that Fill has
    // an answer.
    if (slot.declaration || !slot.keys.empty() || slot.raw) highest = std::max(highest, index);
  }
  return highest;
}

int32_t ParamSet::Fill(int32_t index, const CheckoutContext& context, ParamDecl& record) const {
  auto found = slots_.find(index);
  if (found == slots_.end()) return ErrBadHostCall;
  const Slot& slot = found->second;
  if (slot.raw) {
    record = *slot.raw;
    return ErrNone;
  }
  const DeclaredParam* declaration = DeclarationOf(slot);
  if (declaration == nullptr && slot.keys.empty()) return ErrBadHostCall;

  if (declaration != nullptr) {
    record = declaration->declaration;
  } else {
    // Without a declaration the record carries just the kind and the user's value; the other
    // fields are zero.
    std::memset(&record, 0, sizeof record);
    record.kind = KindOf(slot.keys.front().value);
  }
  const bool isDefault = slot.keys.empty();
  // The empty ParamValue is a placeholder that the default branches below do not read. Otherwise
  // the alternative matches record.kind, as CheckKind and Declare ensure, so the std::get calls
  // succeed.
  const ParamValue user = isDefault ? ParamValue{} : ValueAt(slot.keys, context.frame);

  switch (record.kind) {
    case ParamAngle:
      record.u.angle.value = isDefault ? record.u.angle.defaultValue : ToFixed(std::get<AngleValue>(user).degrees);
      break;
    case ParamFixedSlider: {
      ParamSliderValue& slider = record.u.slider;
      if (isDefault) {
        slider.value = slider.defaultValue;
        break;
      }
      // An undeclared slider skips the clamp, because its zeroed range would force each value to
      // 0. A reversed range skips it as well, since std::clamp requires low <= high.
      double value = std::get<SliderValue>(user).value;
      // A host keeps the user inside the slider's first range.
      if (declaration != nullptr && slider.range1Min <= slider.range1Max) {
        value = std::clamp(value, FromFixed(slider.range1Min), FromFixed(slider.range1Max));
      }
      slider.value = ToFixed(value);
      break;
    }
    case ParamPoint: {
      ParamPointValue& point = record.u.point;
      // The layer size is already that of the rendered layer, so the default takes no resolution
      // ratio: 50 percent of a width of 960 gives 480.
      if (isDefault) {
        // The declared default is in percent of the layer.
        point.x = ToFixed(FromFixed(point.defaultX) / 100.0 * context.layerWidth);
        point.y = ToFixed(FromFixed(point.defaultY) / 100.0 * context.layerHeight);
      } else {
        const auto& value = std::get<PointValue>(user);
        // A user's point is in full-resolution pixels, so it is scaled here: x = 100 at a ratio of
        // 0.5 is reported as 50.
        point.x = ToFixed(value.x * context.resolutionX);
        point.y = ToFixed(value.y * context.resolutionY);
      }
      break;
    }
    default:
      break;  // a kind this host does not know: reported as declared
  }
  return ErrNone;
}

}  // namespace velko::sim
