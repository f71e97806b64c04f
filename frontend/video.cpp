#include "frontend/video.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "frontend/host_frames.h"
#include "frontend/image_io.h"
#include "frontend/packed_pixels.h"
#include "frontend/text_parse.h"
#include "frontend/timecode.h"

namespace velko::frontend {
namespace {

// Raw frame layouts on the pipe, one per render depth. At 8 bits, a stream of
// planar YUV we convert exactly (yuv_planes.h) crosses in its own planes, in
// either direction: ffmpeg 5.1 converts on one thread per stream, and its
// frames are 1.5 to 3 bytes a pixel instead of 4. Otherwise frames go to the
// encoder at 8 bits as ffmpeg's argb, the world's own bytes. They come from the
// decoder as rgba and are turned in place: ffmpeg's fast YUV to RGB conversion
// writes rgba, while its argb comes from a generic path whose values fall up to
// 2 lower (a grey of luma 28 gives 12 where rgba gives 13 and the exact value
// is 14). 16 bits cross as packed rgba64le, floats as the planes gbrapf32le in
// the order green, blue, red, alpha (ffmpeg has no packed float layout); every
// conversion runs on several threads.
enum class PipeDirection { FromDecoder, ToEncoder };

const char* RawPixelFormat(sim::PixelDepth depth, PipeDirection direction) {
  switch (depth) {
    case sim::PixelDepth::Eight:
      return direction == PipeDirection::ToEncoder ? "argb" : "rgba";
    case sim::PixelDepth::Sixteen:
      return "rgba64le";
    case sim::PixelDepth::Float:
      return "gbrapf32le";
  }
  throw std::invalid_argument("unknown pixel depth");
}

std::string FileArgument(const std::string& path) { return "file:" + path; }

std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A pipe holds 64 KiB unless asked for more, and ffmpeg then hands a frame
// over in many small pieces, each a wake-up of both sides. Raised as far as
// the system allows (fs.pipe-max-size, 1 MiB for an ordinary user).
void WidenPipe(int pipe) {
  for (int size = 8 << 20; size >= 128 << 10; size /= 2) {
    if (fcntl(pipe, F_SETPIPE_SZ, size) >= 0) return;
  }
}

// Threads for ffmpeg's decoder, encoder and filters: one per core unless the
// user says otherwise, so that a 2-core machine is not given more (ffmpeg's
// own choice for x264 is 1.5 per core). At most 16: libx265 refuses more, and
// ffmpeg's own choice for decoders stops there.
std::string FfmpegThreads(unsigned threads) {
  return std::to_string(std::min(sim::ThreadPool::ThreadCountFor(threads), 16u));
}

// A look for pixels less than opaque in a frame on its way to the encoder,
// made band by band as the frame is converted: the rows are then at hand for
// the conversion, and the look runs on the converter threads.
struct TransparencyScan {
  explicit TransparencyScan(const sim::World& scanned) : world(scanned) {}
  const sim::World& world;
  int rowShift = 0;  // a band's rows are the world's rows << rowShift (bands of chroma rows)
  std::atomic<bool> found = false;
};

// Runs convert(firstRow, endRow) over bands of the frame's rows, one band per
// converter thread; given a scan, each band's rows are looked at first, until
// a pixel less than opaque is found.
template <class Convert>
void ConvertRows(PipeFrames& frames, int32_t height, const Convert& convert, TransparencyScan* scan = nullptr) {
  if (!frames.converters) frames.converters = std::make_unique<sim::ThreadPool>(frames.threads);
  frames.converters->RunBands(0, height, [&](int64_t first, int64_t end) {
    if (scan && !scan->found.load(std::memory_order_relaxed)) {
      const int32_t rows = scan->world.height();
      const auto firstRow = static_cast<int32_t>(std::min<int64_t>(first << scan->rowShift, rows));
      const auto endRow = static_cast<int32_t>(std::min<int64_t>(end << scan->rowShift, rows));
      if (HoldsTransparency(scan->world, firstRow, endRow)) scan->found.store(true, std::memory_order_relaxed);
    }
    convert(static_cast<int32_t>(first), static_cast<int32_t>(end));
  });
}

size_t PackedRowBytes(const sim::World& world) {
  return static_cast<size_t>(world.width()) * static_cast<size_t>(sim::BytesPerPixel(world.depth()));
}

// A world whose rows follow each other without padding is one block of bytes.
bool ContiguousRows(const sim::World& world) { return world.rowBytes() == static_cast<int64_t>(PackedRowBytes(world)); }

// Frames whose pipe layout is packed like the world's rows are read straight
// into the world, in one piece when its rows follow each other.
bool ReadWorldBytes(int pipe, sim::World& world) {
  const size_t rowBytes = PackedRowBytes(world);
  if (ContiguousRows(world)) {
    const size_t bytes = rowBytes * static_cast<size_t>(world.height());
    return ReadUpTo(pipe, world.data(), bytes) == bytes;
  }
  for (int32_t y = 0; y < world.height(); ++y) {
    if (ReadUpTo(pipe, world.data() + y * world.rowBytes(), rowBytes) != rowBytes) return false;
  }
  return true;
}

// 8 and 16 bits from the decoder: red, green, blue, alpha per pixel, turned
// into the world's order where they landed.
template <class Pixel>
bool ReadPackedFrame(int pipe, PipeFrames& frames, sim::World& world) {
  if (!ReadWorldBytes(pipe, world)) return false;
  const size_t width = static_cast<size_t>(world.width());
  ConvertRows(frames, world.height(), [&](int32_t first, int32_t end) {
    for (int32_t y = first; y < end; ++y) {
      Pixel* pixels = world.row<Pixel>(y);
      UnpackRow(reinterpret_cast<const SampleOf<Pixel>*>(pixels), pixels, width);
    }
  });
  return true;
}

template <class Sample>
bool ReadSamples(int pipe, std::vector<Sample>& samples, size_t count) {
  samples.resize(count);
  const size_t bytes = count * sizeof(Sample);
  return ReadUpTo(pipe, reinterpret_cast<std::byte*>(samples.data()), bytes) == bytes;
}

template <class Sample>
bool WriteSamples(int pipe, const std::vector<Sample>& samples) {
  return WriteAll(pipe, reinterpret_cast<const std::byte*>(samples.data()), samples.size() * sizeof(Sample));
}

size_t SamplesOf(const sim::World& world) {
  return static_cast<size_t>(world.width()) * static_cast<size_t>(world.height()) * 4;
}

// 16 bits to the encoder: packed red, green, blue, alpha per pixel.
void PackDeepFrame(PipeFrames& frames, const sim::World& world, std::vector<uint16_t>& samples,
                   TransparencyScan* scan) {
  samples.resize(SamplesOf(world));
  const size_t width = static_cast<size_t>(world.width());
  ConvertRows(
      frames, world.height(),
      [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
          PackRow(world.row<Pixel16>(y), samples.data() + static_cast<size_t>(y) * width * 4, width);
        }
      },
      scan);
}

// 8 bits to the encoder as argb: the world's own bytes, in one piece when its
// rows follow each other.
bool WriteWorldBytes(int pipe, const sim::World& world) {
  const size_t rowBytes = PackedRowBytes(world);
  if (ContiguousRows(world)) return WriteAll(pipe, world.data(), rowBytes * static_cast<size_t>(world.height()));
  for (int32_t y = 0; y < world.height(); ++y) {
    if (!WriteAll(pipe, world.data() + y * world.rowBytes(), rowBytes)) return false;
  }
  return true;
}

// 8-bit YUV planes, converted to and from the world's rows on the pool (by
// chroma rows towards the encoder, which each weigh the luma rows about them).
bool ReadYuvFrame(int pipe, PipeFrames& frames, sim::World& world) {
  const YuvFormat& format = *frames.planarYuv;
  if (!ReadSamples(pipe, frames.yuvPlanes, YuvFrameBytes(format, world.width(), world.height()))) return false;
  ConvertRows(frames, world.height(),
              [&](int32_t first, int32_t end) { YuvToWorldRows(format, frames.yuvPlanes.data(), world, first, end); });
  return true;
}

void PackYuvFrame(PipeFrames& frames, const sim::World& world, std::vector<uint8_t>& planes, TransparencyScan* scan) {
  const YuvFormat& format = *frames.planarYuv;
  planes.resize(YuvFrameBytes(format, world.width(), world.height()));
  if (scan) scan->rowShift = format.chromaShiftY;
  ConvertRows(
      frames, ChromaHeight(format, world.height()),
      [&](int32_t first, int32_t end) { WorldToYuvRows(format, world, planes.data(), first, end); }, scan);
}

using FloatChannel = float PixelFloat::*;
constexpr std::array<FloatChannel, 4> floatPlaneOrder = {&PixelFloat::green, &PixelFloat::blue, &PixelFloat::red,
                                                         &PixelFloat::alpha};

// Float frames: four planes, each the whole frame of one channel.
bool ReadPlanarFrame(int pipe, PipeFrames& frames, sim::World& world) {
  if (!ReadSamples(pipe, frames.floatSamples, SamplesOf(world))) return false;
  const size_t width = static_cast<size_t>(world.width());
  const size_t planeSize = SamplesOf(world) / 4;
  ConvertRows(frames, world.height(), [&](int32_t first, int32_t end) {
    for (int32_t y = first; y < end; ++y) {
      PixelFloat* pixels = world.row<PixelFloat>(y);
      for (size_t plane = 0; plane < floatPlaneOrder.size(); ++plane) {
        const float* samples = frames.floatSamples.data() + plane * planeSize + static_cast<size_t>(y) * width;
        for (size_t x = 0; x < width; ++x) pixels[x].*floatPlaneOrder[plane] = samples[x];
      }
    }
  });
  return true;
}

void PackPlanarFrame(PipeFrames& frames, const sim::World& world, std::vector<float>& samples, TransparencyScan* scan) {
  samples.resize(SamplesOf(world));
  const size_t width = static_cast<size_t>(world.width());
  const size_t planeSize = SamplesOf(world) / 4;
  ConvertRows(
      frames, world.height(),
      [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
          const PixelFloat* pixels = world.row<PixelFloat>(y);
          for (size_t plane = 0; plane < floatPlaneOrder.size(); ++plane) {
            float* planeRow = samples.data() + plane * planeSize + static_cast<size_t>(y) * width;
            for (size_t x = 0; x < width; ++x) planeRow[x] = pixels[x].*floatPlaneOrder[plane];
          }
        }
      },
      scan);
}

// Throws UsageError unless the path names a file with something in it.
void RequireVideoFile(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) throw UsageError("cannot read \"" + path + "\": no such file");
  if (std::filesystem::file_size(path, error) == 0) throw UsageError("cannot read \"" + path + "\": the file is empty");
}

std::string RateText(int32_t numerator, int32_t denominator) {
  return std::to_string(numerator) + "/" + std::to_string(denominator);
}

