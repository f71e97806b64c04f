#include "farm/task.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "farm/process.h"
#include "frontend/frame_pattern.h"
#include "frontend/host_frames.h"
#include "frontend/image_io.h"
#include "frontend/output_file.h"

namespace velko::farm {

namespace {

// velko-apply's options for a video output: those taking a value, and the flag.
const char* const videoOptionsWithValue[] = {"--codec", "--crf", "--pix-fmt"};
constexpr const char* noAudioFlag = "--no-audio";

std::vector<std::string> WithoutVideoOptions(const std::vector<std::string>& options) {
  std::vector<std::string> kept;
  for (size_t index = 0; index < options.size(); ++index) {
    const std::string& option = options[index];
    if (option == noAudioFlag) continue;
    bool video = false;
    for (const char* name : videoOptionsWithValue) {
      if (option == name) {
        video = true;
        ++index;  // and its value
      } else if (option.rfind(std::string(name) + "=", 0) == 0) {
        video = true;
      }
    }
    if (!video) kept.push_back(option);
  }
  return kept;
}

}  // namespace

frontend::VideoSettings VideoSettingsOf(const std::vector<std::string>& options) {
  frontend::VideoSettings settings;
  settings.codec = OptionValue(options, "--codec").value_or("");
  if (const std::optional<std::string> crf = OptionValue(options, "--crf")) {
    settings.crf = static_cast<int>(frontend::ParseInteger(*crf, "--crf", 0, 63));
  }
  settings.pixelFormat = OptionValue(options, "--pix-fmt").value_or("");
  settings.keepSound = std::find(options.begin(), options.end(), noAudioFlag) == options.end();
  return settings;
}

std::vector<std::string> ApplyArguments(const Job& job, FrameSpan span) {
  std::vector<std::string> arguments = {job.applyProgram, job.input, job.framePattern(), "--frames", SpanText(span)};
  const auto given = [&job](const std::string& name) {
    return std::any_of(job.applyOptions.begin(), job.applyOptions.end(), [&name](const std::string& option) {
      return option == name || option.rfind(name + "=", 0) == 0;
    });
  };
  if (!given("--quiet") && !given("-q")) arguments.push_back("--quiet");
  // The host's threads fit the cores Slurm gave the task; the pictures are the same at any count.
  const char* cpus = std::getenv("SLURM_CPUS_PER_TASK");
  if (cpus != nullptr && *cpus != '\0' && !given("--threads")) {
    arguments.insert(arguments.end(), {"--threads", cpus});
  }
  // How the video is encoded is the encode job's business; the array writes pictures.
  const std::vector<std::string> options = job.videoOutput() ? WithoutVideoOptions(job.applyOptions) : job.applyOptions;
  arguments.insert(arguments.end(), options.begin(), options.end());
  return arguments;
}

int RunChunk(const std::string& folder, std::optional<int64_t> chunk) {
  ForwardStopSignals();
  const Job job = LoadJob(folder);
  if (!chunk) {
    const char* task = std::getenv("SLURM_ARRAY_TASK_ID");
    if (task == nullptr) throw FarmError("task: no --chunk and no SLURM_ARRAY_TASK_ID");
    chunk = frontend::ParseInteger(task, "SLURM_ARRAY_TASK_ID", 0, INT64_MAX);
  }
  if (*chunk >= job.chunkCount()) throw FarmError("task: chunk " + std::to_string(*chunk) + " is past the last");
  const FrameSpan span = job.chunkFrames(*chunk);
  ClearChunkFailures(job, *chunk);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::printf("velko-farm: chunk %" PRId64 ", frames %s, on %s\n", *chunk, SpanText(span).c_str(), host);
  std::fflush(stdout);

  const auto stopped = [&job, &chunk] {
    const int stop = StopSignalReceived();
    if (stop == 0) return false;
    AddChunkFailure(
        job, *chunk,
        {std::nullopt, std::string("task stopped by SIG") + sigabbrev_np(stop) + " (cancelled, or out of time)"});
    return true;
  };
  const auto render = [&job](FrameSpan run) {
    const std::vector<std::string> arguments = ApplyArguments(job, run);
    std::printf("velko-farm: rendering %s: %s\n", SpanText(run).c_str(), QuotedCommand(arguments).c_str());
    std::fflush(stdout);
    return Run(arguments, {"", true});
  };
  bool anyFailed = false;
  // The chunk's missing frames in runs, one velko-apply each; after a failed
  // run its frames still missing are tried one at a time, so one bad frame
  // costs only itself and is named with velko-apply's message.
  for (const FrameSpan& run : IncompleteRuns(job, span)) {
    const RunResult result = render(run);
    if (stopped()) return 128 + StopSignalReceived();
    if (!result.started || result.exitCode == 2) {
      // velko-apply cannot run, or refuses the command line: every frame would fail alike.
      AddChunkFailure(job, *chunk, {std::nullopt, result.started ? result.LastErrorLine() : result.errors});
      return 1;
    }
    for (const FrameSpan& left : IncompleteRuns(job, run)) {
      for (int64_t frame = left.first; frame <= left.last; ++frame) {
        const RunResult single = run.first == run.last ? result : render({frame, frame});
        if (stopped()) return 128 + StopSignalReceived();
        if (single.ok() && FrameComplete(job, frame)) continue;
        std::string reason = single.ok() ? "velko-apply ended without writing the frame" : single.LastErrorLine();
        if (reason.empty()) {
          reason = single.signal != 0 ? std::string("velko-apply died of SIG") + sigabbrev_np(single.signal)
                                      : "velko-apply failed with exit code " + std::to_string(single.exitCode);
        }
        AddChunkFailure(job, *chunk, {frame, reason});
        std::printf("velko-farm: frame %" PRId64 " failed: %s\n", frame, reason.c_str());
        std::fflush(stdout);
        anyFailed = true;
      }
    }
  }
  if (!anyFailed) RemoveEmptyChunkFailures(job, *chunk);
  return anyFailed ? 1 : 0;
}

namespace {

// As velko-apply reads it: the timecode the first rendered picture stamps (a
// file of the input's very name is a still, else the name is a sequence's).
// A picture that can no longer be read gives none, with a warning.
void StampPictureTimecode(const Job& job, frontend::VideoFormat& format, std::vector<std::string>& warnings) {
  if (job.videoInput() || job.input.empty()) return;
  try {
    const frontend::FirstPicture first = frontend::ReadFirstPicture(job.input, job.frames.first, std::nullopt);
    format.timecodeFile = first.file;
    format.timecode = first.header.timecode;
  } catch (const frontend::UsageError& failure) {
    warnings.push_back("the timecode of the pictures is left out: " + std::string(failure.what()));
  }
}

}  // namespace

int EncodeVideo(const std::string& folder) {
  ForwardStopSignals();
  const Job job = LoadJob(folder);
  if (!job.videoOutput()) throw FarmError("encode: the output is not a video");
  const std::vector<FrameSpan> missing = IncompleteRuns(job, job.frames);
  if (!missing.empty()) {
    std::string list;
    for (const FrameSpan& span : missing) list += (list.empty() ? "" : ",") + SpanText(span);
    std::printf("velko-farm: not encoded, frames missing: %s\n", list.c_str());
    return 1;
  }
  // As velko-apply writes a video: the source's rate, or --fps for pictures;
  // the source's sound, subtitles and chapters, of the rendered stretch.
  frontend::FrameClock clock =
      frontend::ClockOfRate(frontend::ParseFrameRate(OptionValue(job.applyOptions, "--fps").value_or("24"), "--fps"));
  std::optional<frontend::VideoSource> source;
  const int64_t count = job.frames.last - job.frames.first + 1;
  if (job.videoInput()) {
    source.emplace();
    source->path = job.input;
    source->info = frontend::ProbeVideo(job.input);
    clock = {source->info.rateDenominator, source->info.rateNumerator};
    source->firstFrame = job.frames.first;
    if (job.frames.first != 0 || source->info.frameCount != count) {
      const double frameSeconds = static_cast<double>(clock.step) / clock.scale;
      source->startSeconds = static_cast<double>(job.frames.first) * frameSeconds;
      source->durationSeconds = static_cast<double>(count) * frameSeconds;
    }
  }
  std::printf("velko-farm: encoding %" PRId64 " frames at %g frames per second into %s\n", count,
              clock.framesPerSecond(), job.output.c_str());
  std::fflush(stdout);
  frontend::VideoWriter writer(job.output);
  frontend::VideoFormat format;
  for (int64_t frame = job.frames.first; frame <= job.frames.last; ++frame) {
    if (const int stop = StopSignalReceived(); stop != 0) {
      std::printf("velko-farm: not encoded: stopped by SIG%s\n", sigabbrev_np(stop));
      return 128 + stop;
    }
    // The lossless frames come back at the depth they were rendered at.
    const frontend::LoadedImage image = frontend::ReadImage(job.frameFile(frame), std::nullopt);
    if (frame == job.frames.first) {
      format.width = image.world.width();
      format.height = image.world.height();
      format.rateNumerator = clock.scale;
      format.rateDenominator = clock.step;
      format.pixelAspect = image.layout.pixelAspect;  // the render's, which each frame holds
      std::vector<std::string> warnings;
      StampPictureTimecode(job, format, warnings);
      frontend::OpenVideoWriter(writer, format, image.world.depth(), VideoSettingsOf(job.applyOptions), source,
                                warnings);
      for (const std::string& warning : warnings) std::printf("velko-farm: %s\n", warning.c_str());
    }
    std::vector<std::string> warnings;
    const frontend::VideoFrameInfo about{frame, image.layout.hasAlpha, !image.layout.places.empty(),
                                         image.subimages.size() + 1};
    frontend::WriteVideoFrame(writer, image.world, about, warnings);
    for (const std::string& warning : warnings) std::printf("velko-farm: %s\n", warning.c_str());
  }
  frontend::FinishVideo(writer);
  std::printf("%s%s\n", VideoWrittenLine, job.output.c_str());
  return 0;
}

}  // namespace velko::farm
