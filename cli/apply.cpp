#include "cli/apply.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "frontend/frame_pattern.h"
#include "cli/frame_queue.h"
#include "frontend/image_io.h"
#include "frontend/output_file.h"
#include "cli/progress.h"
#include "frontend/video.h"
#include "host/codes.h"
#include "sim/host.h"
#include "sim/test_pattern.h"

namespace velko::cli {
namespace {

enum class Media { Pattern, Still, Sequence, Video };

struct Frame {
  int64_t number = 0;
  sim::World pixels;
  ImageLayout layout;
};

struct Rendered {
  int64_t number = 0;
  sim::World result;
  std::optional<sim::World> input;  // kept only for --compare
  ImageLayout layout;
};

// Frames seen by the host: frameTime = frame * step, frameTimeScale ticks per second.
struct FrameClock {
  int32_t step = 1;
  int32_t scale = 24;
  double framesPerSecond() const { return static_cast<double>(scale) / step; }
};

Media InputMedia(const ApplyOptions& options) {
  if (options.input.empty()) return Media::Pattern;
  if (IsVideoName(options.input)) return Media::Video;
  return options.frames ? Media::Sequence : Media::Still;
}

Media OutputMedia(const std::string& name, bool manyFrames) {
  if (IsVideoName(name)) return Media::Video;
  return manyFrames ? Media::Sequence : Media::Still;
}

// A sequence name's pattern; UsageError naming the option when it has none.
FramePattern RequirePattern(const std::string& name, const char* role) {
  std::optional<FramePattern> pattern = FindFramePattern(name);
  if (!pattern) {
    throw UsageError(std::string(role) + " \"" + name +
                     "\" needs a frame number such as %04d when several frames are rendered");
  }
  return *pattern;
}

void CheckTrackRange(const std::optional<Track<1>>& track, const char* option, double minimum, double maximum) {
  if (!track) return;
  for (const Keyframe<1>& key : *track) {
    if (key.value[0] < minimum || key.value[0] > maximum) {
      char text[160];
      std::snprintf(text, sizeof text, "%s: %g is outside %g to %g", option, key.value[0], minimum, maximum);
      throw UsageError(text);
    }
  }
}

// A track as the host's keys, in frames; a single key without a time is a constant.
struct HostTrack {
  int32_t index = 0;
  std::vector<sim::Keyframe> keys;
  bool constant = false;
};

template <size_t Count, class MakeValue>
HostTrack HostTrackOf(int32_t index, const Track<Count>& track, double framesPerSecond, const char* option,
                      MakeValue makeValue) {
  HostTrack converted{index, {}, track.size() == 1};
  for (const Keyframe<Count>& key : track) {
    const double frame = KeyFrameNumber(key.at, framesPerSecond);
    if (!converted.keys.empty() && frame <= converted.keys.back().frame) {
      throw UsageError(std::string(option) + ": keys must come in increasing time");
    }
    converted.keys.push_back(sim::Keyframe{frame, makeValue(key.value)});
  }
  return converted;
}

void SetHostTrack(sim::Host& host, const HostTrack& track) {
  if (track.constant) {
    host.SetParam(track.index, track.keys.front().value);
  } else {
    host.SetParamKeyframes(track.index, track.keys);
  }
}

std::string CodeText(const sim::CommandResult& result) {
  std::string text = "code " + std::to_string(result.code);
  if (!result.message.empty()) text += " (" + result.message + ")";
  return text;
}

void RequireSuccess(const sim::CommandResult& result, const char* command) {
  if (result.code != ErrNone) throw UsageError(std::string("the effect refused ") + command + ": " + CodeText(result));
}

// Brackets GlobalSetup and GlobalSetdown around the run.
struct EffectSession {
  sim::Host& host;
  explicit EffectSession(sim::Host& driven) : host(driven) {
    RequireSuccess(host.GlobalSetup(), "GlobalSetup");
    RequireSuccess(host.ParamsSetup(), "ParamsSetup");
  }
  // Tear-down on the way out of a failure must not hide that failure.
  ~EffectSession() {
    try {
      host.GlobalSetdown();
    } catch (...) {
    }
  }
  EffectSession(const EffectSession&) = delete;
  EffectSession& operator=(const EffectSession&) = delete;
};

int32_t Downsampled(int32_t size, int32_t factor) { return std::max(1, (size + factor - 1) / factor); }

class Renderer {
 public:
  Renderer(const ApplyOptions& options, sim::Host& host, FrameClock clock, ProgressBar& progress)
      : options_(options), host_(host), clock_(clock), progress_(progress) {}