// The decoder of the file's stream of that index into the pipe's raw frames:
// each frame once, as it comes; for a clip whose rate varies, at its stored
// rate, frames repeated or dropped so that each keeps its time, and so for
// a rate its first frames' times gave (one later frames may leave).
std::vector<std::string> DecoderArguments(const std::string& path, int streamIndex, const std::string& pipeFormat,
                                          unsigned threads, const VideoInfo* info = nullptr) {
  const std::string ffmpegThreads = FfmpegThreads(threads);
  std::vector<std::string> arguments = {"ffmpeg",
                                        "-v",
                                        "error",
                                        "-nostdin",
                                        "-filter_threads",
                                        ffmpegThreads,
                                        "-threads",
                                        ffmpegThreads,
                                        "-i",
                                        FileArgument(path),
                                        "-map",
                                        "0:" + std::to_string(streamIndex),
                                        "-fps_mode",
                                        "passthrough",
                                        "-f",
                                        "rawvideo",
                                        "-pix_fmt",
                                        pipeFormat,
                                        "-"};
  if (info != nullptr && !info->decoder.empty()) {
    arguments.insert(std::find(arguments.begin(), arguments.end(), "-i"), {"-c:v", info->decoder});
  }
  if (info != nullptr && (info->variableRate || info->rateFromTimes)) {
    // Counted from the first frame, which the writer starts as late as the
    // source does: from the file's start, a frame less than one late (a
    // sound encoder's delay) would be copied ahead of itself.
    const auto mode = std::find(arguments.begin(), arguments.end(), "passthrough");
    *mode = "cfr";
    arguments.insert(mode + 1,
                     {"-r", RateText(info->rateNumerator, info->rateDenominator), "-vf", "setpts=PTS-STARTPTS"});
  }
  return arguments;
}

// What most clips hold: the picture in their first stream, 8-bit 4:2:0.
constexpr int likelyStreamIndex = 0;
constexpr const char* likelyPipeFormat = "yuv420p";

// ffprobe's "key=value" lines, one block per [STREAM], [CHAPTER] or [FORMAT].
struct ProbeBlock {
  std::string kind;
  std::vector<std::pair<std::string, std::string>> values;
  std::string Value(std::string_view key) const {
    for (const auto& [name, value] : values) {
      if (name == key) return value;
    }
    return {};
  }
  // A tag, whatever the case of its name: Matroska's are upper-case.
  std::string Tag(std::string_view name) const {
    const std::string key = Lowered("TAG:" + std::string(name));
    for (const auto& [entry, value] : values) {
      if (Lowered(entry) == key) return value;
    }
    return {};
  }
};

std::vector<ProbeBlock> ProbeBlocks(std::string_view probe) {
  std::vector<ProbeBlock> blocks;
  int depth = 0;
  for (std::string_view line : SplitAt(probe, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      if (line[1] == '/') {
        --depth;
      } else if (depth++ == 0) {
        blocks.push_back({std::string(line.substr(1, line.size() - 2)), {}});
      }
      continue;
    }
    const size_t equals = line.find('=');
    // A display matrix's three rows follow its key, one a line.
    if (equals == std::string_view::npos && !blocks.empty() && !blocks.back().values.empty() &&
        blocks.back().values.back().first == "displaymatrix") {
      blocks.back().values.back().second += std::string(line) + "\n";
      continue;
    }
    if (blocks.empty() || equals == std::string_view::npos) continue;
    blocks.back().values.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return blocks;
}

bool StartsWithDigit(const std::string& text) {
  return !text.empty() && std::isdigit(static_cast<unsigned char>(text.front()));
}

// "12.5" seconds or Matroska's "00:00:06.023000000"; nullopt for "N/A" and the like.
std::optional<double> Seconds(const std::string& text) {
  if (!StartsWithDigit(text)) return std::nullopt;
  double total = 0;
  for (std::string_view part : SplitAt(text, ':')) {
    double value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size() || !std::isfinite(value)) return std::nullopt;
    total = total * 60 + value;
  }
  return total;
}

// The same, or a time before 0 ("-0.021333"), as a stream may start at.
std::optional<double> SignedSeconds(const std::string& text) {
  if (text.empty() || text.front() != '-') return Seconds(text);
  const std::optional<double> seconds = Seconds(text.substr(1));
  return seconds ? std::optional<double>(-*seconds) : std::nullopt;
}

// A tag ffmpeg gives for a colour property that is set.
std::string KnownTag(const std::string& value) {
  return value.empty() || value == "unknown" || value == "unspecified" || value == "reserved" ? std::string() : value;
}

// The chroma, depth and alpha of an ffmpeg pixel format name.
struct SampleLayout {
  int chroma = 420;  // 420, 422, 444 or 400 (grey)
  int bits = 8;
  bool alpha = false;
  bool fullRange = false;
};

SampleLayout LayoutOfPixelFormat(const std::string& name) {
  SampleLayout layout;
  if (name.empty()) return layout;
  int digits = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) continue;
    const size_t end = name.find_first_not_of("0123456789", i);
    const std::string number = name.substr(i, end == std::string::npos ? std::string::npos : end - i);
    // The last group of digits before "le"/"be" is the depth, unless it names the chroma.
    if (number == "420" || number == "422" || number == "444" || number == "440" || number == "411" ||
        number == "410") {
      layout.chroma = number == "422" ? 422 : number == "444" ? 444 : 420;
    } else if (number.size() <= 2) {
      digits = std::stoi(number);
    }
    if (end == std::string::npos) break;
    i = end;
  }
  if (name.rfind("nv", 0) == 0 || name.rfind("p0", 0) == 0 || name.rfind("p2", 0) == 0) layout.chroma = 420;
  if (name.rfind("gray", 0) == 0 || name.rfind("ya", 0) == 0) layout.chroma = 400;
  if (name.rfind("rgb", 0) == 0 || name.rfind("bgr", 0) == 0 || name.rfind("gbr", 0) == 0 ||
      name.rfind("argb", 0) == 0 || name.rfind("abgr", 0) == 0) {
    layout.chroma = 444;
  }
  if (name.rfind("p010", 0) == 0) digits = 10;
  if (name.rfind("p016", 0) == 0) digits = 16;
  if (name == "rgb48le" || name == "rgb48be" || name == "rgba64le" || name == "rgba64be") digits = 16;
  if (digits >= 9 && digits <= 16) layout.bits = digits;
  layout.alpha = name.rfind("yuva", 0) == 0 || name.rfind("gbrap", 0) == 0 || name.rfind("ya", 0) == 0 ||
                 name.find("rgba") != std::string::npos || name.find("bgra") != std::string::npos ||
                 name.rfind("argb", 0) == 0 || name.rfind("abgr", 0) == 0 || name == "pal8";
  layout.fullRange = name.rfind("yuvj", 0) == 0;
  return layout;
}

// Keyframes only: a picture stream changes size only at one, and decoding them
// alone is quick.
std::vector<std::string> KeyframeProbe(const std::string& path, int streamIndex) {
  return {"ffprobe",
          "-v",
          "error",
          "-skip_frame",
          "nokey",
          "-select_streams",
          std::to_string(streamIndex),
          "-show_entries",
          "frame=best_effort_timestamp_time,width,height",
          "-of",
          "csv=p=0",
          FileArgument(path)};
}

// Throws UsageError naming the first keyframe of another size in the probe's lines.
void RequireOneFrameSize(std::string_view frames, const std::string& path, int64_t width, int64_t height,
                         double framesPerSecond) {
  std::optional<double> firstTime;
  for (std::string_view line : SplitAt(frames, '\n')) {
    const std::vector<std::string_view> fields = SplitAt(line, ',');
    if (fields.size() < 3) continue;
    const std::optional<double> time = Seconds(std::string(fields[0]));
    if (time && !firstTime) firstTime = time;
    if (fields[1] == std::to_string(width) && fields[2] == std::to_string(height)) continue;
    const double offset = time && firstTime ? *time - *firstTime : 0;
    char text[96];
    std::snprintf(text, sizeof text, "from frame %lld (%.3f s) on, the picture is ",
                  static_cast<long long>(std::llround(offset * framesPerSecond)), offset);
    throw UsageError("cannot read \"" + path + "\": " + text + std::string(fields[1]) + "x" + std::string(fields[2]) +
                     " instead of " + std::to_string(width) + "x" + std::to_string(height) +
                     "; split the clip where the size changes and render each part");
  }
}

// The codecs velko-apply encodes with, and where they may go.
enum class Codec { H264, H265, ProRes, ProRes4444, Ffv1, Vp9, Mpeg4, Gif };

constexpr unsigned ContainerBit(Container container) { return 1u << static_cast<unsigned>(container); }

struct CodecSpec {
  Codec codec;
  std::string_view name;
  const char* encoder;
  unsigned containers;
  int defaultCrf;  // 0: the codec takes no --crf
  int largestCrf;
};

constexpr unsigned Mp4Bit = ContainerBit(Container::Mp4), MovBit = ContainerBit(Container::Mov),
                   MkvBit = ContainerBit(Container::Mkv), WebmBit = ContainerBit(Container::Webm),
                   AviBit = ContainerBit(Container::Avi), GifBit = ContainerBit(Container::Gif);

constexpr CodecSpec codecSpecs[] = {
    {Codec::H264, "h264", "libx264", Mp4Bit | MovBit | MkvBit | AviBit, 12, 51},
    {Codec::H265, "h265", "libx265", Mp4Bit | MovBit | MkvBit, 14, 51},
    {Codec::ProRes, "prores", "prores_ks", MovBit | MkvBit, 0, 0},
    {Codec::ProRes4444, "prores4444", "prores_ks", MovBit | MkvBit, 0, 0},
    {Codec::Ffv1, "ffv1", "ffv1", MkvBit | AviBit | MovBit, 0, 0},
    {Codec::Vp9, "vp9", "libvpx-vp9", WebmBit | MkvBit | Mp4Bit, 24, 63},
    {Codec::Mpeg4, "mpeg4", "mpeg4", AviBit | Mp4Bit | MovBit | MkvBit, 0, 0},
    {Codec::Gif, "gif", "gif", GifBit, 0, 0},
};

const char* ContainerName(Container container) {
  switch (container) {
    case Container::Mp4:
      return "MP4";
    case Container::Mov:
      return "MOV";
    case Container::Mkv:
      return "MKV";
    case Container::Webm:
      return "WebM";
    case Container::Avi:
      return "AVI";
    case Container::Gif:
      return "GIF";
  }
  return "?";
}

Codec DefaultCodec(Container container) {
  switch (container) {
    case Container::Webm:
      return Codec::Vp9;
    case Container::Avi:
      return Codec::Mpeg4;
    case Container::Gif:
      return Codec::Gif;
    default:
      return Codec::H264;
  }
}

