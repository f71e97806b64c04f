// Video files through the ffmpeg and ffprobe commands, frames piped raw.
// File names go to ffmpeg as "file:NAME" arguments: no shell, and no name is
// taken for an option or another protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frontend/child_process.h"
#include "frontend/output_file.h"
#include "sim/engine/world.h"

namespace velko::frontend {

// True for names ending in a video container's extension (.mp4, .mov, .mkv, ...).
bool IsVideoName(const std::string& path);

struct VideoInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t rateNumerator = 24;  // frames per second = numerator / denominator
  int32_t rateDenominator = 1;
  std::optional<int64_t> frameCount;  // when the container says
  bool deepSamples = false;           // more than 8 bits per sample
};

// Throws UsageError for a missing file, no video stream or an oversized picture.
VideoInfo ProbeVideo(const std::string& path);

struct VideoReader {
  VideoInfo info;
  sim::PixelDepth depth = sim::PixelDepth::Eight;
  ChildProcess decoder;
  int64_t nextFrame = 0;
};

void OpenVideoReader(VideoReader& reader, const std::string& path, const VideoInfo& info, sim::PixelDepth depth);
// The next frame, or nullopt at the end of the stream; throws UsageError for a
// truncated frame or a failed decoder.
std::optional<sim::World> ReadVideoFrame(VideoReader& reader);

struct VideoWriter {
  PendingOutput output;
  ChildProcess encoder;
  sim::PixelDepth depth;
  explicit VideoWriter(const std::string& path) : output(path), depth(sim::PixelDepth::Eight) {}
};

void OpenVideoWriter(VideoWriter& writer, const VideoInfo& format, sim::PixelDepth depth);
void WriteVideoFrame(VideoWriter& writer, const sim::World& frame);
// Ends the stream, waits for the encoder and renames the file into place.
void FinishVideo(VideoWriter& writer);

}  // namespace velko::frontend
