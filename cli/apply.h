// What one run of velko-apply does, once the command line is understood.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frontend/text_parse.h"
#include "frontend/video.h"
#include "sim/engine/edge_mode.h"
#include "sim/engine/world.h"

namespace velko::cli {

// The tool is built on the pieces every front end shares.
using namespace velko::frontend;

enum class StatsFormat { None, Text, Json };

struct ApplyOptions {
  std::string input;  // empty: the built-in test pattern
  std::string output;
  std::string compare;  // input and result side by side; empty: none
  std::string modulePath;
  Size2 patternSize{1280, 720};
  std::optional<sim::PixelDepth> depth;  // empty: follow the input
  // Parameters in user units; empty: the module's declared default.
  std::optional<Track<1>> angle;   // degrees
  std::optional<Track<1>> radius;  // percent of the diagonal
  std::optional<Track<2>> center;  // pixels of the full-resolution input; default its middle
  int32_t downsample = 1;
  // What the samplers read beyond the picture; empty: clamp for inputs without
  // alpha, transparent for inputs with alpha.
  std::optional<sim::EdgeMode> edge;
  std::optional<Ratio> pixelAspect;  // empty: the picture's own, else square
  bool allowDamaged = false;         // render what a damaged picture holds, with a warning
  bool smart = false;
  unsigned threads = 0;                   // 0: all cores
  StatsFormat stats = StatsFormat::None;  // per-frame figures: text on stderr, JSON lines on stdout
  bool quiet = false;
  std::optional<FrameRange> frames;
  Ratio frameRate{24, 1};  // frames per second of pictures, for keys in seconds and a video output
  bool frameRateGiven = false;
  VideoSettings video;      // encoding of a video output
  std::string compression;  // of a picture output: a PNG's zlib level, an OpenEXR or TIFF method; empty: default
  // Check the options, the names and the input's first header (a video's
  // probe, with its keyframe scan: a clip whose picture changes size is
  // refused) as a run does before its first frame, then stop: nothing is
  // rendered or written, and no frame decoded but a video's keyframes.
  bool checkOnly = false;
};

// Checks what can be checked before any file is read; throws UsageError, every
// one a mistake of the command line.
void ValidateOptions(const ApplyOptions& options);

// Checks the options (ValidateOptions), then renders every frame (with
// checkOnly, stops before the first); throws
// UsageError for anything the user should fix, CommandLineError when it is the
// command line.
void Apply(const ApplyOptions& options);

}  // namespace velko::cli