const CodecSpec* FindCodec(std::string name) {
  name = Lowered(std::move(name));
  if (name == "avc" || name == "x264") name = "h264";
  if (name == "hevc" || name == "x265") name = "h265";
  if (name == "prores422") name = "prores";
  for (const CodecSpec& spec : codecSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const CodecSpec& SpecOf(Codec codec) {
  for (const CodecSpec& spec : codecSpecs) {
    if (spec.codec == codec) return spec;
  }
  return codecSpecs[0];
}

const CodecSpec& ChosenCodec(const VideoSettings& settings, Container container) {
  const CodecSpec* chosen = settings.codec.empty() ? nullptr : FindCodec(settings.codec);
  return chosen ? *chosen : SpecOf(DefaultCodec(container));
}

// The nearest format the encoder takes to the source's chroma, depth and alpha.
std::string EncoderPixelFormat(Codec codec, SampleLayout layout, bool evenSize) {
  // 4:2:0 and 4:2:2 need an even size; odd sizes keep full chroma rather than lose a pixel.
  if (!evenSize && layout.chroma != 400) layout.chroma = 444;
  auto yuv = [](int chroma, int bits, bool alpha) {
    std::string name = chroma == 400 ? "gray" : std::string(alpha ? "yuva" : "yuv") + std::to_string(chroma) + "p";
    if (bits > 8) name += std::to_string(bits) + "le";
    return name;
  };
  switch (codec) {
    case Codec::H264:
      return yuv(layout.chroma, layout.bits > 8 ? 10 : 8, false);
    case Codec::H265:
      return yuv(layout.chroma, layout.bits > 10 ? 12 : layout.bits > 8 ? 10 : 8, false);
    case Codec::Vp9:
      if (layout.chroma == 400) layout.chroma = 420;
      if (layout.alpha && layout.bits == 8 && layout.chroma == 420) return "yuva420p";
      return yuv(layout.chroma, layout.bits > 10 ? 12 : layout.bits > 8 ? 10 : 8, false);
    case Codec::ProRes:
      return "yuv422p10le";
    case Codec::ProRes4444:
      return layout.alpha ? "yuva444p10le" : "yuv444p10le";
    case Codec::Ffv1: {
      const int bits = layout.bits > 12 ? 16 : layout.bits > 10 ? 12 : layout.bits > 8 ? 10 : 8;
      if (layout.chroma == 400) return bits > 8 ? "gray16le" : "gray";
      if (layout.alpha) return bits > 8 ? "yuva444p16le" : "yuva444p";
      return yuv(layout.chroma, bits, false);
    }
    case Codec::Mpeg4:
      return "yuv420p";
    case Codec::Gif:
      return "pal8";
  }
  return "yuv420p";
}

// The matrix swscale converts with, by the stream's color_space tag.
std::string ScaleMatrix(const std::string& matrix) {
  if (matrix == "bt709") return "bt709";
  if (matrix == "smpte170m" || matrix == "bt470bg") return "bt601";
  if (matrix == "smpte240m") return "smpte240m";
  if (matrix == "fcc") return "fcc";
  if (matrix == "bt2020nc" || matrix == "bt2020c") return "bt2020";
  return {};
}

bool HoldsRgb(const std::string& pixelFormat) {
  for (const char* start : {"rgb", "bgr", "gbr", "argb", "abgr", "0rgb", "0bgr"}) {
    if (pixelFormat.rfind(start, 0) == 0) return true;
  }
  return false;
}

// ffprobe's names for a source's tags, as ffmpeg's options take them: it calls
// the matrix of RGB frames "gbr" (the option says "rgb") and two transfers by
// their systems. Frames that go out as YUV are tagged with the matrix they are
// converted with.
void TagsForEncoder(ColourTags& colour, const std::string& pixelFormat) {
  if (colour.matrix == "gbr") colour.matrix = HoldsRgb(pixelFormat) ? "rgb" : "bt709";
  if (colour.transfer == "bt470m") colour.transfer = "gamma22";
  if (colour.transfer == "bt470bg") colour.transfer = "gamma28";
}

// What happens to one stream beside the picture in the output's container.
struct StreamPlan {
  const char* codec = nullptr;  // nullptr: dropped; "copy" or an encoder
  std::string why;              // said when it is not copied unchanged
};

bool IsTextSubtitle(const std::string& codec) {
  return codec == "subrip" || codec == "srt" || codec == "ass" || codec == "ssa" || codec == "webvtt" ||
         codec == "mov_text" || codec == "text";
}

template <size_t N>
bool OneOf(const std::string& codec, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), codec) != names.end();
}

StreamPlan PlanSideStream(const SideStream& stream, Container container) {
  const char* containerName = ContainerName(container);
  const std::string cannot = std::string(containerName) + " cannot hold " + stream.codec;
  if (stream.type == "video") return {nullptr, "only the first video stream is swirled and written"};
  // Cover art is copied as it is: into MP4 as the attached picture it holds
  // as its cover, into MKV as an attachment ("attach"). ffmpeg's MOV writer
  // leaves such a picture out without a word.
  if (stream.type == "attached picture") {
    static constexpr std::array<std::string_view, 3> mp4Cover = {"mjpeg", "png", "bmp"};
    switch (container) {
      case Container::Mp4:
        return OneOf(stream.codec, mp4Cover) ? StreamPlan{"copy", {}}
                                             : StreamPlan{nullptr, "MP4 holds cover art as JPEG, PNG or BMP only"};
      case Container::Mov:
        return {nullptr, "ffmpeg writes no cover art into MOV"};
      case Container::Mkv:
        // Copied as a stream, ffmpeg's Matroska writer would make it a video
        // track: it goes as the attachment Matroska holds cover art in.
        if (stream.codec == "mjpeg" || stream.codec == "png") return {"attach", {}};
        return {nullptr, "MKV holds cover art as JPEG or PNG only"};
      default:
        return {nullptr, cannot};
    }
  }
  if (stream.type == "audio") {
    // MP4 labels MPEG audio of every layer alike (object type 0x6B, or 0x69
    // at 24 kHz and less): ffprobe reads Layer II (mp2) written there as
    // mp3, a later copy carries that name on, and a player with decoders of
    // its own likely hands it to a Layer III one. ffmpeg writes it, but MP4
    // players seldom decode it: it is re-encoded.
    static constexpr std::array<std::string_view, 7> mp4Sound = {"aac", "mp3", "ac3", "eac3", "alac", "opus", "flac"};
    // MOV labels mp2 as its own (".mp2"), which ffprobe reads back as mp2.
    static constexpr std::array<std::string_view, 13> movSound = {
        "aac",       "mp3",       "mp2",       "ac3",       "eac3",      "alac",  "pcm_s16le",
        "pcm_s16be", "pcm_s24le", "pcm_s24be", "pcm_s32le", "pcm_f32le", "pcm_u8"};
    static constexpr std::array<std::string_view, 2> webmSound = {"opus", "vorbis"};
    static constexpr std::array<std::string_view, 5> aviSound = {"mp3", "ac3", "pcm_s16le", "pcm_u8", "aac"};
    switch (container) {
      case Container::Mkv:
        return {"copy", {}};
      case Container::Mp4:
        if (stream.codec == "mp2") return {"aac", "MP4 players seldom decode mp2"};
        return OneOf(stream.codec, mp4Sound) ? StreamPlan{"copy", {}} : StreamPlan{"aac", cannot};
      case Container::Mov:
        return OneOf(stream.codec, movSound) ? StreamPlan{"copy", {}} : StreamPlan{"aac", cannot};
      case Container::Webm:
        return OneOf(stream.codec, webmSound) ? StreamPlan{"copy", {}} : StreamPlan{"libopus", cannot};
      case Container::Avi:
        return OneOf(stream.codec, aviSound) ? StreamPlan{"copy", {}} : StreamPlan{"libmp3lame", cannot};
      case Container::Gif:
        return {nullptr, "GIF holds no sound"};
    }
  }
  if (stream.type == "subtitle") {
    const bool text = IsTextSubtitle(stream.codec);
    switch (container) {
      case Container::Mkv:
        return stream.codec == "mov_text" ? StreamPlan{"srt", cannot} : StreamPlan{"copy", {}};
      case Container::Mp4:
      case Container::Mov:
        if (stream.codec == "mov_text") return {"copy", {}};
        return text ? StreamPlan{"mov_text", cannot} : StreamPlan{nullptr, cannot};
      case Container::Webm:
        if (stream.codec == "webvtt") return {"copy", {}};
        return text ? StreamPlan{"webvtt", cannot} : StreamPlan{nullptr, cannot};
      default:
        return {nullptr, std::string(containerName) + " holds no subtitles"};
    }
  }
  if (stream.type == "attachment" && container == Container::Mkv) return {"copy", {}};
  // A camera's telemetry (GoPro's GPMF) beside the picture, as MP4 and MOV hold it.
  if (stream.type == "data" && stream.tag == "gpmd" && (container == Container::Mp4 || container == Container::Mov)) {
    return {"copy", {}};
  }
  return {nullptr, std::string(containerName) + " cannot hold it"};
}

// Files attached to the output with -attach: ffmpeg puts their attachment
// streams after all those mapped from the source, whatever the order of the
// options, so their tags are numbered once every stream has been mapped.
struct Attachments {
  int copied = 0;  // attachment streams mapped from the source
  struct Cover {
    std::string path;
    bool jpeg;
  };
  std::vector<Cover> covers;

  std::vector<std::string> Arguments() const {
    std::vector<std::string> arguments;
    for (size_t i = 0; i < covers.size(); ++i) {
      const std::string specifier = "-metadata:s:t:" + std::to_string(static_cast<size_t>(copied) + i);
      arguments.insert(arguments.end(), {"-attach", FileArgument(covers[i].path), specifier,
                                         covers[i].jpeg ? "mimetype=image/jpeg" : "mimetype=image/png", specifier,
                                         covers[i].jpeg ? "filename=cover.jpg" : "filename=cover.png"});
    }
    return arguments;
  }
};

// "sound stream 1 (aac)"; a stream of no codec ffmpeg names (unknown, or
// bin_data for any binary data) goes by the container's tag for it and its
// handler's name: "data stream 2 (gpmd, "GoPro MET")".
std::string StreamName(const SideStream& stream) {
  const std::string kind = stream.type == "audio" ? "sound" : stream.type;
  std::string what = stream.codec;
  if ((what.empty() || what == "unknown" || what == "bin_data") && (!stream.tag.empty() || !stream.handler.empty())) {
    what = stream.tag;
    if (!stream.handler.empty()) what += std::string(what.empty() ? "" : ", ") + "\"" + stream.handler + "\"";
  }
  return kind + " stream " + std::to_string(stream.index) + " (" + what + ")";
}

// The timecode of the output's first frame: a file's, moved on by frames (the
// first frame rendered of a video). Empty, with a warning, where it cannot be given.
std::string OutputTimecode(const std::string& timecode, const std::string& file, int64_t frames, Container container,
                           const VideoFormat& format, std::vector<std::string>& warnings) {
  if (timecode.empty()) return {};
  const std::string leftOut = "the timecode of \"" + file + "\" is left out: ";
  if (container == Container::Gif) {
    warnings.push_back(leftOut + "GIF holds none");
    return {};
  }
  MovedTimecode moved = MoveTimecode(timecode, frames, format.rateNumerator, format.rateDenominator);
  if (moved.timecode.empty()) warnings.push_back(leftOut + moved.why);
  return std::move(moved.timecode);
}

}  // namespace

std::optional<Container> ContainerOf(const std::string& path) {
  const std::string extension = Lowered(std::filesystem::path(path).extension().string());
  if (extension == ".mp4" || extension == ".m4v") return Container::Mp4;
  if (extension == ".mov") return Container::Mov;
  if (extension == ".mkv") return Container::Mkv;
  if (extension == ".webm") return Container::Webm;
  if (extension == ".avi") return Container::Avi;
  if (extension == ".gif") return Container::Gif;
  return std::nullopt;
}

bool IsVideoName(const std::string& path) { return ContainerOf(path).has_value(); }

bool IsReadOnlyVideoName(const std::string& path) {
  static constexpr std::string_view extensions[] = {".mts", ".m2ts", ".ts",  ".mxf", ".mpg", ".mpeg",
                                                    ".vob", ".flv",  ".3gp", ".wmv", ".ogv", ".dv"};
  const std::string extension = Lowered(std::filesystem::path(path).extension().string());
  return std::find(std::begin(extensions), std::end(extensions), extension) != std::end(extensions);
}

