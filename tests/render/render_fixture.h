// Shared set-up of the renderer's tests through the host stand-in: the built
// module, a fresh host per test that has run GlobalSetup and ParamsSetup, the
// three parameters set as exact Fixed values, and the two ways a host renders
// a frame.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "host/codes.h"
#include "host/records.h"
#include "sim/engine/test_pattern.h"
#include "sim/engine/world.h"
#include "sim/host/host.h"
#include "sim/loader/module.h"

namespace velko::render_test {

inline std::shared_ptr<const sim::Module> BuiltModule() {
  static const sim::LoadResult loaded = sim::LoadModule(VELKO_DEFAULT_MODULE_PATH);
  return loaded.module;
}

constexpr Fixed ToFixed(double value) { return static_cast<Fixed>(value * 65536); }

// The parameter values as CheckoutParam reports them.
struct Frame {
  double angleDegrees = 90;
  double radiusPercent = 30;
  double centerX = 0, centerY = 0;  // pixels
};

enum class Mode { Render, SmartRender };
inline const char* ModeName(Mode mode) { return mode == Mode::Render ? "Render" : "SmartRender"; }

inline sim::Op IterateOp(sim::PixelDepth depth) { return sim::OpsOf(depth).iterate; }
inline sim::Op AreaSampleOp(sim::PixelDepth depth) { return sim::OpsOf(depth).areaSample; }

// Test names for the (depth, mode) parameters: "Render8", "SmartRenderFloat".
struct DepthModeName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& param) const {
    return std::string(ModeName(std::get<1>(param.param))) + sim::DepthName(std::get<0>(param.param));
  }
};

inline const auto AllDepthsAndModes =
    ::testing::Combine(::testing::ValuesIn(sim::AllPixelDepths), ::testing::Values(Mode::Render, Mode::SmartRender));

// Makes a host that has set up the effect, with the frame's parameters.
inline std::unique_ptr<sim::Host> MakeHost(const Frame& frame, unsigned threads = 0) {
  auto host = std::make_unique<sim::Host>(BuiltModule(), sim::HostOptions{threads});
  EXPECT_EQ(host->GlobalSetup().code, ErrNone);
  EXPECT_EQ(host->ParamsSetup().code, ErrNone);
  ParamDecl angle{};
  angle.kind = ParamAngle;
  angle.u.angle.value = ToFixed(frame.angleDegrees);
  ParamDecl radius{};
  radius.kind = ParamFixedSlider;
  radius.u.slider.value = ToFixed(frame.radiusPercent);
  ParamDecl center{};
  center.kind = ParamPoint;
  center.u.point.x = ToFixed(frame.centerX);
  center.u.point.y = ToFixed(frame.centerY);
  host->SetRawParam(ParamIndexAngle, angle);
  host->SetRawParam(ParamIndexRadius, radius);
  host->SetRawParam(ParamIndexCenter, center);
  host->ClearCallLog();
  return host;
}

inline sim::CommandResult RenderFrame(sim::Host& host, Mode mode, sim::World& input, sim::World& output) {
  return mode == Mode::Render ? host.Render(input, output) : host.SmartRender(input, output);
}

// The calls of the last command(s), without the per-pixel ones.
inline std::vector<sim::CallEntry> FrameCalls(const sim::Host& host) {
  std::vector<sim::CallEntry> calls;
  for (const sim::CallEntry& entry : host.callLog()) {
    if (!sim::IsPerPixelOp(entry.op)) calls.push_back(entry);
  }
  return calls;
}

inline std::vector<sim::CallEntry> CallsOf(const std::vector<sim::CallEntry>& calls, sim::Op op) {
  std::vector<sim::CallEntry> matching;
  for (const sim::CallEntry& entry : calls) {
    if (entry.op == op) matching.push_back(entry);
  }
  return matching;
}

}  // namespace velko::render_test
