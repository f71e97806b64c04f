#include "cli/apply.h"

#include <sys/resource.h>

#include <algorithm>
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

#include "cli/frame_queue.h"
#include "cli/progress.h"
#include "frontend/frame_pattern.h"
#include "frontend/host_frames.h"
#include "frontend/image_io.h"
#include "frontend/output_file.h"
#include "frontend/video.h"
#include "host/codes.h"
#include "sim/engine/test_pattern.h"
#include "sim/host/host.h"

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

class Renderer {
 public:
  Renderer(const ApplyOptions& options, sim::Host& host, FrameClock clock, ProgressBar& progress)
      : options_(options), host_(host), clock_(clock), progress_(progress) {}

  Rendered Render(Frame frame) {
    SetHostFrame(host_, frame.number, clock_, options_.center.has_value(), frame.pixels);
    // An opaque picture extends its edges; one with alpha is composited, so
    // nothing lies beyond it.
    host_.SetEdgeMode(
        options_.edge.value_or(frame.layout.hasAlpha ? sim::EdgeMode::Transparent : sim::EdgeMode::Clamp));
    if (options_.downsample > 1) {
      frame.pixels = ScaledWorld(frame.pixels, Downsampled(frame.pixels.width(), options_.downsample),
                                 Downsampled(frame.pixels.height(), options_.downsample));
    }
    Rendered rendered{frame.number, sim::World(frame.pixels.width(), frame.pixels.height(), frame.pixels.depth()),
                      std::nullopt, frame.layout};
    const auto start = std::chrono::steady_clock::now();
    const sim::CommandResult result =
        options_.smart ? host_.SmartRender(frame.pixels, rendered.result) : host_.Render(frame.pixels, rendered.result);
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
  // A sequence name with --frames stays a sequence for a single frame too,
  // rather than a file named with its placeholder.
  const bool sequenceOutput = options.frames && FindFramePattern(options.output).has_value();
  plan.output = OutputMedia(options.output, plan.manyFrames || plan.input == Media::Video || sequenceOutput);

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
    // A frame's own name, where a "%%" in the folder is read as the '%' it stands for.
    const std::string compareFile = plan.comparePattern ? FrameFileName(*plan.comparePattern, 0) : options.compare;
    RequireWritableFolder(compareFile);
    RequireImageWriter(compareFile);
  }
  const std::string outputFile = plan.outputPattern ? FrameFileName(*plan.outputPattern, 0) : options.output;
  RequireWritableFolder(outputFile);
  if (plan.output != Media::Video) RequireImageWriter(outputFile);
  return plan;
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
  input.clock = ClockOfPictures(options.framesPerSecond);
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
    return Frame{number, std::move(*pixels), ImageLayout{3, video.info.hasAlpha, SampleTypeOfDepth(video.depth)}};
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
  VideoFormat videoFormat;
  std::optional<VideoSource> source;  // a video input, whose sound and subtitles go along
};

void OpenOutput(FrameOutput& output, const ApplyOptions& options, const MediaPlan& plan, const FrameInput& input) {
  if (plan.output != Media::Video) {
    if (input.video && !input.video->info.sideStreams.empty()) {
      Warn("the sound and other streams of \"" + options.input + "\" are not written: pictures hold none");
    }
    return;
  }
  output.video.emplace(options.output);
  if (!input.video) return;
  const VideoInfo& info = input.video->info;
  VideoSource& source = output.source.emplace();
  source.path = options.input;
  source.info = info;
  if (options.frames) {
    const double frameSeconds = static_cast<double>(info.rateDenominator) / info.rateNumerator;
    source.startSeconds = static_cast<double>(plan.range.first) * frameSeconds;
    source.durationSeconds = static_cast<double>(plan.range.last - plan.range.first + 1) * frameSeconds;
  }
}