bool IsVideoInputName(const std::string& path) { return IsVideoName(path) || IsReadOnlyVideoName(path); }

FrameSizeCheck::~FrameSizeCheck() {
  if (!reader_.joinable()) return;
  {
    // Its stdout then ends, and the reader with it.
    std::lock_guard lock(reaping_);
    if (!reaped_ && probe_.pid > 0) kill(probe_.pid, SIGKILL);
  }
  reader_.join();
}

void FrameSizeCheck::Start(const std::string& path, int streamIndex, int64_t width, int64_t height,
                           double framesPerSecond) {
  StartChild(probe_, KeyframeProbe(path, streamIndex), PipeEnd::ChildWrites);
  reader_ = std::thread([this, path, width, height, framesPerSecond] {
    try {
      std::string frames;
      char chunk[4096];
      for (size_t got; (got = ReadUpTo(probe_.pipe, reinterpret_cast<std::byte*>(chunk), sizeof chunk)) > 0;) {
        frames.append(chunk, got);
      }
      {
        std::lock_guard lock(reaping_);
        reaped_ = true;
        FinishChild(probe_);
      }
      RequireOneFrameSize(frames, path, width, height, framesPerSecond);
    } catch (...) {
      error_ = std::current_exception();
    }
    finished_.store(true, std::memory_order_release);
  });
}

void FrameSizeCheck::Await() {
  std::lock_guard lock(awaiting_);
  if (reader_.joinable()) reader_.join();
  if (error_) std::rethrow_exception(error_);
}

// The colour tags of a picture that may carry HDR10's metadata: PQ, HLG or
// BT.2020. Only such a clip's first frame is probed for it.
bool MayCarryHdrMetadata(const ColourTags& colour) {
  return colour.transfer == "smpte2084" || colour.transfer == "arib-std-b67" ||
         colour.primaries.rfind("bt2020", 0) == 0;
}

// ffprobe's "N/D" (or "N") in the given unit, rounded to the nearest step,
// in [0, largest]; nullopt for what does not parse or lies out of range.
std::optional<uint32_t> InUnits(const std::string& text, int64_t unit, int64_t largest) {
  try {
    const std::vector<std::string_view> parts = SplitAt(text, '/');
    if (parts.empty() || parts.size() > 2) return std::nullopt;
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    const int64_t numerator = ParseInteger(parts[0], "", 0, limit);
    const int64_t denominator = parts.size() == 2 ? ParseInteger(parts[1], "", 1, limit) : 1;
    // Below 2^31 x 50000 x 2: no overflow.
    const int64_t value = (numerator * unit * 2 + denominator) / (denominator * 2);
    if (value > largest) return std::nullopt;
    return static_cast<uint32_t>(value);
  } catch (const UsageError&) {
    return std::nullopt;
  }
}

// The first frame's mastering display and light level, from one packet of the
// picture stream (the decoder gives a frame for it when it is flushed), in
// the report of ffprobe's HdrProbeArguments.
std::vector<std::string> HdrProbeArguments(const std::string& path, int streamIndex) {
  return {"ffprobe",
          "-v",
          "error",
          "-select_streams",
          std::to_string(streamIndex),
          "-read_intervals",
          "%+#1",
          "-show_entries",
          "frame_side_data",
          "-of",
          "default",
          FileArgument(path)};
}

HdrMetadata HdrMetadataOf(const std::string& probe) {
  HdrMetadata hdr;
  const std::vector<ProbeBlock> blocks = ProbeBlocks(probe);
  const auto frame =
      std::find_if(blocks.begin(), blocks.end(), [](const ProbeBlock& block) { return block.kind == "FRAME"; });
  if (frame == blocks.end()) return hdr;
  // A group is read whole or not at all: a value that does not parse, or one
  // missing beside the others, leaves the group out and is named.
  struct Field {
    const char* key;
    uint32_t* value;
    int64_t unit;
    int64_t largest;
  };
  auto readGroup = [&](std::initializer_list<Field> fields) {
    const bool any =
        std::any_of(fields.begin(), fields.end(), [&](const Field& field) { return !frame->Value(field.key).empty(); });
    bool all = true;
    for (const Field& field : fields) {
      const std::string text = frame->Value(field.key);
      const std::optional<uint32_t> number = InUnits(text, field.unit, field.largest);
      all = all && number;
      if (number) *field.value = *number;
      if (!text.empty() && !number) hdr.unreadable.push_back(std::string(field.key) + "=" + text);
      if (text.empty() && any) hdr.unreadable.push_back(std::string("no ") + field.key);
    }
    return any && all;
  };
  constexpr int64_t chromaticity = 50000, luminance = 10000, largestLuminance = std::numeric_limits<uint32_t>::max();
  MasteringDisplay display;
  if (readGroup({{"red_x", &display.red[0], chromaticity, chromaticity},
                 {"red_y", &display.red[1], chromaticity, chromaticity},
                 {"green_x", &display.green[0], chromaticity, chromaticity},
                 {"green_y", &display.green[1], chromaticity, chromaticity},
                 {"blue_x", &display.blue[0], chromaticity, chromaticity},
                 {"blue_y", &display.blue[1], chromaticity, chromaticity},
                 {"white_point_x", &display.whitePoint[0], chromaticity, chromaticity},
                 {"white_point_y", &display.whitePoint[1], chromaticity, chromaticity},
                 {"min_luminance", &display.minLuminance, luminance, largestLuminance},
                 {"max_luminance", &display.maxLuminance, luminance, largestLuminance}})) {
    hdr.masteringDisplay = display;
  }
  LightLevel level;
  if (readGroup({{"max_content", &level.maxContent, 1, 65535}, {"max_average", &level.maxAverage, 1, 65535}})) {
    hdr.lightLevel = level;
  }
  return hdr;
}

// How ffmpeg's decoding shows a clip turned as its display matrix asks (ffprobe
// gives it as three rows "00000000: a b u" of 16.16 numbers, u in 2.30): it
// turns it by the matrix's angle, rounded to whole degrees clockwise; a
// quarter, half or three-quarter turn exactly, any mirror with it too, but
// any other angle within the stored frame, by its filter "rotate", leaving a
// mirror beside it out; and a turn of 1 degree not at all.
struct DisplayTurn {
  int degrees = 0;  // clockwise, 0 to 359
  bool mirrored = false;
  bool Quarter() const { return degrees % 180 == 90; }
  bool Odd() const { return degrees % 90 != 0; }
};

// The turn of a display matrix; nullopt for text that is not one, or a
// matrix of no angle (a row of zeros).
std::optional<DisplayTurn> DisplayTurnOf(const std::string& matrixText) {
  std::vector<double> numbers;
  for (std::string_view row : SplitAt(matrixText, '\n')) {
    const size_t colon = row.find(':');
    if (colon == std::string_view::npos) continue;
    row.remove_prefix(colon + 1);
    while (!row.empty()) {
      while (!row.empty() && row.front() == ' ') row.remove_prefix(1);
      if (row.empty()) break;
      int64_t value = 0;
      const auto [end, error] = std::from_chars(row.data(), row.data() + row.size(), value);
      if (error != std::errc()) return std::nullopt;
      numbers.push_back(static_cast<double>(value));
      row.remove_prefix(static_cast<size_t>(end - row.data()));
    }
  }
  if (numbers.size() != 9) return std::nullopt;
  // libavutil's angle of the matrix, counter-clockwise, from its first two columns.
  const double across = std::hypot(numbers[0], numbers[3]), down = std::hypot(numbers[1], numbers[4]);
  if (across == 0 || down == 0) return std::nullopt;
  const double counterClockwise = -std::atan2(numbers[1] / down, numbers[0] / across) * 180 / std::numbers::pi;
  // ffmpeg's turn: the angle rounded, clockwise, brought within a whole turn.
  double clockwise = -std::round(counterClockwise);
  clockwise -= 360 * std::floor(clockwise / 360 + 0.9 / 360);
  DisplayTurn turn;
  turn.degrees = static_cast<int>(std::lround(clockwise)) % 360;
  if (turn.degrees < 0) turn.degrees += 360;
  turn.mirrored = numbers[0] * numbers[4] - numbers[1] * numbers[3] < 0;
  return turn;
}

struct Rate {
  int32_t numerator = 0, denominator = 1;
  double PerSecond() const { return static_cast<double>(numerator) / denominator; }
};

// ffprobe's field_order of a picture coded as two fields.
bool IsInterlaced(const std::string& fieldOrder) {
  return fieldOrder == "tt" || fieldOrder == "bb" || fieldOrder == "tb" || fieldOrder == "bt";
}

// The probe of the times of a stream's first frames (ffmpeg's stream
// specifier: an index, or V:0 for the first video stream that is no cover
// art): "frame=best_effort_timestamp_time" of as many frames as the decoder
// gives for the first packets, or "packet=pts_time" of the first packets,
// read without decoding.
std::vector<std::string> FirstTimesProbe(const std::string& path, const std::string& stream, const char* entry,
                                         int packets) {
  return {"ffprobe",
          "-v",
          "error",
          "-select_streams",
          stream,
          "-read_intervals",
          "%+#" + std::to_string(packets),
          "-show_entries",
          entry,
          "-of",
          "csv=p=0",
          FileArgument(path)};
}

// The times the probe of a child started on FirstTimesProbe gives, in its order.
std::vector<double> FirstTimes(ChildProcess& probe, const std::string& path) {
  std::string report;
  try {
    report = CaptureOutput(probe);
  } catch (const UsageError& failure) {
    throw UsageError("cannot read \"" + path + "\": " + failure.what());
  }
  std::vector<double> times;
  for (std::string_view line : SplitAt(report, '\n')) {
    if (const std::optional<double> time = SignedSeconds(std::string(line.substr(0, line.find(','))))) {
      times.push_back(*time);
    }
  }
  return times;
}

// The least time between the first frames the decoder gives, in seconds;
// nullopt when fewer than two come.
std::optional<double> FirstFramesSpacing(const std::string& path, int streamIndex) {
  ChildProcess probe;
  StartChild(probe, FirstTimesProbe(path, std::to_string(streamIndex), "frame=best_effort_timestamp_time", 8),
             PipeEnd::ChildWrites);
  std::vector<double> times = FirstTimes(probe, path);
  std::sort(times.begin(), times.end());
  std::optional<double> spacing;
  for (size_t i = 1; i < times.size(); ++i) {
    const double gap = times[i] - times[i - 1];
    if (gap > 0 && (!spacing || gap < *spacing)) spacing = gap;
  }
  return spacing;
}

// How far the times stray from frames at a steady rate: the width of the
// window their offsets from frame i at i / rate lie in. Times rounded to a
// tick of their time base from frames at that rate stray by a tick at most.
double SpreadFromRate(const std::vector<double>& times, Rate rate) {
  double least = std::numeric_limits<double>::infinity(), most = -least;
  for (size_t i = 0; i < times.size(); ++i) {
    const double offset = times[i] - static_cast<double>(i) * rate.denominator / rate.numerator;
    least = std::min(least, offset);
    most = std::max(most, offset);
  }
  return most - least;
}