  Rendered Render(Frame frame) {
    if (frame.number * clock_.step > std::numeric_limits<int32_t>::max() ||
        frame.number * clock_.step < std::numeric_limits<int32_t>::min()) {
      throw UsageError("frame " + std::to_string(frame.number) + " lies beyond the host's time range");
    }
    host_.SetTime(static_cast<int32_t>(frame.number * clock_.step), clock_.step, clock_.scale);
    if (!options_.center) {
      host_.SetParam(ParamIndexCenter,
                     sim::PointValue{frame.pixels.width() / 2.0, frame.pixels.height() / 2.0});
    }
    if (options_.downsample > 1) {
      frame.pixels = ScaledWorld(frame.pixels, Downsampled(frame.pixels.width(), options_.downsample),
                                 Downsampled(frame.pixels.height(), options_.downsample));
    }
    Rendered rendered{frame.number, sim::World(frame.pixels.width(), frame.pixels.height(), frame.pixels.depth()),
                      std::nullopt, frame.layout};
    const auto start = std::chrono::steady_clock::now();
    const sim::CommandResult result = options_.smart ? host_.SmartRender(frame.pixels, rendered.result)
                                                     : host_.Render(frame.pixels, rendered.result);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (result.code != ErrNone) {
      throw UsageError("the effect failed on frame " + std::to_string(frame.number) + ": " + CodeText(result));
    }
    if (options_.stats) {
      std::fprintf(stderr, "%sframe %lld: rendered %dx%d in %.2f ms\n", progress_.enabled ? "\r\x1b[K" : "",
                   static_cast<long long>(frame.number), rendered.result.width(), rendered.result.height(),
                   took.count());
    }
    if (!options_.compare.empty()) rendered.input = std::move(frame.pixels);
    return rendered;
  }