void WriteVideoResult(FrameOutput& output, const Rendered& rendered, const ApplyOptions& options, FrameClock clock) {
  if (output.video->encoder.pid < 0) {
    output.videoFormat.width = rendered.result.width();
    output.videoFormat.height = rendered.result.height();
    output.videoFormat.rateNumerator = clock.scale;
    output.videoFormat.rateDenominator = clock.step;
    std::vector<std::string> warnings;
    OpenVideoWriter(*output.video, output.videoFormat, rendered.result.depth(), options.video, output.source, warnings);
    for (const std::string& warning : warnings) Warn(warning);
  } else if (rendered.result.width() != output.videoFormat.width ||
             rendered.result.height() != output.videoFormat.height) {
    throw UsageError("frame " + std::to_string(rendered.number) + " differs in size from the first frame");
  }
  WriteVideoFrame(*output.video, rendered.result);
}

void WriteResult(FrameOutput& output, const Rendered& rendered, const ApplyOptions& options, const MediaPlan& plan,
                 FrameClock clock) {
  if (output.video) return WriteVideoResult(output, rendered, options, clock);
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
  if (options.frames && input.video && input.video->info.frameCount) {
    progress.totalFrames =
        std::clamp<int64_t>(*input.video->info.frameCount - plan.range.first, 1, *progress.totalFrames);
  }
  return progress;
}

// Loads the module and renders every frame from input to output through it.
void RenderAll(const ApplyOptions& options, const MediaPlan& plan, FrameInput& input, FrameOutput& output) {
  const std::vector<HostTrack> tracks =
      HostTracksOf(EffectTracks{options.angle, options.radius, options.center}, input.clock.framesPerSecond());
  sim::LoadResult loaded = sim::LoadModule(options.modulePath);
  if (!loaded) throw UsageError("cannot load the effect module: " + loaded.error);
  sim::HostOptions hostOptions;
  hostOptions.threadCount = options.threads;
  sim::Host host(loaded.module, hostOptions);
  host.SetResolution({1, static_cast<uint32_t>(options.downsample)}, {1, static_cast<uint32_t>(options.downsample)});
  host.SetPixelAspect({options.pixelAspect.numerator, options.pixelAspect.denominator});
  EffectSession session(host);
  SetHostTracks(host, tracks);

  ProgressBar progress = ProgressFor(options, plan, input);
  Renderer renderer(options, host, input.clock, progress);
  RunPipeline([&] { return NextFrame(input, options, plan); }, renderer,
              [&](Rendered& rendered) { WriteResult(output, rendered, options, plan, input.clock); }, progress,
              StageThreadsFor(plan, input.frameSize));
}

// A video that ended before its stated length, or before the frames asked
// for, is said; frames that are not there are never made up.
void CheckVideoEnd(const FrameInput& input, const ApplyOptions& options, const MediaPlan& plan) {
  if (!input.video || input.video->decoder.pid >= 0) return;  // stopped at the range's end
  const VideoReader& video = *input.video;
  const int64_t decoded = video.nextFrame;
  const std::string name = "\"" + options.input + "\"";
  if (!video.decoderWarning.empty()) {
    if (video.info.frameCount && decoded < *video.info.frameCount) {
      Warn(name + " ends early: frames " + std::to_string(decoded) + " to " +
           std::to_string(*video.info.frameCount - 1) + " could not be decoded (ffmpeg: " + video.decoderWarning + ")");
    } else {
      Warn("ffmpeg, decoding " + name + ": " + video.decoderWarning);
    }
  }
  if (!options.frames || plan.range.last < decoded) return;
  const std::string asked = "--frames " + std::to_string(plan.range.first) + "-" + std::to_string(plan.range.last);
  const std::string held = name + " has " + std::to_string(decoded) + " frames, 0 to " + std::to_string(decoded - 1);
  if (plan.range.first >= decoded) throw UsageError(asked + ": " + held);
  Warn(asked + ": frames " + std::to_string(decoded) + " to " + std::to_string(plan.range.last) + " are not there; " +
       held);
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
  CheckVideoSettings(options.video, options.output);
  if (options.input.empty()) {
    RequireRenderableSize(options.patternSize.width, options.patternSize.height, "--size");
  }
  CheckTrackRanges(EffectTracks{options.angle, options.radius, options.center});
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
  OpenOutput(output, options, plan, input);
  RenderAll(options, plan, input, output);
  CheckVideoEnd(input, options, plan);
  FinishOutput(output);
  if (options.stats) PrintPeakMemory();
}

}  // namespace velko::cli