// What the first frames' times of a Matroska track say of its rate.
struct TimedRate {
  std::optional<Rate> steady;  // the rate they come at, a tick of time base allowed: the stored one where it fits
  double perSecond = 0;        // their average
};

// Matroska stores a default duration for a track's frames, which ffmpeg gives
// as the stream's rates: a tool may write one that the frames' times
// contradict (1/25 s for frames 1/30 s apart). Without one, ffmpeg's average
// comes from times rounded to the track's time base, a millisecond, and is a
// few per cent off the rate the frames come at. Their packets' times tell: of
// the stored rate and the whole, NTSC (n x 1000/1001) and half rates about
// their spacing, the one they stray least from, if any comes within a tick;
// nullopt for a clip of too few frames to tell. The times are those of the
// first packets in the file's order (FirstTimesProbe of firstPackets), the
// last of the stream among them unless it was cut short.
constexpr int firstPackets = 136;
std::optional<TimedRate> RateOfFirstPackets(std::vector<double> packetTimes, bool streamEnded, Rate stored,
                                            double tick) {
  // A frame comes at most 16 packets after a later one (B-frames): short of
  // the stream's end, the frames up to the latest of all but the last 16
  // packets are all there.
  constexpr size_t reordered = 16;
  std::vector<double> times;
  if (streamEnded) {
    times = std::move(packetTimes);
  } else if (packetTimes.size() > reordered) {
    const double settled = *std::max_element(packetTimes.begin(), packetTimes.end() - reordered);
    for (const double time : packetTimes) {
      if (time <= settled) times.push_back(time);
    }
  }
  std::sort(times.begin(), times.end());
  if (times.size() < 4 || times.back() <= times.front()) return std::nullopt;
  std::vector<double> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  const double gap = gaps[gaps.size() / 2];
  TimedRate timed;
  timed.perSecond = static_cast<double>(times.size() - 1) / (times.back() - times.front());
  // Up to 10000 frames a second, whose numerators below stay far from overflow.
  if (!(gap >= 1e-4)) return timed;
  // ffprobe writes times to the microsecond.
  const double allowed = tick + 2e-6;
  if (SpreadFromRate(times, stored) <= allowed) {
    timed.steady = stored;
    return timed;
  }
  const double perSecond = 1 / gap;
  // Whole rates n / 1, NTSC's n x 1000 / 1001 and half rates n / 2, n either
  // side of the spacing's rate in that kind's count.
  struct Kind {
    double counted;  // frames a second in the kind's count
    int32_t multiple, denominator;
  };
  std::vector<Rate> candidates;
  for (const Kind kind : {Kind{perSecond, 1, 1}, Kind{perSecond * 1.001, 1000, 1001}, Kind{perSecond * 2, 1, 2}}) {
    for (const double near : {std::floor(kind.counted), std::ceil(kind.counted)}) {
      if (near >= 1) candidates.push_back({static_cast<int32_t>(near) * kind.multiple, kind.denominator});
    }
  }
  double least = allowed;
  for (const Rate& candidate : candidates) {
    const double spread = SpreadFromRate(times, candidate);
    if (spread > least) continue;
    least = spread;
    timed.steady = candidate;
  }
  return timed;
}

// A line of ffmpeg's log without the context it starts with: "[matroska,webm
// @ 0x55...] File ended prematurely" is "File ended prematurely", the address
// saying nothing to a user.
std::string WithoutLogContext(std::string line) {
  if (!line.empty() && line.front() == '[') {
    const size_t end = line.find("] ");
    if (end != std::string::npos) line.erase(0, end + 2);
  }
  return line;
}

// A transport stream states no length, so one cut short reads as a whole
// one; the one sign of the cut is ffmpeg's reader finding the packet it cut
// of another size than its header says ("Packet corrupt", a warning). The
// file's last seconds are read for it, without decoding.
bool IsTransportStreamName(const std::string& path) {
  const std::string extension = Lowered(std::filesystem::path(path).extension().string());
  return extension == ".ts" || extension == ".m2ts" || extension == ".mts";
}

std::vector<std::string> EndPacketsCheck(const std::string& path) {
  return {"ffmpeg", "-v",    "warning", "-nostdin", "-sseof", "-3",   "-i", FileArgument(path),
          "-map",   "0:v:0", "-c",      "copy",     "-f",     "null", "-"};
}

// ffmpeg's complaint of a damaged packet there, or empty; a check that fails
// says nothing (the decoder says what is wrong with the file).
std::string DamagedEndPacket(ChildProcess& check) {
  try {
    CaptureOutput(check);
  } catch (const UsageError&) {
    return {};
  }
  std::string line = WithoutLogContext(ErrorLineHolding(check, "Packet corrupt"));
  while (!line.empty() && (line.back() == '.' || line.back() == ' ')) line.pop_back();
  return line;
}

