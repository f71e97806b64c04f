#include "frontend/video.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <vector>

#include "frontend/image_io.h"
#include "frontend/text_parse.h"

namespace velko::frontend {
namespace {

// Raw frame layouts on the pipe, one per render depth: packed RGBA at 8 and 16
// bits; at float ffmpeg offers only planes, in the order green, blue, red, alpha.
const char* RawPixelFormat(sim::PixelDepth depth) {
  switch (depth) {
    case sim::PixelDepth::Eight:
      return "rgba";
    case sim::PixelDepth::Sixteen:
      return "rgba64le";
    case sim::PixelDepth::Float:
      return "gbrapf32le";
  }
  return "rgba";
}

std::string FileArgument(const std::string& path) { return "file:" + path; }

std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string ValueOf(std::string_view probe, std::string_view key) {
  for (std::string_view line : SplitAt(probe, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return {};
}

template <class Pixel>
using SampleOf = decltype(Pixel::alpha);

// Packed frames: each row of the pipe holds red, green, blue, alpha per pixel.
template <class Pixel>
bool ReadPackedFrame(int pipe, sim::World& world) {
  using Sample = SampleOf<Pixel>;
  std::vector<Sample> row(static_cast<size_t>(world.width()) * 4);
  const size_t rowBytes = row.size() * sizeof(Sample);
  for (int32_t y = 0; y < world.height(); ++y) {
    if (ReadUpTo(pipe, reinterpret_cast<std::byte*>(row.data()), rowBytes) != rowBytes) return false;
    Pixel* pixels = world.row<Pixel>(y);
    for (size_t x = 0; x < static_cast<size_t>(world.width()); ++x) {
      pixels[x] = Pixel{row[4 * x + 3], row[4 * x], row[4 * x + 1], row[4 * x + 2]};
    }
  }
  return true;
}

template <class Pixel>
bool WritePackedFrame(int pipe, const sim::World& world) {
  using Sample = SampleOf<Pixel>;
  std::vector<Sample> row(static_cast<size_t>(world.width()) * 4);
  for (int32_t y = 0; y < world.height(); ++y) {
    const Pixel* pixels = world.row<Pixel>(y);
    for (size_t x = 0; x < static_cast<size_t>(world.width()); ++x) {
      row[4 * x] = pixels[x].red;
      row[4 * x + 1] = pixels[x].green;
      row[4 * x + 2] = pixels[x].blue;
      row[4 * x + 3] = pixels[x].alpha;
    }
    if (!WriteAll(pipe, reinterpret_cast<const std::byte*>(row.data()), row.size() * sizeof(Sample))) return false;
  }
  return true;
}

using FloatChannel = float PixelFloat::*;
constexpr std::array<FloatChannel, 4> floatPlaneOrder = {&PixelFloat::green, &PixelFloat::blue, &PixelFloat::red,
                                                          &PixelFloat::alpha};

bool ReadPlanarFrame(int pipe, sim::World& world) {
  std::vector<float> row(static_cast<size_t>(world.width()));
  for (const FloatChannel channel : floatPlaneOrder) {
    for (int32_t y = 0; y < world.height(); ++y) {
      const size_t bytes = row.size() * sizeof(float);
      if (ReadUpTo(pipe, reinterpret_cast<std::byte*>(row.data()), bytes) != bytes) return false;
      PixelFloat* pixels = world.row<PixelFloat>(y);
      for (size_t x = 0; x < row.size(); ++x) pixels[x].*channel = row[x];
    }
  }
  return true;
}

bool WritePlanarFrame(int pipe, const sim::World& world) {
  std::vector<float> row(static_cast<size_t>(world.width()));
  for (const FloatChannel channel : floatPlaneOrder) {
    for (int32_t y = 0; y < world.height(); ++y) {
      const PixelFloat* pixels = world.row<PixelFloat>(y);
      for (size_t x = 0; x < row.size(); ++x) row[x] = pixels[x].*channel;
      if (!WriteAll(pipe, reinterpret_cast<const std::byte*>(row.data()), row.size() * sizeof(float))) return false;
    }
  }
  return true;
}

}  // namespace

bool IsVideoName(const std::string& path) {
  static constexpr std::string_view extensions[] = {".mp4", ".mov", ".m4v", ".mkv", ".avi", ".webm"};
  const std::string extension = Lowered(std::filesystem::path(path).extension().string());
  return std::find(std::begin(extensions), std::end(extensions), extension) != std::end(extensions);
}

VideoInfo ProbeVideo(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) throw UsageError("cannot read \"" + path + "\": no such file");
  if (std::filesystem::file_size(path, error) == 0) throw UsageError("cannot read \"" + path + "\": the file is empty");
  std::string probe;
  try {
    probe = CaptureOutput({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height,r_frame_rate,nb_frames,pix_fmt,bits_per_raw_sample", "-of",
                           "default=noprint_wrappers=1", FileArgument(path)});
  } catch (const UsageError& failure) {
    throw UsageError("cannot read \"" + path + "\": " + failure.what());
  }
  if (ValueOf(probe, "width").empty()) throw UsageError("cannot read \"" + path + "\": no video stream");
  VideoInfo info;
  const int64_t width = ParseInteger(ValueOf(probe, "width"), path + ": width", 0, MaxImageSide + 1);
  const int64_t height = ParseInteger(ValueOf(probe, "height"), path + ": height", 0, MaxImageSide + 1);
  RequireRenderableSize(width, height, path);
  info.width = static_cast<int32_t>(width);
  info.height = static_cast<int32_t>(height);
  const std::string rateText = ValueOf(probe, "r_frame_rate");
  const std::vector<std::string_view> rate = SplitAt(rateText, '/');
  if (rate.size() == 2) {
    constexpr int64_t largest = std::numeric_limits<int32_t>::max();
    info.rateNumerator = static_cast<int32_t>(ParseInteger(rate[0], path + ": frame rate", 1, largest));
    info.rateDenominator = static_cast<int32_t>(ParseInteger(rate[1], path + ": frame rate", 1, largest));
  }
  const std::string frames = ValueOf(probe, "nb_frames");
  if (!frames.empty() && std::isdigit(static_cast<unsigned char>(frames.front()))) {
    info.frameCount = ParseInteger(frames, path + ": frame count", 0, std::numeric_limits<int32_t>::max());
  }
  const std::string bits = ValueOf(probe, "bits_per_raw_sample");
  const std::string pixelFormat = ValueOf(probe, "pix_fmt");
  info.deepSamples = (!bits.empty() && std::isdigit(static_cast<unsigned char>(bits.front())) && std::stoi(bits) > 8) ||
                     pixelFormat.find("10") != std::string::npos || pixelFormat.find("12") != std::string::npos ||
                     pixelFormat.find("16") != std::string::npos;
  return info;
}

void OpenVideoReader(VideoReader& reader, const std::string& path, const VideoInfo& info, sim::PixelDepth depth) {
  reader.info = info;
  reader.depth = depth;
  StartChild(reader.decoder,
             {"ffmpeg", "-v", "error", "-nostdin", "-i", FileArgument(path), "-map", "0:v:0", "-f", "rawvideo",
              "-pix_fmt", RawPixelFormat(depth), "-"},
             PipeEnd::ChildWrites);
}

std::optional<sim::World> ReadVideoFrame(VideoReader& reader) {
  sim::World frame(reader.info.width, reader.info.height, reader.depth);
  bool complete = false;
  switch (reader.depth) {
    case sim::PixelDepth::Eight:
      complete = ReadPackedFrame<Pixel8>(reader.decoder.pipe, frame);
      break;
    case sim::PixelDepth::Sixteen:
      complete = ReadPackedFrame<Pixel16>(reader.decoder.pipe, frame);
      break;
    case sim::PixelDepth::Float:
      complete = ReadPlanarFrame(reader.decoder.pipe, frame);
      break;
  }
  if (complete) {
    ++reader.nextFrame;
    return frame;
  }
  // A short read is the end of the stream when the decoder exits cleanly.
  FinishChild(reader.decoder);
  return std::nullopt;
}

void OpenVideoWriter(VideoWriter& writer, const VideoInfo& format, sim::PixelDepth depth) {
  writer.depth = depth;
  const bool evenSize = format.width % 2 == 0 && format.height % 2 == 0;
  std::vector<std::string> arguments = {
      "ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", RawPixelFormat(depth), "-s",
      std::to_string(format.width) + "x" + std::to_string(format.height), "-r",
      std::to_string(format.rateNumerator) + "/" + std::to_string(format.rateDenominator), "-i", "-", "-an"};
  const std::string extension = Lowered(std::filesystem::path(writer.output.finalPath).extension().string());
  if (extension == ".mp4" || extension == ".mov" || extension == ".m4v" || extension == ".mkv") {
    // 4:2:0 chroma needs an even size; odd sizes keep full chroma rather than lose a pixel.
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-crf", "12", "-pix_fmt", evenSize ? "yuv420p" : "yuv444p"});
  }
  arguments.push_back(FileArgument(writer.output.temporaryPath));
  StartChild(writer.encoder, arguments, PipeEnd::ChildReads);
}

void WriteVideoFrame(VideoWriter& writer, const sim::World& frame) {
  bool written = false;
  switch (writer.depth) {
    case sim::PixelDepth::Eight:
      written = WritePackedFrame<Pixel8>(writer.encoder.pipe, frame);
      break;
    case sim::PixelDepth::Sixteen:
      written = WritePackedFrame<Pixel16>(writer.encoder.pipe, frame);
      break;
    case sim::PixelDepth::Float:
      written = WritePlanarFrame(writer.encoder.pipe, frame);
      break;
  }
  // The encoder stopped reading: its own message says why.
  if (!written) FinishChild(writer.encoder);
  if (!written) throw UsageError("ffmpeg stopped taking frames");
}

void FinishVideo(VideoWriter& writer) {
  FinishChild(writer.encoder);
  CommitOutput(writer.output);
}

}  // namespace velko::frontend
