#include "cli/apply.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/pipeline.h"
#include "cli/progress.h"
#include "frontend/frame_pattern.h"
#include "frontend/host_frames.h"
#include "frontend/image_io.h"
#include "frontend/output_file.h"
#include "frontend/video.h"
#include "host/codes.h"
#include "sim/engine/test_pattern.h"
#include "sim/engine/thread_pool.h"
#include "sim/host/host.h"

namespace velko::cli {
namespace {

enum class Media { Pattern, Still, Sequence, Video };

struct Frame {
  int64_t number = 0;
  sim::World pixels;
  ImageLayout layout;
  std::vector<sim::World> extraPixels;  // channels beyond colour and alpha (LoadedImage::extraWorlds)
  std::vector<Frame> subimages;         // the file's later pages or parts, each rendered as the frame is
};

struct Rendered {
  int64_t number = 0;
  sim::World result;
  std::optional<sim::World> input;  // kept only for --compare
  ImageLayout layout;
  std::vector<sim::World> extraResults;
  std::vector<sim::World> extraInputs;  // kept only for --compare
  std::vector<Rendered> subimages;
  PackedVideoFrame packed;  // a video's frame as the encoder takes it, once packed (and the result dropped)
};

// A still with --frames is animated, one output per frame; a sequence's
// pattern is kept in pattern.
Media InputMedia(const ApplyOptions& options, std::optional<FramePattern>& pattern) {
  if (options.input.empty()) return Media::Pattern;
  if (IsVideoInputName(options.input)) return Media::Video;
  pattern = InputFramePattern(options.input, options.frames.has_value());
  return pattern ? Media::Sequence : Media::Still;
}

Media OutputMedia(const std::string& name, bool manyFrames) {
  if (IsVideoName(name)) return Media::Video;
  if (IsReadOnlyVideoName(name)) {
    throw CommandLineError("output \"" + name + "\": " + std::filesystem::path(name).extension().string() +
                           " is read, not written; write the video as .mp4, .mov, .mkv, .webm, .avi or .gif");
  }
  return manyFrames ? Media::Sequence : Media::Still;
}

// A sequence name's pattern; UsageError naming the option when it has none.
FramePattern RequirePattern(const std::string& name, const char* role) {
  std::optional<FramePattern> pattern = FindFramePattern(name);
  if (!pattern) {
    throw CommandLineError(std::string(role) + " \"" + name +
                           "\" needs a frame number such as %04d when several frames are rendered");
  }
  return *pattern;
}

// Time spent in each stage over the run, summed over the stage's threads: the
// stages overlap, so together they exceed the run's time.
struct StageTimes {
  std::atomic<int64_t> decodeNs = 0;  // reading and decoding the input, waiting for ffmpeg's frames
  std::atomic<int64_t> renderNs = 0;
  std::atomic<int64_t> encodeNs = 0;  // encoding and writing the output, waiting for ffmpeg to take frames
};

// Adds the time until it goes out of scope, also when the step throws.
class StageTimer {
 public:
  explicit StageTimer(std::atomic<int64_t>& total) : total_(total) {}
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;
  ~StageTimer() {
    total_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::atomic<int64_t>& total_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::optional<Track<2>> HostCenter(const std::optional<Track<2>>& center, const PictureWindows& windows,
                                   int32_t downsample);

// The pixel aspect a run renders with, and its output says: --pixel-aspect,
// else the input's own.
double PixelAspectOfRun(const ApplyOptions& options, double inputsOwn) {
  if (!options.pixelAspect) return inputsOwn;
  return static_cast<double>(options.pixelAspect->numerator) / options.pixelAspect->denominator;
}

class Renderer {
 public:
  // center: the user's centre keys in frames, in display-window pixels,
  // handed to the host for pictures whose data window starts at centerWindows.
  Renderer(const ApplyOptions& options, sim::Host& host, FrameClock clock, ProgressBar& progress, StageTimes& stages,
           std::optional<Track<2>> center, PictureWindows centerWindows)
      : options_(options),
        host_(host),
        clock_(clock),
        progress_(progress),
        stages_(stages),
        center_(std::move(center)),
        centerWindows_(centerWindows) {}

  // Renders the frame and its subimages, each with the same parameters.
  Rendered Render(Frame frame) {
    double renderMs = 0;
    std::vector<Frame> subimages = std::move(frame.subimages);
    Rendered rendered = RenderPicture(std::move(frame), renderMs);
    for (Frame& subimage : subimages) rendered.subimages.push_back(RenderPicture(std::move(subimage), renderMs));
    if (options_.stats == StatsFormat::Text) {
      std::fprintf(stderr, "%sframe %lld: rendered %dx%d in %.2f ms\n", progress_.enabled ? "\r\x1b[K" : "",
                   static_cast<long long>(rendered.number), rendered.result.width(), rendered.result.height(),
                   renderMs);
    } else if (options_.stats == StatsFormat::Json) {
      // One object per line on stdout, for a program to read.
      std::printf("{\"frame\": %lld, \"width\": %d, \"height\": %d, \"render_ms\": %.3f}\n",
                  static_cast<long long>(rendered.number), rendered.result.width(), rendered.result.height(), renderMs);
    }
    return rendered;
  }

 private:
  Rendered RenderPicture(Frame frame, double& renderMs) {
    // A picture inside a larger frame swirls about the frame's middle.
    const PictureWindows& windows = frame.layout.windows;
    const bool framed = windows.fullWidth > 0 && windows.fullHeight > 0;
    const sim::PointValue middle = framed ? sim::PointValue{windows.fullX + windows.fullWidth / 2.0 - windows.x,
                                                            windows.fullY + windows.fullHeight / 2.0 - windows.y}
                                          : MiddleOf(frame.pixels);
    SetHostFrame(host_, frame.number, clock_, options_.center.has_value(), middle, options_.downsample);
    // The user's centre is in the frame's pixels, counted in the host from the corner of the pixels held.
    if (center_ && (windows.x != centerWindows_.x || windows.y != centerWindows_.y)) {
      const EffectTracks moved{{}, {}, HostCenter(center_, windows, options_.downsample)};
      SetHostTracks(host_, HostTracksOf(moved, clock_.framesPerSecond()));
      centerWindows_ = windows;
    }
    frame.layout.pixelAspect = PixelAspectOfRun(options_, frame.layout.pixelAspect);
    host_.SetEdgeMode(options_.edge.value_or(DefaultEdgeMode(frame.layout.hasAlpha)));
    if (options_.downsample > 1) {
      frame.pixels = DownsampledWorld(frame.pixels, options_.downsample);
      for (sim::World& extra : frame.extraPixels) extra = DownsampledWorld(extra, options_.downsample);
      frame.layout.windows = {};  // the preview is a picture of its own
    }
    Rendered rendered{frame.number, RenderedWorld(frame.pixels), std::nullopt, frame.layout, {}, {}, {}, {}};
    const auto start = std::chrono::steady_clock::now();
    RenderInto(frame.pixels, rendered.result, frame.number);
    // Channels beyond colour and alpha go through the same swirl, weighted by the picture's alpha.
    for (sim::World& extra : frame.extraPixels) {
      rendered.extraResults.push_back(RenderedWorld(extra));
      RenderInto(extra, rendered.extraResults.back(), frame.number);
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    stages_.renderNs += std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    renderMs += took.count();
    if (!options_.compare.empty()) {
      rendered.input = std::move(frame.pixels);
      rendered.extraInputs = std::move(frame.extraPixels);
    }
    return rendered;
  }

  static sim::World RenderedWorld(const sim::World& input) {
    return sim::World(input.width(), input.height(), input.depth());
  }

  void RenderInto(sim::World& input, sim::World& output, int64_t number) {
    const sim::CommandResult result = options_.smart ? host_.SmartRender(input, output) : host_.Render(input, output);
    if (result.code != ErrNone) {
      throw UsageError("the effect failed on frame " + std::to_string(number) + ": " + CodeText(result));
    }
  }

  const ApplyOptions& options_;
  sim::Host& host_;
  FrameClock clock_;
  ProgressBar& progress_;
  StageTimes& stages_;
  std::optional<Track<2>> center_;
  PictureWindows centerWindows_;
};

// Throws UsageError unless a file can be made in the folder of file. A check
// probes only a folder that is there, and removes the probe's temporary: one
// not there yet is left to whoever makes it (velko-farm submit makes it with
// the job folder), and a run refuses it.
void RequireOutputFolder(const std::string& file, bool checkOnly) {
  if (!checkOnly || OutputFolderIsThere(file)) RequireWritableFolder(file);
}

// What the run reads and writes, decided and checked before any file is read.
struct MediaPlan {
  Media input = Media::Pattern;
  Media output = Media::Still;
  bool manyFrames = false;
  FrameRange range;
  std::optional<FrameRange> frames;  // given, or a sequence's files on disk; empty: all of a video, one picture
  // The frame at 0 s for keys in seconds: a video's first, a sequence's first
  // file on disk (so that every part of it agrees), else the first rendered.
  int64_t secondsZero = 0;
  std::optional<FramePattern> inputPattern;
  std::optional<FramePattern> outputPattern;
  std::optional<FramePattern> comparePattern;
  std::string compression;  // --compression as the output's writer takes it; empty: its default
};

MediaPlan PlanMedia(const ApplyOptions& options) {
  MediaPlan plan;
  plan.input = InputMedia(options, plan.inputPattern);
  plan.frames = options.frames;
  if (plan.input == Media::Sequence) {
    const std::vector<int64_t> onDisk = FramesOnDisk(*plan.inputPattern);
    if (!plan.frames) plan.frames = RangeOnDisk(options.input, *plan.inputPattern, onDisk);
    plan.secondsZero = onDisk.empty() ? plan.frames->first : std::min(onDisk.front(), plan.frames->first);
  } else if (plan.input != Media::Video) {
    plan.secondsZero = plan.frames ? plan.frames->first : 0;
  }
  if (plan.frames && plan.frames->last - plan.frames->first >= std::numeric_limits<int32_t>::max()) {
    throw CommandLineError("--frames: too many frames");
  }
  plan.range = plan.frames.value_or(FrameRange{0, 0});
  plan.manyFrames = plan.frames ? plan.frames->last > plan.frames->first : plan.input == Media::Video;
  // One frame of a range still goes under its number when the name holds one.
  const bool numbered = plan.frames && FramePatternIfAny(options.output);
  plan.output =
      OutputMedia(options.output, plan.manyFrames || (plan.input == Media::Video && !plan.frames) || numbered);

  // Everything about the output is checked before the first frame is read.
  if (plan.output == Media::Sequence) plan.outputPattern = RequirePattern(options.output, "output");
  if (plan.output == Media::Video && plan.input == Media::Still && !plan.frames) {
    throw CommandLineError("a video output needs a video or a sequence as input, or --frames to animate a still");
  }
  if (!options.compare.empty()) {
    if (plan.output == Media::Video || IsVideoName(options.compare)) {
      throw CommandLineError("--compare writes pictures, not videos");
    }
    if (plan.output == Media::Sequence) plan.comparePattern = RequirePattern(options.compare, "--compare");
    // A frame's own name, where a "%%" in the folder is read as the '%' it stands for.
    const std::string compareFile = plan.comparePattern ? FrameFileName(*plan.comparePattern, 0) : options.compare;
    RequireOutputFolder(compareFile, options.checkOnly);
    RequireImageWriter(compareFile);
  }
  const std::string outputFile = plan.outputPattern ? FrameFileName(*plan.outputPattern, 0) : options.output;
  RequireOutputFolder(outputFile, options.checkOnly);
  if (plan.output != Media::Video) RequireImageWriter(outputFile);
  if (!options.compression.empty()) {
    if (plan.output == Media::Video) {
      throw CommandLineError(
          "--compression sets how pictures are compressed; a video's encoding is set by --codec "
          "and --crf");
    }
    try {
      plan.compression = CompressionForOutput(outputFile, options.compression);
    } catch (const CommandLineError&) {
      throw;
    } catch (const UsageError& mistake) {
      throw CommandLineError(mistake.what());
    }
  }
  return plan;
}

// Locks held for the whole run on every output (a sequence is one output).
struct OutputLocks {
  std::optional<OutputLock> output;
  std::optional<OutputLock> compare;
};

// A sequence is locked by the name of its frame 0: the same for every spelling
// of its pattern, and in the folder its frames go to.
void LockOutputs(OutputLocks& locks, const ApplyOptions& options, const MediaPlan& plan) {
  const bool sequence = plan.output == Media::Sequence;
  const int64_t first = sequence ? plan.range.first : 0;
  const int64_t last = sequence ? plan.range.last : 0;
  const std::string output = plan.outputPattern ? FrameFileName(*plan.outputPattern, 0) : options.output;
  locks.output.emplace(output, first, last);
  RemoveStaleTemporaryFiles(output);
  if (options.compare.empty()) return;
  const std::string compare = plan.comparePattern ? FrameFileName(*plan.comparePattern, 0) : options.compare;
  locks.compare.emplace(compare, first, last);
  RemoveStaleTemporaryFiles(compare);
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// The file a name leads to, through links; nullopt when there is none yet.
std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

// Every file a role names over the run's frames.
std::vector<std::string> FileNames(const std::string& name, const std::optional<FramePattern>& pattern,
                                   const FrameRange& range) {
  if (!pattern) return {name};
  std::vector<std::string> names;
  for (int64_t frame = range.first; frame <= range.last; ++frame) names.push_back(FrameFileName(*pattern, frame));
  return names;
}

// No output may be an input or another output: by device and inode, so links
// and other spellings of a name count too.
void RequireOutputsApartFromInputs(const ApplyOptions& options, const MediaPlan& plan) {
  std::map<FileIdentity, std::string> inputs;
  if (plan.input != Media::Pattern) {
    for (const std::string& name : FileNames(options.input, plan.inputPattern, plan.range)) {
      if (const std::optional<FileIdentity> identity = IdentityOf(name)) inputs.emplace(*identity, name);
    }
  }
  std::map<FileIdentity, std::string> outputs;
  std::map<std::string, std::string> outputNames;
  auto claim = [&](const std::string& name, const std::string& role) {
    const std::string resolved = std::filesystem::absolute(ResolvedOutputPath(name)).lexically_normal().string();
    const auto [earlierName, newName] = outputNames.emplace(resolved, name);
    if (!newName)
      throw UsageError(role + " \"" + name + "\" is written twice in this run: as \"" + earlierName->second + "\" too");
    const std::optional<FileIdentity> identity = IdentityOf(name);
    if (!identity) return;
    if (const auto input = inputs.find(*identity); input != inputs.end()) {
      throw UsageError(role + " \"" + name + "\" is the input \"" + input->second +
                       "\": choose another name (velko-apply never writes over its input)");
    }
    const auto [earlier, added] = outputs.emplace(*identity, name);
    if (!added) throw UsageError(role + " \"" + name + "\" is the same file as \"" + earlier->second + "\"");
  };
  const bool sequence = plan.output == Media::Sequence;
  for (const std::string& name : FileNames(options.output, sequence ? plan.outputPattern : std::nullopt, plan.range)) {
    claim(name, "OUTPUT");
  }
  if (!options.compare.empty()) {
    for (const std::string& name : FileNames(options.compare, plan.comparePattern, plan.range))
      claim(name, "--compare");
  }
}

// Where the frames come from: the test pattern, picture files or a video decoder.
struct FrameInput {
  FrameClock clock;
  Size2 frameSize;
  sim::PixelDepth depth = sim::PixelDepth::Eight;  // of the first frame
  PictureWindows windows;                          // of the first picture
  double pixelAspect = 1;                          // of the first picture
  std::string timecode;                            // of the first picture, as it stamps it
  std::string firstPicture;
  int64_t worldPixels = 0;  // of all the worlds the first frame fills (its channels, subimages)
  // A video's frames are read while its keyframes are probed; nothing is
  // committed before the probe has passed.
  FrameSizeCheck videoSizeCheck;
  std::optional<VideoReader> video;
  std::atomic<int64_t> nextFrame = 0;  // of pictures and the pattern; shared by the readers
};

void OpenInput(FrameInput& input, const ApplyOptions& options, const MediaPlan& plan) {
  input.frameSize = options.patternSize;
  input.worldPixels = options.patternSize.width * options.patternSize.height;
  input.depth = options.depth.value_or(sim::PixelDepth::Eight);
  input.nextFrame = plan.range.first;
  if (plan.input == Media::Video) {
    // A check decodes no frame for the HDR metadata, which only a video
    // encoder takes, but scans the keyframes as a run does, to its end: a
    // clip whose picture changes size would fail every run of it (an
    // all-intra clip's frames are all keyframes, and all read).
    const bool decode = !options.checkOnly;
    // The decoder most clips call for starts beside the probe; the probe decides whether it stays.
    input.video.emplace();
    if (decode && options.depth.value_or(sim::PixelDepth::Eight) == sim::PixelDepth::Eight) {
      StartLikelyDecoder(*input.video, options.input, options.threads);
    }
    VideoInfo info;
    HdrProbe hdrProbe;
    try {
      info = ProbeVideo(options.input, decode ? &input.videoSizeCheck : nullptr, &hdrProbe, /*checkEnd=*/true);
    } catch (...) {
      StopChild(input.video->decoder);
      throw;
    }
    input.clock = {info.rateDenominator, info.rateNumerator};
    if (info.variableRate) {
      char rates[96];
      std::snprintf(rates, sizeof rates, "%.4g fps on average, stored as %.4g fps", info.averageFramesPerSecond,
                    input.clock.framesPerSecond());
      Warn("the frame rate of \"" + options.input + "\" varies (" + rates +
           "): its frames are read at the stored rate, each repeated or dropped so that it keeps its time");
    }
    if (!info.damagedEnd.empty()) {
      Warn("\"" + options.input +
           "\" may be cut short: a packet near its end is incomplete (ffmpeg: " + info.damagedEnd + ")");
    }
    if (!info.displayNotShown.empty()) {
      Warn("the display matrix of \"" + options.input + "\" " + info.displayNotShown);
    }
    const sim::PixelDepth depth = options.depth.value_or(DefaultVideoDepth(info));
    if (decode) {
      OpenVideoReader(*input.video, options.input, info, depth, options.threads);
      // The HDR metadata, probed while the decoder started, is the encoder's.
      input.video->info.hdr = hdrProbe.Await();
    }
    input.frameSize = {info.width, info.height};
    input.worldPixels = info.width * info.height;
    input.depth = depth;
    input.pixelAspect = info.pixelAspect;
    return;
  }
  input.clock = ClockOfRate(options.frameRate);
  if (plan.input == Media::Still || plan.input == Media::Sequence) {
    // The first picture is checked before the module is loaded: bad input is the likelier mistake.
    const FirstPicture first = ReadFirstPicture(options.input, plan.range.first, options.depth);
    input.firstPicture = first.file;
    input.frameSize = first.header.size;
    input.worldPixels = first.header.worldPixels;
    input.depth = first.depth;
    input.windows = first.header.windows;
    input.pixelAspect = first.header.pixelAspect;
    input.timecode = first.header.timecode;
  }
}

std::optional<Frame> NextVideoFrame(VideoReader& video, const ApplyOptions& options, const FrameRange& range) {
  for (;;) {
    std::optional<sim::World> pixels;
    try {
      pixels = ReadVideoFrame(video);
    } catch (...) {
      throw FrameFailure{video.nextFrame, std::current_exception()};
    }
    if (!pixels) return std::nullopt;
    const int64_t number = video.nextFrame - 1;
    if (options.frames && number < range.first) continue;
    if (options.frames && number > range.last) return std::nullopt;
    Frame frame{
        number, std::move(*pixels), PlainLayout(3, video.info.hasAlpha, SampleTypeOfDepth(video.depth)), {}, {}};
    frame.layout.pixelAspect = video.info.pixelAspect;
    return frame;
  }
}

// A picture read from a file as a frame, with its subimages.
Frame FrameOfPicture(int64_t number, LoadedImage image, const ApplyOptions& options) {
  if (options.depth) {
    image.layout.fileType = SampleTypeOfDepth(*options.depth);
    image.layout.channelTypes.clear();  // every channel is written at that depth
  }
  Frame frame{number, std::move(image.world), image.layout, std::move(image.extraWorlds), {}};
  for (LoadedImage& subimage : image.subimages) {
    frame.subimages.push_back(FrameOfPicture(number, std::move(subimage), options));
  }
  return frame;
}

std::optional<Frame> NextFrame(FrameInput& input, const ApplyOptions& options, const MediaPlan& plan,
                               FrameWarnings& warnings) {
  if (input.video) {
    // A picture that changes size stops the whole run as soon as that is known.
    if (input.videoSizeCheck.Failed()) input.videoSizeCheck.Await();
    return NextVideoFrame(*input.video, options, plan.range);
  }
  const int64_t number = input.nextFrame++;
  if (number > plan.range.last) return std::nullopt;
  if (plan.input == Media::Pattern) {
    const sim::PixelDepth depth = options.depth.value_or(sim::PixelDepth::Eight);
    return Frame{number,
                 sim::MakeTestPattern(static_cast<int32_t>(options.patternSize.width),
                                      static_cast<int32_t>(options.patternSize.height), depth),
                 PlainLayout(3, true, SampleTypeOfDepth(depth)),
                 {},
                 {}};
  }
  try {
    const std::string file = plan.inputPattern ? FrameFileName(*plan.inputPattern, number) : options.input;
    LoadedImage image = ReadImage(file, options.depth, options.allowDamaged);
    for (const std::string& warning : image.warnings) warnings.Warn(warning, file, options.input, number);
    return FrameOfPicture(number, std::move(image), options);
  } catch (...) {
    throw FrameFailure{number, std::current_exception()};
  }
}

// Files of finished frames, renamed into place in frame order whatever order
// the writers finish them in: a run that stops leaves frames first..next-1.
// Those waiting for their turn are few: reading stays within FramesAheadFor
// frames of the oldest not yet written.
struct OrderedCommits {
  std::mutex mutex;
  int64_t next = 0;
  std::map<int64_t, std::vector<std::unique_ptr<OutputFile>>> waiting;
  bool stopped = false;  // a frame failed to be placed: none from it on is
};

void CommitInOrder(OrderedCommits& commits, int64_t number, std::vector<std::unique_ptr<OutputFile>> files) {
  // The slow parts, the syncs, overlap between writers; the renames go in turn.
  for (const std::unique_ptr<OutputFile>& file : files) SyncOutput(*file);
  // The frames this call renamed into place; their folders are synced once
  // the lock is let go, so that a folder's sync (a journal commit, most of a
  // millisecond) holds up no other writer's renames, and one sync covers
  // every name placed in the folder before it.
  std::vector<std::pair<int64_t, std::vector<std::unique_ptr<OutputFile>>>> placed;
  const auto syncPlacedFolders = [&placed] {
    std::vector<std::string> folders;
    for (const auto& [frame, frameFiles] : placed) {
      for (const std::unique_ptr<OutputFile>& file : frameFiles) {
        const std::string folder = OutputFolder(*file);
        if (std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
        folders.push_back(folder);
        try {
          SyncFolderOf(*file);
        } catch (...) {
          throw FrameFailure{frame, std::current_exception()};
        }
      }
    }
  };
  std::optional<FrameFailure> failure;
  // A frame whose renaming failed, taken out of the turn: its files are
  // half placed (closed, perhaps some renamed) and must not be placed again,
  // and no frame after it is placed. Let go of outside the lock.
  std::vector<std::unique_ptr<OutputFile>> failed;
  {
    std::lock_guard lock(commits.mutex);
    commits.waiting[number] = std::move(files);
    for (auto ready = commits.waiting.find(commits.next); ready != commits.waiting.end() && !commits.stopped;
         ready = commits.waiting.find(commits.next)) {
      try {
        for (const std::unique_ptr<OutputFile>& file : ready->second) PlaceOutput(*file);
      } catch (...) {
        failure = FrameFailure{commits.next, std::current_exception()};
        commits.stopped = true;
        failed = std::move(ready->second);
        commits.waiting.erase(ready);
        break;
      }
      placed.emplace_back(commits.next, std::move(ready->second));
      commits.waiting.erase(ready);
      ++commits.next;
    }
  }
  // The frames placed before a rename that failed are whole and named: their
  // names are made to last as well before the failure is reported.
  syncPlacedFolders();
  if (failure) throw *failure;
}

// Where the rendered frames go: picture files or a video encoder started on the first frame.
struct FrameOutput {
  std::optional<VideoWriter> video;
  VideoFormat videoFormat;
  std::optional<VideoSource> source;  // a video input, whose sound and subtitles go along
  OrderedCommits commits;
  FrameSizeCheck* videoSizeCheck = nullptr;  // of a video input, awaited before any file is committed
};

// The encoder starts here, on the main thread, so that it dies with the tool.
void OpenOutput(FrameOutput& output, const ApplyOptions& options, const MediaPlan& plan, FrameInput& input) {
  output.commits.next = plan.range.first;
  if (input.video) output.videoSizeCheck = &input.videoSizeCheck;
  if (plan.output != Media::Video) {
    if (input.video && !input.video->info.sideStreams.empty()) {
      Warn("the sound and other streams of \"" + options.input + "\" are not written: pictures hold none");
    }
    return;
  }
  output.video.emplace(options.output);
  if (input.video) {
    const VideoInfo& info = input.video->info;
    VideoSource& source = output.source.emplace();
    source.path = options.input;
    source.info = info;
    source.firstFrame = plan.range.first;
    if (options.frames) {
      const double frameSeconds = static_cast<double>(info.rateDenominator) / info.rateNumerator;
      source.startSeconds = static_cast<double>(plan.range.first) * frameSeconds;
      source.durationSeconds = static_cast<double>(plan.range.last - plan.range.first + 1) * frameSeconds;
    }
  }
  output.videoFormat.width = Downsampled(static_cast<int32_t>(input.frameSize.width), options.downsample);
  output.videoFormat.height = Downsampled(static_cast<int32_t>(input.frameSize.height), options.downsample);
  output.videoFormat.rateNumerator = input.clock.scale;
  output.videoFormat.rateDenominator = input.clock.step;
  output.videoFormat.pixelAspect = PixelAspectOfRun(options, input.pixelAspect);
  output.videoFormat.timecode = input.timecode;
  output.videoFormat.timecodeFile = input.firstPicture;
  std::vector<std::string> warnings;
  VideoSettings settings = options.video;
  settings.threads = options.threads;  // --threads caps ffmpeg's threads as the render's
  OpenVideoWriter(*output.video, output.videoFormat, input.depth, settings, output.source, warnings);
  for (const std::string& warning : warnings) Warn(warning);
}

// A video's frame is packed as soon as it is rendered, and its world let go
// (or kept, where the pipe takes its bytes as they are): frames wait for the
// encoder in the pipe's layout.
void PackVideoResult(FrameOutput& output, Rendered& rendered) {
  const sim::PixelDepth depth = rendered.result.depth();
  const VideoFrameInfo about{rendered.number, rendered.layout.hasAlpha, !rendered.layout.places.empty(),
                             rendered.subimages.size() + 1};
  std::vector<std::string> warnings;
  PackVideoFrame(*output.video, std::move(rendered.result), about, rendered.packed, warnings);
  rendered.result = sim::World(0, 0, depth);
  for (const std::string& warning : warnings) Warn(warning);
}

void WriteResult(FrameOutput& output, const Rendered& rendered, const ApplyOptions& options, const MediaPlan& plan,
                 FrameWarnings& warnings) {
  if (output.video) return WritePackedVideoFrame(*output.video, rendered.packed);
  std::vector<std::unique_ptr<OutputFile>> files;
  files.push_back(std::make_unique<OutputFile>(plan.outputPattern ? FrameFileName(*plan.outputPattern, rendered.number)
                                                                  : options.output));
  auto warnOf = [&](const std::vector<std::string>& written, const std::string& pattern) {
    for (const std::string& warning : written) {
      warnings.Warn(warning, files.back()->requestedPath, pattern, rendered.number);
    }
  };
  std::vector<const Rendered*> pictures = {&rendered};
  for (const Rendered& subimage : rendered.subimages) pictures.push_back(&subimage);
  // --compression is the output's alone, not --compare's.
  std::vector<ImageLayout> outputLayouts;
  for (const Rendered* picture : pictures) {
    outputLayouts.push_back(picture->layout);
    outputLayouts.back().compression = plan.compression;
  }
  std::vector<PictureView> views;
  for (size_t i = 0; i < pictures.size(); ++i) {
    views.push_back({&pictures[i]->result, &outputLayouts[i], pictures[i]->extraResults});
  }
  warnOf(WriteImages(views, *files.back()), options.output);
  if (rendered.input) {
    files.push_back(std::make_unique<OutputFile>(
        plan.comparePattern ? FrameFileName(*plan.comparePattern, rendered.number) : options.compare));
    // Each picture beside its input, in worlds of their own that the views point at.
    std::vector<sim::World> worlds;
    std::vector<std::vector<sim::World>> extraWorlds;
    std::vector<ImageLayout> layouts;
    for (const Rendered* picture : pictures) {
      worlds.push_back(SideBySide(*picture->input, picture->result));
      extraWorlds.emplace_back();
      for (size_t i = 0; i < picture->extraResults.size(); ++i) {
        extraWorlds.back().push_back(SideBySide(picture->extraInputs[i], picture->extraResults[i]));
      }
      layouts.push_back(picture->layout);
      layouts.back().windows = {};
    }
    views.clear();
    for (size_t i = 0; i < pictures.size(); ++i) views.push_back({&worlds[i], &layouts[i], extraWorlds[i]});
    warnOf(WriteImages(views, *files.back()), options.compare);
  }
  if (output.videoSizeCheck) output.videoSizeCheck->Await();
  CommitInOrder(output.commits, rendered.number, std::move(files));
}

// The bytes of frames a sequence run holds at once, decoded, rendered and being
// encoded: a fixed budget, so that memory stays flat over any length of sequence.
constexpr int64_t FramesInFlightBytes = int64_t{768} << 20;

// Frames a video's render may finish ahead of its encoder, packed in the
// pipe's layout: an encoder takes its first frames slowly while it fills its
// lookahead (x264 holds some 40 before it encodes on all its threads), and
// meanwhile the render goes on into this queue instead of waiting for it. 64
// frames of 1080p 4:2:0 (3 MiB each), 15 of 4K.
constexpr int64_t VideoWaitingBytes = int64_t{192} << 20;
constexpr int64_t VideoWaitingFrames = 64;

// A picture decodes and encodes on one core (PNG) or a few (EXR) while the
// render takes them all, so a sequence's frames are read and written several
// at once: writers for two thirds of the cores (encoding costs most), readers
// for a third, each thread holding at most two frames (one in hand, one
// queued), within the budget. Only a sequence of files may be finished out of
// order; a video keeps one writer, and a video input one reader.
StageThreads StageThreadsFor(const MediaPlan& plan, const FrameOutput& output, int64_t worldPixels,
                             sim::PixelDepth depth, unsigned cores) {
  StageThreads threads;
  if (output.video) {
    const int64_t packedBytes = std::max<int64_t>(1, static_cast<int64_t>(PackedVideoFrameBytes(*output.video)));
    threads.waiting =
        static_cast<unsigned>(std::clamp<int64_t>(VideoWaitingBytes / packedBytes, 1, VideoWaitingFrames));
    return threads;
  }
  if (plan.output != Media::Sequence) return threads;
  const int64_t frameBytes = std::max<int64_t>(1, worldPixels * sim::BytesPerPixel(depth));
  const int64_t stageThreadsAllowed = std::max<int64_t>(2, (FramesInFlightBytes / frameBytes - 2) / 2);
  // At most 14 writers: with 8 readers and 4 renderers, at most 62 frames are
  // read ahead of the oldest not yet written (FramesAheadFor), each holding at
  // most two temporary files (with --compare), so they and the run's two lock
  // files fit the interrupt handler's 128 slots.
  threads.writers = std::clamp(cores * 2 / 3, 1u, 14u);
  threads.readers = plan.input == Media::Video ? 1 : std::clamp(cores / 3, 1u, 8u);
  while (threads.writers + threads.readers > stageThreadsAllowed) {
    if (threads.readers > 1 && threads.readers * 2 >= threads.writers) {
      --threads.readers;
    } else if (threads.writers > 1) {
      --threads.writers;
    } else {
      break;
    }
  }
  return threads;
}

// A host and the renderer that drives it, each frame's render on its share of
// the cores. A small frame's render leaves cores idle as its last rows finish,
// so a sequence of small frames renders on several hosts at once (set up
// alike, so a frame comes out the same from any), each on its share of the
// cores: two from 4 cores, four from 12 (15 cores: four hosts of 4 threads,
// about 5 % faster than two of 8). With all the cores each, two hosts' threads
// outnumbered the cores twice over, and on a loaded machine a frame waited for
// its threads that the system had put aside. Frames of other runs, and those
// of a video, which its encoder takes in order, render on one host, on all
// the cores.
struct RenderLane {
  std::unique_ptr<sim::Host> host;
  std::unique_ptr<EffectSession> session;  // ended before its host
  std::unique_ptr<Renderer> renderer;
};

constexpr int64_t SharedRenderPixels = int64_t{1} << 21;

unsigned RenderLanesFor(const MediaPlan& plan, int64_t framePixels, unsigned cores) {
  if (plan.output != Media::Sequence || framePixels > SharedRenderPixels || cores < 4) return 1;
  return cores >= 12 ? 4 : 2;
}

// The cores a run may use: --threads, else all of them.
unsigned StageCores(const ApplyOptions& options) { return sim::ThreadPool::ThreadCountFor(options.threads); }

// The render threads of each of lanes hosts: the cores shared out, rounded up
// (15 cores: four hosts of 4); --threads as given for a single host.
unsigned LaneThreads(const ApplyOptions& options, unsigned lanes) {
  if (lanes <= 1) return options.threads;
  return (StageCores(options) + lanes - 1) / lanes;
}

ProgressBar ProgressFor(const ApplyOptions& options, const MediaPlan& plan, const FrameInput& input) {
  ProgressBar progress;
  progress.enabled = ProgressWanted(options.quiet) && (plan.manyFrames || plan.input == Media::Video);
  progress.summary = !options.quiet && (plan.manyFrames || plan.input == Media::Video);
  if (plan.frames) {
    progress.totalFrames = plan.range.last - plan.range.first + 1;
  } else if (input.video && input.video->info.frameCount) {
    progress.totalFrames = input.video->info.frameCount;
  }
  if (plan.frames && input.video && input.video->info.frameCount) {
    progress.totalFrames =
        std::clamp<int64_t>(*input.video->info.frameCount - plan.range.first, 1, *progress.totalFrames);
  }
  return progress;
}

// The user's centre, in the frame's pixels, as the host takes it for a picture
// with these windows: from the corner of the pixels held, and moved as a
// downsampled preview's.
std::optional<Track<2>> HostCenter(const std::optional<Track<2>>& center, const PictureWindows& windows,
                                   int32_t downsample) {
  if (!center) return std::nullopt;
  Track<2> moved = *center;
  for (Keyframe<2>& key : moved) {
    key.value[0] -= windows.x;
    key.value[1] -= windows.y;
  }
  return PreviewCenter(moved, downsample);
}

// Keys in seconds count from the plan's frame at 0 s (a sequence numbered from
// 1001 starts at 0 s there); keys come out in frames.
template <size_t Count>
std::optional<Track<Count>> KeysInFrames(std::optional<Track<Count>> track, double framesPerSecond,
                                         int64_t firstFrame) {
  if (!track) return track;
  for (Keyframe<Count>& key : *track) {
    if (!key.at.inSeconds) continue;
    key.at = {static_cast<double>(firstFrame) + KeyFrameNumber(key.at, framesPerSecond), false};
  }
  return track;
}

// A centre in percent of the picture becomes pixels of the full-resolution input.
std::optional<Track<2>> CenterInPixels(std::optional<Track<2>> center, Size2 frameSize) {
  if (!center) return center;
  const std::array<double, 2> sides = {static_cast<double>(frameSize.width), static_cast<double>(frameSize.height)};
  for (Keyframe<2>& key : *center) {
    for (size_t i = 0; i < 2; ++i) {
      if (key.inPercent[i]) key.value[i] = key.value[i] * sides[i] / 100;
      key.inPercent[i] = false;
    }
  }
  return center;
}

template <size_t Count>
void WarnOfKeysOutside(const std::optional<Track<Count>>& track, const char* option, FrameRange rendered) {
  if (!track || track->size() < 2) return;
  const bool allBefore = track->back().at.amount <= static_cast<double>(rendered.first);
  const bool allAfter = track->front().at.amount >= static_cast<double>(rendered.last);
  if (!allBefore && !allAfter) return;
  Warn(std::string(option) + ": every key lies " + (allBefore ? "at or before" : "at or after") +
       " the frames rendered (" + std::to_string(rendered.first) + " to " + std::to_string(rendered.last) +
       "), so every frame holds the same value (keys in seconds count from the first frame of the sequence)");
}

bool ZeroEverywhere(const std::optional<Track<1>>& track, bool zeroByDefault) {
  if (!track) return zeroByDefault;
  return std::all_of(track->begin(), track->end(), [](const Keyframe<1>& key) { return key.value[0] == 0; });
}

// The user's parameters as the frames see them, with what makes no difference said.
EffectTracks TracksOfRun(const ApplyOptions& options, const MediaPlan& plan, const FrameInput& input) {
  const double framesPerSecond = input.clock.framesPerSecond();
  EffectTracks tracks{KeysInFrames(options.angle, framesPerSecond, plan.secondsZero),
                      KeysInFrames(options.radius, framesPerSecond, plan.secondsZero),
                      CenterInPixels(KeysInFrames(options.center, framesPerSecond, plan.secondsZero), input.frameSize)};
  CheckTrackRanges(tracks);
  return tracks;
}

// Said once the run is done, where no progress bar hides it.
void WarnOfSettingsThatDoNothing(const EffectTracks& tracks, const MediaPlan& plan) {
  if (plan.frames) {
    WarnOfKeysOutside(tracks.angle, "--angle", plan.range);
    WarnOfKeysOutside(tracks.radius, "--radius", plan.range);
    WarnOfKeysOutside(tracks.center, "--center", plan.range);
  }
  // The module's own defaults: angle 0, radius 30.
  if (ZeroEverywhere(tracks.angle, true) || ZeroEverywhere(tracks.radius, false)) {
    Warn(std::string(ZeroEverywhere(tracks.angle, true) ? "the angle" : "the radius") +
         " is 0 on every frame: the output is a copy of the input (give --angle DEG to swirl)");
  }
}

// The keys as the host takes them, and as the user gave them (in frames and
// pixels) in userTracks; CommandLineError for keys out of order or, once in
// pixels, out of range.
std::vector<HostTrack> HostTracksOfRun(const ApplyOptions& options, const MediaPlan& plan, const FrameInput& input,
                                       EffectTracks& userTracks) {
  try {
    userTracks = TracksOfRun(options, plan, input);
    EffectTracks hostTracks = userTracks;
    hostTracks.center = HostCenter(userTracks.center, input.windows, options.downsample);
    return HostTracksOf(hostTracks, input.clock.framesPerSecond());
  } catch (const UsageError& mistake) {
    throw CommandLineError(mistake.what());
  }
}

// Loads the module and renders every frame from input to output through it;
// returns the progress as it ended, for the summary.
ProgressBar RenderAll(const ApplyOptions& options, const MediaPlan& plan, FrameInput& input, FrameOutput& output,
                      StageTimes& stages) {
  EffectTracks userTracks;
  const std::vector<HostTrack> tracks = HostTracksOfRun(options, plan, input, userTracks);
  sim::LoadResult loaded = sim::LoadModule(options.modulePath);
  if (!loaded) throw UsageError("cannot load the effect module: " + loaded.error);
  const unsigned laneCount = RenderLanesFor(plan, input.worldPixels, StageCores(options));
  sim::HostOptions hostOptions;
  hostOptions.threadCount = LaneThreads(options, laneCount);
  ProgressBar progress = ProgressFor(options, plan, input);
  std::vector<std::unique_ptr<RenderLane>> lanes;
  std::vector<FrameRenderer<Frame, Rendered>> renderers;
  for (unsigned lane = 0; lane < laneCount; ++lane) {
    RenderLane& made = *lanes.emplace_back(std::make_unique<RenderLane>());
    made.host = std::make_unique<sim::Host>(loaded.module, hostOptions);
    sim::Host& host = *made.host;
    // Nobody reads the run's call log: kept, it would grow by every frame's calls
    // to over a hundred MiB per host.
    host.SetCallLogLimit(0);
    host.SetResolution({1, static_cast<uint32_t>(options.downsample)}, {1, static_cast<uint32_t>(options.downsample)});
    host.SetPixelAspect(options.pixelAspect
                            ? HostRatio{options.pixelAspect->numerator, options.pixelAspect->denominator}
                            : RatioNear(input.pixelAspect));
    made.session = std::make_unique<EffectSession>(host);
    SetHostTracks(host, tracks);
    made.renderer =
        std::make_unique<Renderer>(options, host, input.clock, progress, stages, userTracks.center, input.windows);
    renderers.emplace_back([&renderer = *made.renderer](Frame frame) { return renderer.Render(std::move(frame)); });
  }
  FrameSink<Rendered> finish;
  if (output.video) {
    finish = [&](Rendered& rendered) {
      const StageTimer timer(stages.encodeNs);
      PackVideoResult(output, rendered);
    };
  }
  FrameWarnings frameWarnings;
  StartProgress(progress);
  try {
    RunPipeline<Frame, Rendered>(
        [&] {
          const StageTimer timer(stages.decodeNs);
          return NextFrame(input, options, plan, frameWarnings);
        },
        renderers, finish,
        [&](Rendered& rendered) {
          const StageTimer timer(stages.encodeNs);
          WriteResult(output, rendered, options, plan, frameWarnings);
        },
        progress, StageThreadsFor(plan, output, input.worldPixels, input.depth, StageCores(options)), plan.range.first);
  } catch (...) {
    frameWarnings.WarnOfRepeats();
    throw;
  }
  frameWarnings.WarnOfRepeats();
  WarnOfSettingsThatDoNothing(userTracks, plan);
  return progress;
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
  if (plan.range.first >= decoded) throw CommandLineError(asked + ": " + held);
  Warn(asked + ": frames " + std::to_string(decoded) + " to " + std::to_string(plan.range.last) + " are not there; " +
       held);
}

void FinishOutput(FrameOutput& output) {
  if (!output.video) return;
  if (output.video->framesWritten == 0) {
    throw UsageError("no frames to write");
  }
  FinishVideo(*output.video);
}

double PeakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in KiB on Linux; helper programs are not counted.
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

double Seconds(const std::atomic<int64_t>& nanoseconds) { return static_cast<double>(nanoseconds.load()) / 1e9; }

void PrintRunStats(const ApplyOptions& options, const ProgressBar& progress, const StageTimes& stages) {
  if (options.stats == StatsFormat::Text) {
    std::fprintf(stderr, "stages, summed over their threads: decode %.3f s, render %.3f s, encode %.3f s\n",
                 Seconds(stages.decodeNs), Seconds(stages.renderNs), Seconds(stages.encodeNs));
    std::fprintf(stderr, "peak resident size: %.1f MiB\n", PeakResidentMiB());
  } else if (options.stats == StatsFormat::Json) {
    std::printf(
        "{\"frames\": %lld, \"seconds\": %.3f, \"decode_seconds\": %.3f, \"render_seconds\": %.3f, "
        "\"encode_seconds\": %.3f, \"peak_resident_mib\": %.1f}\n",
        static_cast<long long>(progress.framesDone), SecondsSince(progress.start), Seconds(stages.decodeNs),
        Seconds(stages.renderNs), Seconds(stages.encodeNs), PeakResidentMiB());
  }
}

// A failed sequence run says which frames it wrote.
std::string FramesWrittenNote(const MediaPlan& plan, const FrameOutput& output) {
  if (plan.output != Media::Sequence) return {};
  const int64_t first = plan.range.first;
  const int64_t last = output.commits.next - 1;
  if (last < first) return "; no frame was written";
  if (last == first) return "; frame " + std::to_string(first) + " was written";
  return "; frames " + std::to_string(first) + "-" + std::to_string(last) + " were written";
}

}  // namespace

void ValidateOptions(const ApplyOptions& options) {
  if (options.output.empty()) throw UsageError("no OUTPUT file given");
  CheckVideoSettings(options.video, options.output);
  if (options.input.empty()) {
    RequireRenderableSize(options.patternSize.width, options.patternSize.height, "--size");
  }
  CheckTrackRanges(EffectTracks{options.angle, options.radius, options.center});
  const double aspect = PixelAspectOfRun(options, 1);
  if (aspect < 0.01 || aspect > 100) throw UsageError("--pixel-aspect: give a ratio between 1/100 and 100");
  const double framesPerSecond = static_cast<double>(options.frameRate.numerator) / options.frameRate.denominator;
  if (framesPerSecond > 1000) throw UsageError("--fps: give a frame rate above 0 and at most 1000");
  if (options.frameRateGiven && IsVideoInputName(options.input)) {
    throw UsageError("--fps sets the rate of a sequence or a still; a video keeps its own rate");
  }
}

void Apply(const ApplyOptions& options) {
  try {
    ValidateOptions(options);
  } catch (const UsageError& mistake) {
    throw CommandLineError(mistake.what());
  }
  const MediaPlan plan = PlanMedia(options);
  RequireOutputsApartFromInputs(options, plan);
  if (options.checkOnly) {
    FrameInput input;
    OpenInput(input, options, plan);
    EffectTracks userTracks;
    HostTracksOfRun(options, plan, input, userTracks);
    return;
  }
  OutputLocks locks;
  LockOutputs(locks, options, plan);
  FrameInput input;
  OpenInput(input, options, plan);
  FrameOutput output;
  OpenOutput(output, options, plan, input);
  ProgressBar progress;
  StageTimes stages;
  try {
    progress = RenderAll(options, plan, input, output, stages);
  } catch (const CommandLineError&) {
    throw;
  } catch (const std::exception& failure) {
    throw UsageError(failure.what() + FramesWrittenNote(plan, output));
  }
  // A clip whose picture changes size is refused before its end is judged or anything is committed.
  input.videoSizeCheck.Await();
  CheckVideoEnd(input, options, plan);
  {
    // A video's encoder finishes its last frames here.
    const StageTimer timer(stages.encodeNs);
    FinishOutput(output);
  }
  if (progress.summary) PrintSummary(progress);
  PrintRunStats(options, progress, stages);
}

}  // namespace velko::cli