VideoInfo ProbeVideo(const std::string& path, FrameSizeCheck* sizeCheck, HdrProbe* hdrProbe, bool checkEnd) {
  RequireVideoFile(path);
  ChildProcess endCheck;
  if (checkEnd && IsTransportStreamName(path)) {
    try {
      StartChild(endCheck, EndPacketsCheck(path), PipeEnd::ChildWrites);
    } catch (const UsageError&) {
      // The stream probe fails the same way, and says so.
    }
  }
  // A Matroska clip's first packets are probed for their times beside the
  // probe of its streams (RateOfFirstPackets); one that is not named so, after it.
  ChildProcess packetProbe;
  const std::optional<Container> named = ContainerOf(path);
  if (named == Container::Mkv || named == Container::Webm) {
    try {
      StartChild(packetProbe, FirstTimesProbe(path, "V:0", "packet=pts_time", firstPackets), PipeEnd::ChildWrites);
    } catch (const UsageError&) {
      // The stream probe fails the same way, and says so.
    }
  }
  std::string probe;
  try {
    probe = CaptureOutput(
        {"ffprobe", "-v", "error", "-show_entries",
         "stream=index,codec_type,codec_name,codec_tag_string,width,height,sample_aspect_ratio,r_frame_rate,avg_frame_"
         "rate,time_base,"
         "nb_frames,"
         "duration,start_time,field_order,pix_fmt,bits_per_raw_sample,color_space,color_primaries,color_transfer,color_"
         "range:"
         "stream_disposition=attached_pic:stream_tags=DURATION,timecode,handler_name,alpha_mode:stream_side_data="
         "rotation,displaymatrix:"
         "format=format_name,duration,start_time:format_tags=timecode,encoder:chapter=id",
         "-of", "default", FileArgument(path)});
  } catch (const UsageError& failure) {
    throw UsageError("cannot read \"" + path + "\": " + failure.what());
  }
  const std::vector<ProbeBlock> blocks = ProbeBlocks(probe);
  const ProbeBlock* picture = nullptr;
  std::optional<double> formatDuration, fileStart;
  std::string trackTimecode, fileTimecode, fileEncoder, formatName;
  VideoInfo info;
  for (const ProbeBlock& block : blocks) {
    if (block.kind == "CHAPTER") ++info.chapters;
    if (block.kind == "FORMAT") {
      formatDuration = Seconds(block.Value("duration"));
      fileStart = SignedSeconds(block.Value("start_time"));
      fileTimecode = block.Tag("timecode");
      fileEncoder = block.Tag("encoder");
      formatName = block.Value("format_name");
    }
    if (block.kind != "STREAM") continue;
    const std::string type = block.Value("codec_type");
    if (type == "video" && !picture && block.Value("DISPOSITION:attached_pic") != "1") {
      picture = &block;
      continue;
    }
    const std::string indexText = block.Value("index");
    if (!StartsWithDigit(indexText)) continue;
    // ffprobe writes a missing tag as its four bytes, "[0][0][0][0]".
    std::string tag = block.Value("codec_tag_string");
    if (tag.find('[') != std::string::npos) tag.clear();
    if (tag == "tmcd" && trackTimecode.empty()) trackTimecode = block.Tag("timecode");
    const bool attached = type == "video" && block.Value("DISPOSITION:attached_pic") == "1";
    info.sideStreams.push_back({static_cast<int>(ParseInteger(indexText, path + ": stream", 0, 1 << 20)),
                                attached ? "attached picture" : type, block.Value("codec_name"), tag,
                                block.Tag("handler_name")});
  }
  if (!picture || picture->Value("width").empty()) throw UsageError("cannot read \"" + path + "\": no video stream");
  info.streamIndex = static_cast<int>(ParseInteger(picture->Value("index"), path + ": stream", 0, 1 << 20));
  const int64_t storedWidth = ParseInteger(picture->Value("width"), path + ": width", 0, MaxImageSide + 1);
  const int64_t storedHeight = ParseInteger(picture->Value("height"), path + ": height", 0, MaxImageSide + 1);
  RequireRenderableSize(storedWidth, storedHeight, path);
  // ffmpeg turns the frames as the display matrix asks, so a quarter turn
  // swaps the sides; any other turn stays within the stored frame.
  const std::string rotation = picture->Value("rotation");
  const std::optional<DisplayTurn> turn = DisplayTurnOf(picture->Value("displaymatrix"));
  const bool quarterTurn =
      turn ? turn->Quarter() : !rotation.empty() && (std::abs(std::atoi(rotation.c_str())) / 90) % 2 == 1;
  if (turn && turn->Odd()) {
    const std::string turned = "turns the picture " + std::to_string(turn->degrees) + " degree" +
                               (turn->degrees > 1 ? "s" : "") + " clockwise, which ffmpeg ";
    info.displayNotShown = turn->degrees == 1
                               ? turned + "leaves out"
                               : turned + "does within the stored " + std::to_string(storedWidth) + "x" +
                                     std::to_string(storedHeight) + " frame: its corners are cut off and filled black";
    if (turn->mirrored) info.displayNotShown += ", and the mirror beside the turn is left out";
  }
  info.width = static_cast<int32_t>(quarterTurn ? storedHeight : storedWidth);
  info.height = static_cast<int32_t>(quarterTurn ? storedWidth : storedHeight);
  // "N:D", or "0:1" and N/A for a clip that says nothing (square pixels).
  const std::string sampleAspectText = picture->Value("sample_aspect_ratio");
  const std::vector<std::string_view> sampleAspect = SplitAt(sampleAspectText, ':');
  if (sampleAspect.size() == 2 && sampleAspect[0] != "0" && sampleAspect[1] != "0") {
    constexpr int64_t largest = std::numeric_limits<int32_t>::max();
    const auto across = static_cast<double>(ParseInteger(sampleAspect[0], path + ": sample aspect ratio", 1, largest));
    const auto down = static_cast<double>(ParseInteger(sampleAspect[1], path + ": sample aspect ratio", 1, largest));
    info.pixelAspect = quarterTurn ? down / across : across / down;
  }
  // The stored rate, else the average.
  std::optional<Rate> storedRate, averageRate;
  for (const char* key : {"avg_frame_rate", "r_frame_rate"}) {
    const std::string rateText = picture->Value(key);
    const std::vector<std::string_view> rate = SplitAt(rateText, '/');
    if (rate.size() != 2 || rate[0] == "0" || rate[1] == "0") continue;
    constexpr int64_t largest = std::numeric_limits<int32_t>::max();
    (std::string_view(key) == "r_frame_rate" ? storedRate : averageRate) =
        Rate{static_cast<int32_t>(ParseInteger(rate[0], path + ": frame rate", 1, largest)),
             static_cast<int32_t>(ParseInteger(rate[1], path + ": frame rate", 1, largest))};
  }
  // A Matroska track's rates are its default duration, or come from times
  // rounded to its time base: the frames' own times tell (RateOfFirstPackets).
  // Not an interlaced track's: coded as fields, each its own packet, its
  // packets come at twice its frames' rate (the fields' branch below).
  const std::string timeBaseText = picture->Value("time_base");
  const std::vector<std::string_view> timeBase = SplitAt(timeBaseText, '/');
  if (storedRate && formatName.rfind("matroska", 0) == 0 && !IsInterlaced(picture->Value("field_order")) &&
      timeBase.size() == 2 && timeBase[0] != "0" && timeBase[1] != "0") {
    constexpr int64_t largest = std::numeric_limits<int32_t>::max();
    const double tick = static_cast<double>(ParseInteger(timeBase[0], path + ": time base", 1, largest)) /
                        static_cast<double>(ParseInteger(timeBase[1], path + ": time base", 1, largest));
    if (packetProbe.pid <= 0) {
      StartChild(packetProbe, FirstTimesProbe(path, std::to_string(info.streamIndex), "packet=pts_time", firstPackets),
                 PipeEnd::ChildWrites);
    }
    std::optional<TimedRate> timed;
    try {
      std::vector<double> packetTimes = FirstTimes(packetProbe, path);
      // Fewer packets than asked for end the stream, unless ffprobe found the file cut short.
      const bool streamEnded =
          packetTimes.size() < static_cast<size_t>(firstPackets) && LastErrorLine(packetProbe).empty();
      timed = RateOfFirstPackets(std::move(packetTimes), streamEnded, *storedRate, tick);
    } catch (const UsageError&) {
      // Packets that do not read leave the stored rate; the decoder says what is wrong with them.
    }
    if (timed && timed->steady) {
      const bool stored =
          timed->steady->numerator == storedRate->numerator && timed->steady->denominator == storedRate->denominator;
      if (!stored) {
        storedRate = averageRate = timed->steady;
        info.rateFromTimes = true;
      } else if (averageRate && std::fabs(1 / averageRate->PerSecond() - 1 / storedRate->PerSecond()) <= tick) {
        averageRate = storedRate;  // off by the rounding of the times alone
      }
    } else if (timed && std::fabs(timed->perSecond / storedRate->PerSecond() - 1) > 0.002) {
      // Read at the stored rate, each frame keeping its time, as when the two rates differ.
      averageRate.reset();
      info.variableRate = true;
      info.averageFramesPerSecond = timed->perSecond;
    }
  }
  if (const std::optional<Rate>& rate = storedRate ? storedRate : averageRate) {
    info.rateNumerator = rate->numerator;
    info.rateDenominator = rate->denominator;
  }
  // Frames whose rate varies (a phone's, say) average less than the stored
  // rate; a constant rate's average is the same but for rounding. Interlaced
  // frames stored as fields average half the stored rate, each frame two
  // fields: read at the stored rate, each would show twice. They are read at
  // the average rate where the first frames' times say they come at it (an
  // encoder that halves the rate it writes gives the same two rates for frames
  // that come at the stored one).
  if (storedRate && averageRate && std::fabs(averageRate->PerSecond() / storedRate->PerSecond() - 1) > 0.002) {
    const std::optional<double> spacing =
        IsInterlaced(picture->Value("field_order")) &&
                std::fabs(storedRate->PerSecond() / averageRate->PerSecond() - 2) < 0.004
            ? FirstFramesSpacing(path, info.streamIndex)
            : std::nullopt;
    if (spacing && *spacing * averageRate->PerSecond() > 0.75) {
      info.rateNumerator = averageRate->numerator;
      info.rateDenominator = averageRate->denominator;
    } else {
      info.variableRate = true;
      info.averageFramesPerSecond = averageRate->PerSecond();
    }
  }
  const double framesPerSecond = static_cast<double>(info.rateNumerator) / info.rateDenominator;
  const std::optional<double> pictureStart = SignedSeconds(picture->Value("start_time"));
  if (pictureStart && fileStart) info.pictureStartSeconds = std::max(0.0, *pictureStart - *fileStart);
  // The duration counts what plays (a stored count includes frames an edit list skips).
  std::optional<double> duration = Seconds(picture->Value("duration"));
  if (!duration) {
    duration = Seconds(picture->Value("TAG:DURATION"));
    if (!duration) duration = formatDuration;
    // ffmpeg's Matroska muxer stamps these with the stream's end, counted
    // from 0 rather than from its start.
    if (duration && pictureStart && fileEncoder.rfind("Lavf", 0) == 0) {
      duration = std::max(0.0, *duration - std::max(0.0, *pictureStart));
    }
  }
  const std::string storedCount = picture->Value("nb_frames");
  if (duration && *duration * framesPerSecond < std::numeric_limits<int32_t>::max()) {
    info.frameCount = std::llround(*duration * framesPerSecond);
  } else if (StartsWithDigit(storedCount)) {
    info.frameCount = ParseInteger(storedCount, path + ": frame count", 0, std::numeric_limits<int32_t>::max());
  }
  info.pixelFormat = picture->Value("pix_fmt");
  // ffmpeg's own VP8 and VP9 decoders leave out the alpha WebM stores beside
  // the picture; libvpx's give it.
  const std::string codec = picture->Value("codec_name");
  if (picture->Tag("alpha_mode") == "1" && (codec == "vp8" || codec == "vp9") && info.pixelFormat == "yuv420p") {
    info.decoder = codec == "vp9" ? "libvpx-vp9" : "libvpx";
    info.pixelFormat = "yuva420p";
  }
  const SampleLayout layout = LayoutOfPixelFormat(info.pixelFormat);
  const std::string bits = picture->Value("bits_per_raw_sample");
  info.deepSamples = (StartsWithDigit(bits) && std::atoi(bits.c_str()) > 8) || layout.bits > 8;
  info.hasAlpha = layout.alpha && info.pixelFormat != "pal8";
  info.colour = {KnownTag(picture->Value("color_space")), KnownTag(picture->Value("color_primaries")),
                 KnownTag(picture->Value("color_transfer")), KnownTag(picture->Value("color_range"))};
  if (info.colour.range.empty() && layout.fullRange) info.colour.range = "pc";
  info.timecode = picture->Tag("timecode");
  if (info.timecode.empty()) info.timecode = trackTimecode.empty() ? fileTimecode : trackTimecode;
  // The HDR probe runs beside the keyframe probe, and beside the caller's next steps when it awaits it.
  HdrProbe ownHdrProbe;
  HdrProbe& hdr = hdrProbe ? *hdrProbe : ownHdrProbe;
  if (MayCarryHdrMetadata(info.colour)) hdr.Start(path, info.streamIndex);
  if (sizeCheck) {
    sizeCheck->Start(path, info.streamIndex, storedWidth, storedHeight, framesPerSecond);
  } else {
    RequireOneFrameSize(CaptureOutput(KeyframeProbe(path, info.streamIndex)), path, storedWidth, storedHeight,
                        framesPerSecond);
  }
  if (checkEnd && formatName == "mpegts" && endCheck.pid <= 0)
    StartChild(endCheck, EndPacketsCheck(path), PipeEnd::ChildWrites);
  if (endCheck.pid > 0) info.damagedEnd = DamagedEndPacket(endCheck);
  if (!hdrProbe) info.hdr = hdr.Await();
  return info;
}

void HdrProbe::Start(const std::string& path, int streamIndex) {
  StartChild(probe_, HdrProbeArguments(path, streamIndex), PipeEnd::ChildWrites);
  path_ = path;
}

HdrProbe::~HdrProbe() { StopChild(probe_); }

HdrMetadata HdrProbe::Await() {
  if (probe_.pid <= 0) return {};
  try {
    return HdrMetadataOf(CaptureOutput(probe_));
  } catch (const UsageError& failure) {
    throw UsageError("cannot read \"" + path_ + "\": " + failure.what());
  }
}

void StartLikelyDecoder(VideoReader& reader, const std::string& path, unsigned threads) {
  try {
    RequireVideoFile(path);
    std::vector<std::string> arguments = DecoderArguments(path, likelyStreamIndex, likelyPipeFormat, threads);
    StartChild(reader.decoder, arguments, PipeEnd::ChildWrites);
    WidenPipe(reader.decoder.pipe);
    reader.decoderArguments = std::move(arguments);
  } catch (const UsageError&) {
    // OpenVideoReader starts the decoder again, or the probe says what is wrong.
  }
}

void OpenVideoReader(VideoReader& reader, const std::string& path, const VideoInfo& info, sim::PixelDepth depth,
                     unsigned threads) {
  reader.info = info;
  reader.depth = depth;
  reader.pipeFrames.threads = threads;
  if (depth == sim::PixelDepth::Eight && !info.hasAlpha) {
    reader.pipeFrames.planarYuv = PlanarYuvFormat(info.pixelFormat, info.colour.matrix, info.colour.range);
  }
  const std::string pipeFormat =
      reader.pipeFrames.planarYuv ? info.pixelFormat : RawPixelFormat(depth, PipeDirection::FromDecoder);
  std::vector<std::string> arguments = DecoderArguments(path, info.streamIndex, pipeFormat, threads, &info);
  // A decoder started before the probe on the same command is the one needed.
  if (reader.decoder.pid > 0 && reader.decoderArguments == arguments) return;
  StopChild(reader.decoder);
  StartChild(reader.decoder, arguments, PipeEnd::ChildWrites);
  WidenPipe(reader.decoder.pipe);
  reader.decoderArguments = std::move(arguments);
}

std::optional<sim::World> ReadVideoFrame(VideoReader& reader) {
  sim::World frame(reader.info.width, reader.info.height, reader.depth);
  const int pipe = reader.decoder.pipe;
  const bool complete =
      reader.pipeFrames.planarYuv                ? ReadYuvFrame(pipe, reader.pipeFrames, frame)
      : reader.depth == sim::PixelDepth::Eight   ? ReadPackedFrame<Pixel8>(pipe, reader.pipeFrames, frame)
      : reader.depth == sim::PixelDepth::Sixteen ? ReadPackedFrame<Pixel16>(pipe, reader.pipeFrames, frame)
                                                 : ReadPlanarFrame(pipe, reader.pipeFrames, frame);
  if (complete) {
    ++reader.nextFrame;
    return frame;
  }
  // A short read is the end of the stream when the decoder exits cleanly; what
  // it said on the way (a file cut short, a damaged frame) is kept for the user.
  FinishChild(reader.decoder);
  reader.decoderWarning = WithoutLogContext(LastErrorLine(reader.decoder));
  return std::nullopt;
}

const char* CodecNames() { return "h264, h265, prores, prores4444, ffv1, vp9, mpeg4, gif"; }