 private:
  const ApplyOptions& options_;
  sim::Host& host_;
  FrameClock clock_;
  ProgressBar& progress_;
};

// The first failure of any stage; the others stop when one is recorded.
struct FirstFailure {
  std::mutex mutex;
  std::exception_ptr error;
  void Record(std::exception_ptr failure) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(failure);
  }
};

using FrameSource = std::function<std::optional<Frame>()>;
using FrameSink = std::function<void(Rendered&)>;

// Reading, rendering and writing overlap: the next frames decode and the last
// ones encode while the current one renders. The host is driven from this
// thread only. With several readers the source is called from all of them at
// once and frames may reach the host out of order; with several writers the sink
// is too.
struct StageThreads {
  unsigned readers = 1;
  unsigned writers = 1;
};

void RunPipeline(const FrameSource& source, Renderer& renderer, const FrameSink& sink, ProgressBar& progress,
                 StageThreads threads) {
  FrameQueue<Frame> decoded(threads.readers);
  FrameQueue<Rendered> finished(threads.writers);
  FirstFailure failure;
  auto abortAll = [&](std::exception_ptr error) {
    failure.Record(std::move(error));
    decoded.Abort();
    finished.Abort();
  };
  std::atomic<unsigned> readersLeft = threads.readers;
  std::vector<std::thread> stages;
  for (unsigned i = 0; i < threads.readers; ++i) {
    stages.emplace_back([&] {
      try {
        while (std::optional<Frame> frame = source()) {
          if (!decoded.Push(std::move(*frame))) return;
        }
        if (--readersLeft == 0) decoded.Close();
      } catch (...) {
        abortAll(std::current_exception());
      }
    });
  }
  for (unsigned i = 0; i < threads.writers; ++i) {
    stages.emplace_back([&] {
      try {
        while (std::optional<Rendered> rendered = finished.Pop()) sink(*rendered);
      } catch (...) {
        abortAll(std::current_exception());
      }
    });
  }
  try {
    while (std::optional<Frame> frame = decoded.Pop()) {
      if (!finished.Push(renderer.Render(std::move(*frame)))) break;
      AdvanceProgress(progress);
    }
    finished.Close();
  } catch (...) {
    abortAll(std::current_exception());
  }
  for (std::thread& stage : stages) stage.join();
  FinishProgress(progress);
  if (failure.error) std::rethrow_exception(failure.error);
}

// Frames up to this many pixels encode slower than they render (a PNG of
// 640 x 360 takes about four times its render), so several are read and
// written at once; bigger frames go one at a time to bound the memory held.
constexpr int64_t SmallFramePixels = int64_t{1} << 21;

// What the run reads and writes, decided and checked before any file is read.
struct MediaPlan {
  Media input = Media::Pattern;
  Media output = Media::Still;
  bool manyFrames = false;
  FrameRange range;
  std::optional<FramePattern> inputPattern;
  std::optional<FramePattern> outputPattern;
  std::optional<FramePattern> comparePattern;
};

MediaPlan PlanMedia(const ApplyOptions& options) {
  MediaPlan plan;
  plan.input = InputMedia(options);
  if (options.frames && plan.input == Media::Sequence) plan.inputPattern = RequirePattern(options.input, "input");
  if (options.frames && options.frames->last - options.frames->first >= std::numeric_limits<int32_t>::max()) {
    throw UsageError("--frames: too many frames");
  }
  plan.range = options.frames.value_or(FrameRange{0, 0});
  plan.manyFrames = options.frames ? options.frames->last > options.frames->first : plan.input == Media::Video;
  plan.output = OutputMedia(options.output, plan.manyFrames || plan.input == Media::Video);

  // Everything about the output is checked before the first frame is read.
  if (plan.output == Media::Sequence) plan.outputPattern = RequirePattern(options.output, "output");
  if (plan.output == Media::Video && plan.input == Media::Still) {
    throw UsageError("a video output needs a video, a sequence or the test pattern with --frames as input");
  }
  if (!options.compare.empty()) {
    if (plan.output == Media::Video || IsVideoName(options.compare)) {
      throw UsageError("--compare writes pictures, not videos");
    }
    if (plan.output == Media::Sequence) plan.comparePattern = RequirePattern(options.compare, "--compare");
    RequireWritableFolder(options.compare);
    RequireImageWriter(plan.comparePattern ? FrameFileName(*plan.comparePattern, 0) : options.compare);
  }
  RequireWritableFolder(options.output);
  if (plan.output != Media::Video) {
    RequireImageWriter(plan.outputPattern ? FrameFileName(*plan.outputPattern, 0) : options.output);
  }
  return plan;
}

// The parameters the user keyed, as the host's tracks in frames.
std::vector<HostTrack> HostTracks(const ApplyOptions& options, double framesPerSecond) {
  std::vector<HostTrack> tracks;
  if (options.angle) {
    tracks.push_back(HostTrackOf(ParamIndexAngle, *options.angle, framesPerSecond, "--angle",
                                 [](const std::array<double, 1>& v) { return sim::ParamValue(sim::AngleValue{v[0]}); }));
  }
  if (options.radius) {
    tracks.push_back(HostTrackOf(ParamIndexRadius, *options.radius, framesPerSecond, "--radius",
                                 [](const std::array<double, 1>& v) { return sim::ParamValue(sim::SliderValue{v[0]}); }));
  }
  if (options.center) {
    tracks.push_back(HostTrackOf(ParamIndexCenter, *options.center, framesPerSecond, "--center",
                                 [](const std::array<double, 2>& v) { return sim::ParamValue(sim::PointValue{v[0], v[1]}); }));
  }
  return tracks;
}

// Where the frames come from: the test pattern, picture files or a video decoder.
struct FrameInput {
  FrameClock clock;
  Size2 frameSize;
  std::optional<VideoReader> video;
  std::atomic<int64_t> nextFrame = 0;  // of pictures and the pattern; shared by the readers
};

void OpenInput(FrameInput& input, const ApplyOptions& options, const MediaPlan& plan) {
  input.frameSize = options.patternSize;
  input.nextFrame = plan.range.first;
  if (plan.input == Media::Video) {
    const VideoInfo info = ProbeVideo(options.input);
    input.clock = {info.rateDenominator, info.rateNumerator};
    const sim::PixelDepth depth =
        options.depth.value_or(info.deepSamples ? sim::PixelDepth::Sixteen : sim::PixelDepth::Eight);
    input.video.emplace();
    OpenVideoReader(*input.video, options.input, info, depth);
    input.frameSize = {info.width, info.height};
    return;
  }
  // Keys in seconds on pictures use --fps; the host counts in thousandths of a frame per second.
  input.clock = {1000, static_cast<int32_t>(std::lround(options.framesPerSecond * 1000))};
  if (plan.input == Media::Still || plan.input == Media::Sequence) {
    // The first picture is checked before the module is loaded: bad input is the likelier mistake.
    input.frameSize =
        RequireReadableImage(plan.inputPattern ? FrameFileName(*plan.inputPattern, plan.range.first) : options.input);
  }
}

std::optional<Frame> NextVideoFrame(VideoReader& video, const ApplyOptions& options, const FrameRange& range) {
  while (std::optional<sim::World> pixels = ReadVideoFrame(video)) {
    const int64_t number = video.nextFrame - 1;
    if (options.frames && number < range.first) continue;
    if (options.frames && number > range.last) return std::nullopt;
    return Frame{number, std::move(*pixels), ImageLayout{3, false, SampleTypeOfDepth(video.depth)}};
  }
  return std::nullopt;
}

std::optional<Frame> NextFrame(FrameInput& input, const ApplyOptions& options, const MediaPlan& plan) {
  if (input.video) return NextVideoFrame(*input.video, options, plan.range);
  const int64_t number = input.nextFrame++;
  if (number > plan.range.last) return std::nullopt;
  if (plan.input == Media::Pattern) {
    const sim::PixelDepth depth = options.depth.value_or(sim::PixelDepth::Eight);
    return Frame{number,
                 sim::MakeTestPattern(static_cast<int32_t>(options.patternSize.width),
                                      static_cast<int32_t>(options.patternSize.height), depth),
                 ImageLayout{3, true, SampleTypeOfDepth(depth)}};
  }
  LoadedImage image =
      ReadImage(plan.inputPattern ? FrameFileName(*plan.inputPattern, number) : options.input, options.depth);
  if (options.depth) image.layout.fileType = SampleTypeOfDepth(*options.depth);
  return Frame{number, std::move(image.world), image.layout};
}

// Where the rendered frames go: picture files or a video encoder started on the first frame.
struct FrameOutput {
  std::optional<VideoWriter> video;
  VideoInfo videoFormat;
};

void OpenOutput(FrameOutput& output, const ApplyOptions& options, const MediaPlan& plan) {
  if (plan.output == Media::Video) output.video.emplace(options.output);
}

void WriteVideoResult(FrameOutput& output, const Rendered& rendered, FrameClock clock) {
  if (output.video->encoder.pid < 0) {
    output.videoFormat.width = rendered.result.width();
    output.videoFormat.height = rendered.result.height();
    output.videoFormat.rateNumerator = clock.scale;
    output.videoFormat.rateDenominator = clock.step;
    OpenVideoWriter(*output.video, output.videoFormat, rendered.result.depth());
  } else if (rendered.result.width() != output.videoFormat.width ||
             rendered.result.height() != output.videoFormat.height) {
    throw UsageError("frame " + std::to_string(rendered.number) + " differs in size from the first frame");
  }
  WriteVideoFrame(*output.video, rendered.result);
}

void WriteResult(FrameOutput& output, const Rendered& rendered, const ApplyOptions& options, const MediaPlan& plan,
                 FrameClock clock) {
  if (output.video) return WriteVideoResult(output, rendered, clock);
  WriteImage(rendered.result, rendered.layout,
             plan.outputPattern ? FrameFileName(*plan.outputPattern, rendered.number) : options.output);
  if (rendered.input) {
    WriteImage(SideBySide(*rendered.input, rendered.result), rendered.layout,
               plan.comparePattern ? FrameFileName(*plan.comparePattern, rendered.number) : options.compare);
  }
}

// Only a sequence of files may be finished out of order; a video keeps one reader and one writer.
StageThreads StageThreadsFor(const MediaPlan& plan, Size2 frameSize) {
  StageThreads threads;
  if (frameSize.width * frameSize.height <= SmallFramePixels && plan.output == Media::Sequence) {
    threads.writers = 3;
    if (plan.input != Media::Video) threads.readers = 2;
  }
  return threads;
}

ProgressBar ProgressFor(const ApplyOptions& options, const MediaPlan& plan, const FrameInput& input) {
  ProgressBar progress;
  progress.enabled = ProgressWanted(options.quiet) && (plan.manyFrames || plan.input == Media::Video);
  if (options.frames) {
    progress.totalFrames = plan.range.last - plan.range.first + 1;
  } else if (input.video && input.video->info.frameCount) {
    progress.totalFrames = input.video->info.frameCount;
  }
  return progress;
}

// Loads the module and renders every frame from input to output through it.
void RenderAll(const ApplyOptions& options, const MediaPlan& plan, FrameInput& input, FrameOutput& output) {
  const std::vector<HostTrack> tracks = HostTracks(options, input.clock.framesPerSecond());
  sim::LoadResult loaded = sim::LoadModule(options.modulePath);
  if (!loaded) throw UsageError("cannot load the effect module: " + loaded.error);
  sim::HostOptions hostOptions;
  hostOptions.threadCount = options.threads;
  sim::Host host(loaded.module, hostOptions);
  host.SetResolution({1, static_cast<uint32_t>(options.downsample)}, {1, static_cast<uint32_t>(options.downsample)});
  host.SetPixelAspect({options.pixelAspect.numerator, options.pixelAspect.denominator});
  EffectSession session(host);
  for (const HostTrack& track : tracks) SetHostTrack(host, track);

  ProgressBar progress = ProgressFor(options, plan, input);
  Renderer renderer(options, host, input.clock, progress);
  RunPipeline([&] { return NextFrame(input, options, plan); }, renderer,
              [&](Rendered& rendered) { WriteResult(output, rendered, options, plan, input.clock); }, progress,
              StageThreadsFor(plan, input.frameSize));
}

void FinishOutput(FrameOutput& output) {
  if (!output.video) return;
  if (output.video->encoder.pid < 0) throw UsageError("no frames to write");
  FinishVideo(*output.video);
}

void PrintPeakMemory() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in KiB on Linux; helper programs are not counted.
  std::fprintf(stderr, "peak resident size: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024);
}

}  // namespace

