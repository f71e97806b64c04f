/*
 * Declares the effect's controls to the host, one AddParam call each, with names taken from the
 * string table that the GlobalBlock refers to. The block must therefore exist before this runs.
 * Each control is appended, so the order of the calls decides the indexes.
 */
#include "effect/params_setup.h"

#include <cstring>

#include "effect/global_block.h"
#include "effect/localized_text.h"
#include "effect/string_index.h"
#include "host/codes.h"

namespace velko {
namespace {

constexpr Fixed RadiusDefault = 30 * FixedOne;  // percent of the output's diagonal
constexpr Fixed RadiusMin = 0;
constexpr Fixed RadiusMax = 100 * FixedOne;
constexpr uint32_t RadiusDisplayWord = 1;
constexpr Fixed CenterDefault = 50 * FixedOne;

}  // namespace

int32_t ParamsSetup(HostCallRecord* in, EffectReplyRecord* out) noexcept {
  const GlobalBlock* block = GlobalBlockOf(in);
  if (block == nullptr) return ErrBadHostCall;
  const StringTableRef table = block->stringTable;

  // One record serves all three declarations and is zeroed only here: a later
  // declaration carries what an earlier one left in the fields it does not use.
  ParamDecl decl;
  std::memset(&decl, 0, sizeof decl);

  decl.kind = ParamAngle;
  CopyLocalizedText(in, table, StrAngle, decl.name);
  decl.u.angle.value = 0;
  decl.u.angle.defaultValue = 0;
  // An early return leaves paramCount unwritten, and declarations the host has already accepted
  // are not withdrawn here.
  if (const int32_t error = in->AddParam(in->effectRef, ParamAppend, &decl); error != ErrNone) return error;

  decl.kind = ParamFixedSlider;
  CopyLocalizedText(in, table, StrRadius, decl.name);
  decl.u.slider.value = RadiusDefault;
  decl.u.slider.text1[0] = '\0';
  decl.u.slider.text2[0] = '\0';
  // Both ranges share the limits 0 to 100, and the default of 30 has to stay inside them.
  decl.u.slider.range1Min = RadiusMin;
  decl.u.slider.range1Max = RadiusMax;
  decl.u.slider.range2Min = RadiusMin;
  decl.u.slider.range2Max = RadiusMax;
  decl.u.slider.defaultValue = RadiusDefault;
  decl.u.slider.displayWord = RadiusDisplayWord;
  if (const int32_t error = in->AddParam(in->effectRef, ParamAppend, &decl); error != ErrNone) return error;

  decl.kind = ParamPoint;
  CopyLocalizedText(in, table, StrCenter, decl.name);
  decl.u.point.x = CenterDefault;
  decl.u.point.y = CenterDefault;
  decl.u.point.defaultX = CenterDefault;
  decl.u.point.defaultY = CenterDefault;
  decl.u.point.pointFlag = 0;
  if (const int32_t error = in->AddParam(in->effectRef, ParamAppend, &decl); error != ErrNone) return error;

  // The count includes the host's input layer, 1 + 3 declared here = 4, so another declaration
  // needs ParamCount raised with it.
  out->paramCount = ParamCount;
  return ErrNone;
}

}  // namespace velko