void CheckVideoSettings(const VideoSettings& settings, const std::string& output) {
  const std::optional<Container> container = ContainerOf(output);
  if (!settings.codec.empty()) {
    const CodecSpec* spec = FindCodec(settings.codec);
    if (!spec) throw UsageError("--codec: \"" + settings.codec + "\" is not one of " + CodecNames());
    if (!container) throw UsageError("--codec applies to a video output");
    if ((spec->containers & ContainerBit(*container)) == 0) {
      std::string fits;
      for (const Container candidate :
           {Container::Mp4, Container::Mov, Container::Mkv, Container::Webm, Container::Avi, Container::Gif}) {
        if (spec->containers & ContainerBit(candidate))
          fits += std::string(fits.empty() ? "" : ", ") + ContainerName(candidate);
      }
      throw UsageError("--codec " + std::string(spec->name) + ": " + ContainerName(*container) +
                       " cannot hold it; write " + fits);
    }
  }
  if (!settings.pixelFormat.empty()) {
    if (!container) throw UsageError("--pix-fmt applies to a video output");
    if (settings.pixelFormat.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos) {
      throw UsageError("--pix-fmt: \"" + settings.pixelFormat + "\" is not a pixel format name (ffmpeg -pix_fmts)");
    }
  }
  if (settings.crf) {
    if (!container) throw UsageError("--crf applies to a video output");
    const CodecSpec& spec = ChosenCodec(settings, *container);
    if (spec.defaultCrf == 0) throw UsageError("--crf: " + std::string(spec.name) + " takes no crf");
    if (*settings.crf < 0 || *settings.crf > spec.largestCrf) {
      throw UsageError("--crf: " + std::to_string(*settings.crf) + " is outside 0 to " +
                       std::to_string(spec.largestCrf) + " for " + std::string(spec.name));
    }
  }
}

// Cover art into MKV: the picture is copied out of the source into a
// temporary file beside the output (removed with the writer) and attached as
// Matroska's cover, "cover.jpg" or "cover.png". Left out, and said, when
// ffmpeg cannot copy it out.
void AttachCover(VideoWriter& writer, const std::string& source, const SideStream& stream, Attachments& attachments,
                 std::vector<std::string>& warnings) {
  const bool jpeg = stream.codec == "mjpeg";
  OutputFile& picture = *writer.attachedFiles.emplace_back(
      std::make_unique<OutputFile>(writer.output.finalPath + (jpeg ? ".cover.jpg" : ".cover.png")));
  try {
    CaptureOutput({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", FileArgument(source), "-map",
                   "0:" + std::to_string(stream.index), "-c", "copy", "-frames:v", "1", "-f", "image2", "-update", "1",
                   FileArgument(picture.temporaryPath)});
  } catch (const UsageError& failure) {
    writer.attachedFiles.pop_back();
    warnings.push_back(StreamName(stream) + " of \"" + source + "\" is left out: " + failure.what());
    return;
  }
  attachments.covers.push_back({picture.temporaryPath, jpeg});
}

// A clip's mastering display and light level as x264's and x265's options
// take them ("G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)" and "MaxCLL,MaxFALL"),
// joined by ':' after those named; empty when it has neither.
std::string HdrEncoderParameters(const HdrMetadata& hdr, const char* displayName, const char* lightName) {
  std::string parameters;
  if (hdr.masteringDisplay) {
    const MasteringDisplay& d = *hdr.masteringDisplay;
    char text[160];
    std::snprintf(text, sizeof text, "%s=G(%u,%u)B(%u,%u)R(%u,%u)WP(%u,%u)L(%u,%u)", displayName, d.green[0],
                  d.green[1], d.blue[0], d.blue[1], d.red[0], d.red[1], d.whitePoint[0], d.whitePoint[1],
                  d.maxLuminance, d.minLuminance);
    parameters = text;
  }
  if (hdr.lightLevel) {
    parameters += (parameters.empty() ? "" : ":") + std::string(lightName) + "=" +
                  std::to_string(hdr.lightLevel->maxContent) + "," + std::to_string(hdr.lightLevel->maxAverage);
  }
  return parameters;
}

// What of a clip's HDR metadata it holds, for a warning: "mastering display
// and content light level".
std::string HdrMetadataName(const HdrMetadata& hdr) {
  if (hdr.masteringDisplay && hdr.lightLevel) return "mastering display and content light level";
  return hdr.masteringDisplay ? "mastering display" : "content light level";
}

void OpenVideoWriter(VideoWriter& writer, const VideoFormat& format, sim::PixelDepth depth,
                     const VideoSettings& settings, const std::optional<VideoSource>& source,
                     std::vector<std::string>& warnings) {
  writer.depth = depth;
  writer.format = format;
  writer.pipeFrames.threads = settings.threads;
  const Container container = ContainerOf(writer.output.finalPath).value_or(Container::Mkv);
  const CodecSpec& codec = ChosenCodec(settings, container);
  const std::string rate = RateText(format.rateNumerator, format.rateDenominator);
  // A source's depth, chroma and colour tags carry over; pictures go out as BT.709.
  SampleLayout layout;
  ColourTags colour{"bt709", "bt709", "bt709", "tv"};
  if (source) {
    layout = LayoutOfPixelFormat(source->info.pixelFormat);
    colour = source->info.colour;
  } else {
    layout.bits = depth == sim::PixelDepth::Eight ? 8 : 10;
  }
  if (codec.codec == Codec::ProRes4444 || codec.codec == Codec::Ffv1) layout.alpha = layout.alpha || !source;
  const bool evenSize = format.width % 2 == 0 && format.height % 2 == 0;
  const std::string pixelFormat =
      settings.pixelFormat.empty() ? EncoderPixelFormat(codec.codec, layout, evenSize) : settings.pixelFormat;
  TagsForEncoder(colour, pixelFormat);
  writer.holdsAlpha = LayoutOfPixelFormat(pixelFormat).alpha;
  if (depth == sim::PixelDepth::Eight && codec.codec != Codec::Gif) {
    writer.pipeFrames.planarYuv = PlanarYuvFormat(pixelFormat, colour.matrix, colour.range);
  }
  const std::string threads = FfmpegThreads(settings.threads);
  std::vector<std::string> arguments = {
      "ffmpeg",
      "-v",
      "error",
      "-nostdin",
      "-y",
      "-filter_threads",
      threads,
      "-f",
      "rawvideo",
      "-pix_fmt",
      writer.pipeFrames.planarYuv ? pixelFormat : std::string(RawPixelFormat(depth, PipeDirection::ToEncoder)),
      "-s",
      std::to_string(format.width) + "x" + std::to_string(format.height),
      "-r",
      rate,
      "-i",
      "-"};
  // The source goes in as a second input for the streams beside the picture.
  std::vector<std::string> sideMaps;
  Attachments attachments;
  int outputIndex = 1;
  bool keepChapters = false;
  bool passPictureTimes = false;  // the picture starts after the file
  const std::string timecode =
      source ? OutputTimecode(source->info.timecode, source->path, source->firstFrame, container, format, warnings)
             : OutputTimecode(format.timecode, format.timecodeFile, 0, container, format, warnings);
  if (source) {
    for (const SideStream& stream : source->info.sideStreams) {
      if (stream.type == "audio" && !settings.keepSound) continue;
      // A timecode track goes as the timecode, written anew for the output's first frame.
      if (stream.type == "data" && stream.tag == "tmcd" && !source->info.timecode.empty()) continue;
      // A MOV or MP4 holds its chapters in a text track too, which goes as the chapters.
      if (stream.type == "data" && stream.tag == "text" && source->info.chapters > 0) continue;
      const StreamPlan plan = PlanSideStream(stream, container);
      if (!plan.codec) {
        warnings.push_back(StreamName(stream) + " of \"" + source->path + "\" is left out: " + plan.why);
        continue;
      }
      if (!plan.why.empty())
        warnings.push_back(StreamName(stream) + " of \"" + source->path + "\" is re-encoded with " + plan.codec + ": " +
                           plan.why);
      if (std::string_view(plan.codec) == "attach") {
        AttachCover(writer, source->path, stream, attachments, warnings);
        continue;
      }
      if (stream.type == "attachment") ++attachments.copied;
      const std::string output = std::to_string(outputIndex++);
      sideMaps.insert(sideMaps.end(), {"-map", "1:" + std::to_string(stream.index), "-c:" + output, plan.codec});
      if (stream.type == "attached picture")
        sideMaps.insert(sideMaps.end(), {"-disposition:" + output, "attached_pic"});
    }
    keepChapters = container != Container::Avi && container != Container::Gif;
    if (source->info.chapters > 0 && !keepChapters) {
      warnings.push_back("the chapters of \"" + source->path + "\" are left out: " + ContainerName(container) +
                         " holds none");
    }
    if (!sideMaps.empty() || keepChapters) {
      // The other streams keep their time against the picture. From the
      // first frame on, all of them go along and the picture starts as late
      // after the file's start as the source's does (a seek, even to 0,
      // would drop the sound before the first keyframe); from a later frame
      // on, or into AVI, whose picture starts with the file, they are cut at
      // that frame's time.
      const double pictureStart = source->info.pictureStartSeconds;
      auto seconds = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", value);
        return std::string(text);
      };
      // Into AVI, a start of less than a frame (a sound encoder's delay) is let be.
      const bool avi = container == Container::Avi;
      const bool cut =
          source->startSeconds > 0 || (avi && pictureStart * format.rateNumerator >= format.rateDenominator);
      if (cut) {
        arguments.insert(arguments.end(), {"-ss", seconds(pictureStart + source->startSeconds)});
        if (source->startSeconds <= 0 && !sideMaps.empty()) {
          char before[32];
          std::snprintf(before, sizeof before, "%.3f", pictureStart);
          warnings.push_back("the sound and other streams of \"" + source->path + "\" before its first frame (" +
                             before + " s) are left out: AVI starts its picture with the file");
        }
      } else if (pictureStart > 0 && !avi) {
        // The raw frames' own rate (the demuxer's -framerate, not ffmpeg's
        // -r, which counts from 0) so that they start there, and passed
        // through rather than the start filled with copies of the first.
        const auto rawRate = std::find(arguments.begin(), arguments.end(), "-r");
        *rawRate = "-framerate";
        arguments.insert(rawRate + 2, {"-itsoffset", seconds(pictureStart)});
        passPictureTimes = true;
      }
      if (source->durationSeconds) {
        arguments.insert(arguments.end(), {"-t", seconds((cut ? 0 : pictureStart) + *source->durationSeconds)});
      }
      arguments.insert(arguments.end(), {"-i", FileArgument(source->path)});
    }
  }
  arguments.insert(arguments.end(), {"-map", "0:v:0"});
  arguments.insert(arguments.end(), sideMaps.begin(), sideMaps.end());
  const std::vector<std::string> attached = attachments.Arguments();
  arguments.insert(arguments.end(), attached.begin(), attached.end());
  if (source && (!sideMaps.empty() || keepChapters)) {
    arguments.insert(arguments.end(), {"-map_metadata", "1", "-map_chapters", keepChapters ? "1" : "-1"});
    // The file's own timecode tag, copied with the rest, would stamp the
    // source's first frame on another.
    if (timecode.empty()) arguments.insert(arguments.end(), {"-metadata", "timecode="});
  }
  if (!timecode.empty()) arguments.insert(arguments.end(), {"-timecode", timecode});
  // The picture's options name its stream, v:0 (mapped first): a video
  // option without it would reach the cover art copied beside it too, and
  // encode or filter it.
  if (passPictureTimes) arguments.insert(arguments.end(), {"-fps_mode:v:0", "passthrough"});
  arguments.insert(arguments.end(), {"-c:v:0", codec.encoder, "-threads", threads});
  // HDR10's metadata goes where the encoder writes it: x264 and x265 take it
  // as options; ffmpeg hands no other encoder here a frame's.
  HdrMetadata hdrMetadata;
  if (source) {
    const HdrMetadata& hdr = source->info.hdr;
    if (!hdr.unreadable.empty()) {
      std::string named;
      for (const std::string& value : hdr.unreadable) named += (named.empty() ? "" : ", ") + value;
      warnings.push_back("the HDR metadata of \"" + source->path + "\" that does not read is left out: " + named);
    }
    if (hdr.masteringDisplay || hdr.lightLevel) {
      if (codec.codec == Codec::H264 || codec.codec == Codec::H265) {
        hdrMetadata = hdr;
      } else {
        warnings.push_back("the HDR metadata of \"" + source->path + "\" (" + HdrMetadataName(hdr) +
                           ") is left out: the " + std::string(codec.name) + " encoder here cannot write it");
      }
    }
  }

  switch (codec.codec) {
    case Codec::H264:
    case Codec::H265:
      arguments.insert(arguments.end(), {"-crf:v:0", std::to_string(settings.crf.value_or(codec.defaultCrf))});
      if (codec.codec == Codec::H265) {
        const std::string hdr = HdrEncoderParameters(hdrMetadata, "master-display", "max-cll");
        arguments.insert(arguments.end(), {"-x265-params:v:0", "log-level=error" + (hdr.empty() ? "" : ":" + hdr)});
      } else if (const std::string hdr = HdrEncoderParameters(hdrMetadata, "mastering-display", "cll"); !hdr.empty()) {
        arguments.insert(arguments.end(), {"-x264-params:v:0", hdr});
      }
      if (container == Container::Mp4 || container == Container::Mov) {
        // Players on Apple systems want the "hvc1" tag for H.265.
        if (codec.codec == Codec::H265) arguments.insert(arguments.end(), {"-tag:v:0", "hvc1"});
      }
      break;
    case Codec::Vp9:
      arguments.insert(arguments.end(),
                       {"-crf:v:0", std::to_string(settings.crf.value_or(codec.defaultCrf)), "-b:v:0", "0"});
      break;
    case Codec::ProRes:
      arguments.insert(arguments.end(), {"-profile:v:0", "3"});  // 422 HQ
      break;
    case Codec::ProRes4444:
      arguments.insert(arguments.end(), {"-profile:v:0", "4"});
      break;
    case Codec::Ffv1:
      arguments.insert(arguments.end(), {"-level:v:0", "3"});
      break;
    case Codec::Mpeg4:
      arguments.insert(arguments.end(), {"-q:v:0", "2"});
      break;
    case Codec::Gif:
      break;
  }
  if (codec.codec == Codec::Gif) {
    // One palette for the whole clip, made from every frame.
    arguments.insert(arguments.end(), {"-filter:v:0", "split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse"});
  } else {
    // RGB to YUV with the matrix the tags name (swscale's own default is
    // BT.601), unless the frames come as the output's planes already.
    std::string scale;
    const std::string matrix = ScaleMatrix(colour.matrix);
    if (!matrix.empty()) scale += "out_color_matrix=" + matrix;
    if (!colour.range.empty()) scale += std::string(scale.empty() ? "" : ":") + "out_range=" + colour.range;
    std::string filters = !scale.empty() && !writer.pipeFrames.planarYuv ? "scale=" + scale : "";
    // Non-square pixels are stored as the stream's sample aspect ratio, the
    // ratio nearest the pixel aspect with terms up to 65535 (8/9 stays 8/9).
    if (writer.format.pixelAspect != 1) {
      char aspect[64];
      std::snprintf(aspect, sizeof aspect, "setsar=r=%.17g:max=65535", writer.format.pixelAspect);
      filters += (filters.empty() ? "" : ",") + std::string(aspect);
    }
    if (!filters.empty()) arguments.insert(arguments.end(), {"-filter:v:0", filters});
    arguments.insert(arguments.end(), {"-pix_fmt:v:0", pixelFormat});
    if (!colour.matrix.empty()) arguments.insert(arguments.end(), {"-colorspace:v:0", colour.matrix});
    if (!colour.primaries.empty()) arguments.insert(arguments.end(), {"-color_primaries:v:0", colour.primaries});
    if (!colour.transfer.empty()) arguments.insert(arguments.end(), {"-color_trc:v:0", colour.transfer});
    if (!colour.range.empty()) arguments.insert(arguments.end(), {"-color_range:v:0", colour.range});
  }
  arguments.push_back(FileArgument(writer.output.temporaryPath));
  StartChild(writer.encoder, arguments, PipeEnd::ChildReads);
  WidenPipe(writer.encoder.pipe);
}