void ValidateOptions(const ApplyOptions& options) {
  if (options.output.empty()) throw UsageError("no OUTPUT file given");
  if (options.input.empty()) {
    RequireRenderableSize(options.patternSize.width, options.patternSize.height, "--size");
  }
  CheckTrackRange(options.radius, "--radius", 0, 100);
  CheckTrackRange(options.angle, "--angle", -LargestParamMagnitude, LargestParamMagnitude);
  if (options.center) {
    for (const Keyframe<2>& key : *options.center) {
      for (const double coordinate : key.value) {
        if (std::fabs(coordinate) > LargestParamMagnitude) {
          throw UsageError("--center: " + std::to_string(coordinate) + " is outside -32767 to 32767 pixels");
        }
      }
    }
  }
  const double aspect = static_cast<double>(options.pixelAspect.numerator) / options.pixelAspect.denominator;
  if (aspect < 0.01 || aspect > 100) throw UsageError("--pixel-aspect: give a ratio between 1/100 and 100");
  if (!std::isfinite(options.framesPerSecond) || options.framesPerSecond <= 0 || options.framesPerSecond > 1000) {
    throw UsageError("--fps: give a frame rate above 0 and at most 1000");
  }
}

void Apply(const ApplyOptions& options) {
  ValidateOptions(options);
  const MediaPlan plan = PlanMedia(options);
  FrameInput input;
  OpenInput(input, options, plan);
  FrameOutput output;
  OpenOutput(output, options, plan);
  RenderAll(options, plan, input, output);
  FinishOutput(output);
  if (options.stats) PrintPeakMemory();
}

}  // namespace velko::cli
