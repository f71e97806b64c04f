// What every benchmark shares: the module loaded through the host stand-in, and
// the benchmark setting (angle 90 degrees, radius 30 % of the diagonal, centre
// in the middle of the frame).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/engine/world.h"
#include "sim/host/host.h"

namespace velko::bench {

inline constexpr double SettingAngleDegrees = 90.0;
inline constexpr double SettingRadiusPercent = 30.0;

struct FrameSize {
  int32_t width;
  int32_t height;
};
inline constexpr FrameSize FullHd{1920, 1080};
inline constexpr FrameSize Uhd4k{3840, 2160};

// The built module, or the one named by --module=PATH (removed from argv).
// Exits with the loader's message when it cannot be loaded.
std::shared_ptr<const sim::Module> LoadModuleOrExit(int* argc, char** argv);

// Thread counts from --threads=1,8 (removed from argv), else 1 and all cores.
std::vector<unsigned> ThreadCountsFromArgs(int* argc, char** argv);

// GlobalSetup and ParamsSetup, then the benchmark setting for a frame of size.
// Exits with the module's code and message when either command fails.
void PrepareSetting(sim::Host& host, FrameSize size);

// Bits per channel, as the benchmark names carry it: "8", "16", "32".
std::string DepthBits(sim::PixelDepth depth);

}  // namespace velko::bench