namespace {

// 8-bit frames that are not sent as YUV planes cross as the world's own bytes.
bool SendsWorldBytes(const VideoWriter& writer) {
  return !writer.pipeFrames.planarYuv && writer.depth == sim::PixelDepth::Eight;
}

// What the video's first frame decided holds for every later one.
void RequireFrameOfVideo(const VideoWriter& writer, const sim::World& frame, const VideoFrameInfo& about) {
  const std::string named = "frame " + std::to_string(about.number);
  if (about.otherChannels || about.pictures > 1) {
    throw UsageError(named + " holds " +
                     (about.pictures > 1 ? std::to_string(about.pictures) + " subimages"
                                         : std::string("channels other than colour and alpha")) +
                     ", which a video frame cannot hold; write an OpenEXR sequence instead");
  }
  if (frame.width() != writer.format.width || frame.height() != writer.format.height) {
    throw UsageError(named + " differs in size from the first frame (" + std::to_string(frame.width()) + "x" +
                     std::to_string(frame.height()) + ", not " + std::to_string(writer.format.width) + "x" +
                     std::to_string(writer.format.height) + ")");
  }
  if (frame.depth() != writer.depth) {
    throw UsageError(named + " differs in depth from the first frame (" +
                     std::to_string(static_cast<int>(frame.depth())) + " bits a channel, not " +
                     std::to_string(static_cast<int>(writer.depth)) + ")");
  }
}

// A frame in the pipe's layout, where that is not the world's own; with a
// scan, looked at for transparency on the way.
void ConvertForEncoder(VideoWriter& writer, const sim::World& frame, PackedVideoFrame& packed, TransparencyScan* scan) {
  if (writer.pipeFrames.planarYuv) {
    PackYuvFrame(writer.pipeFrames, frame, packed.bytes, scan);
  } else if (writer.depth == sim::PixelDepth::Sixteen) {
    PackDeepFrame(writer.pipeFrames, frame, packed.deepSamples, scan);
  } else {
    PackPlanarFrame(writer.pipeFrames, frame, packed.floatSamples, scan);
  }
}

// Converts a frame for the encoder where its pipe layout is not the world's
// own, and says, once a video, that a frame's transparency is lost where the
// encoder's pixel format holds no alpha. Frames whose pictures have no alpha
// channel are not looked at, nor any once it has been said.
void PrepareFrame(VideoWriter& writer, const sim::World& frame, const VideoFrameInfo& about, PackedVideoFrame& packed,
                  std::vector<std::string>& warnings) {
  std::optional<TransparencyScan> scan;
  if (about.hasAlpha && !writer.holdsAlpha && !writer.transparencySaid) scan.emplace(frame);
  if (!SendsWorldBytes(writer)) {
    ConvertForEncoder(writer, frame, packed, scan ? &*scan : nullptr);
  } else if (scan) {
    const auto lookOnly = [](int32_t, int32_t) {};
    ConvertRows(writer.pipeFrames, frame.height(), lookOnly, &*scan);
  }
  if (!scan || !scan->found) return;
  writer.transparencySaid = true;
  warnings.push_back("frame " + std::to_string(about.number) +
                     " is transparent in places, and the video written holds no alpha: it is written opaque "
                     "(--codec prores4444 or ffv1, or a .webm of vp9, keeps alpha)");
}

// Hands held bytes of a frame to the encoder by send(pipe), false when it
// could not write them all.
template <class Send>
void SendToEncoder(VideoWriter& writer, size_t held, const Send& send) {
  if (held != PackedVideoFrameBytes(writer))
    throw std::invalid_argument("a packed frame of another size than the video's");
  const bool written = send(writer.encoder.pipe);
  // The encoder stopped reading: its own message says why.
  if (!written) FinishChild(writer.encoder);
  if (!written) throw UsageError("ffmpeg stopped taking frames");
  ++writer.framesWritten;
}

size_t WorldBytes(const sim::World& world) { return PackedRowBytes(world) * static_cast<size_t>(world.height()); }

}  // namespace

void PackVideoFrame(VideoWriter& writer, sim::World&& frame, const VideoFrameInfo& about, PackedVideoFrame& packed,
                    std::vector<std::string>& warnings) {
  RequireFrameOfVideo(writer, frame, about);
  PrepareFrame(writer, frame, about, packed, warnings);
  if (SendsWorldBytes(writer)) packed.world = std::move(frame);
}

size_t PackedVideoFrameBytes(const VideoWriter& writer) {
  const int32_t width = writer.format.width;
  const int32_t height = writer.format.height;
  if (writer.pipeFrames.planarYuv) return YuvFrameBytes(*writer.pipeFrames.planarYuv, width, height);
  return static_cast<size_t>(width) * static_cast<size_t>(height) *
         static_cast<size_t>(sim::BytesPerPixel(writer.depth));
}

void WritePackedVideoFrame(VideoWriter& writer, const PackedVideoFrame& packed) {
  if (SendsWorldBytes(writer)) {
    const size_t held = packed.world ? WorldBytes(*packed.world) : 0;
    return SendToEncoder(writer, held, [&](int pipe) { return WriteWorldBytes(pipe, *packed.world); });
  }
  if (writer.depth == sim::PixelDepth::Eight) {
    return SendToEncoder(writer, packed.bytes.size(), [&](int pipe) { return WriteSamples(pipe, packed.bytes); });
  }
  if (writer.depth == sim::PixelDepth::Sixteen) {
    return SendToEncoder(writer, packed.deepSamples.size() * sizeof(uint16_t),
                         [&](int pipe) { return WriteSamples(pipe, packed.deepSamples); });
  }
  SendToEncoder(writer, packed.floatSamples.size() * sizeof(float),
                [&](int pipe) { return WriteSamples(pipe, packed.floatSamples); });
}

void WriteVideoFrame(VideoWriter& writer, const sim::World& frame, const VideoFrameInfo& about,
                     std::vector<std::string>& warnings) {
  RequireFrameOfVideo(writer, frame, about);
  PrepareFrame(writer, frame, about, writer.packed, warnings);
  if (SendsWorldBytes(writer)) {
    return SendToEncoder(writer, WorldBytes(frame), [&](int pipe) { return WriteWorldBytes(pipe, frame); });
  }
  WritePackedVideoFrame(writer, writer.packed);
}

void FinishVideo(VideoWriter& writer) {
  FinishChild(writer.encoder);
  // ffmpeg exits with 0 when the file's end found no room (Matroska's, on a
  // full disk); -xerror would catch it, but would also end the whole job on
  // one damaged packet of a sound it re-encodes.
  if (const std::string cutShort = ErrorLineHolding(writer.encoder, "Error writing trailer"); !cutShort.empty()) {
    throw UsageError("ffmpeg failed: " + cutShort);
  }
  CommitOutput(writer.output);
}

}  // namespace velko::frontend
