#include "frontend/image_io.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "frontend/frame_pattern.h"
#include "frontend/host_frames.h"
#include "frontend/output_file.h"
#include "frontend/picture_library.h"
#include "frontend/png_bands.h"
#include "frontend/png_read.h"
#include "frontend/text_parse.h"
#include "sim/engine/small_footprint.h"
#include "sim/engine/thread_pool.h"

namespace velko::frontend {
namespace {

// Threads a picture's codecs may use, as SetCodecThreads set them (0: not set, all cores).
std::atomic<unsigned> codecThreads = 0;

unsigned CodecThreads() { return sim::ThreadPool::ThreadCountFor(codecThreads); }

// The library's calls once it is loaded, for what it is loaded for.
const PictureCalls& Library(const std::string& purpose) {
  const PictureCalls& calls = PictureLibrary(purpose);
  static std::once_flag threadsSet;
  std::call_once(threadsSet, [&] { calls.setCodecThreads(codecThreads); });
  return calls;
}

void ForwardCodecThreads(unsigned count) {
  if (PictureLibraryLoaded()) Library({}).setCodecThreads(count);
}

bool IsPngName(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".png";
}

// The format of the writer a name chooses; with checked, only one whose
// every byte goes through the tool's checked writes.
std::string WriterFormat(const std::string& path, bool checked) {
  // PNG's writer is the tool's own (or, for what that does not take,
  // OpenImageIO's through the checked writes).
  if (IsPngName(path)) return "png";
  std::string format, error;
  const int32_t code = Library("cannot write \"" + path + "\"").writerFormat(path, checked, format, error);
  if (code != PictureCallDone) ThrowPictureCallError(code, error);
  return format;
}

// A plain PNG (bytes, the whole file) decoded here: nothing in it the library
// would read as more than its pixels, its offset and the colour space sRGB,
// and pixels of the render depth.
std::optional<LoadedImage> ReadPngHere(const std::string& path, const PlainPng& png,
                                       std::span<const unsigned char> bytes, bool allowDamaged) {
  const PngRows& rows = png.rows;
  const sim::PixelDepth fileDepth = rows.sixteen ? sim::PixelDepth::Sixteen : sim::PixelDepth::Eight;
  LoadedImage image{sim::World(rows.width, rows.height, fileDepth), {}, {}, {}, {}};
  const PngDecoded decoded = DecodePngPixels(bytes, rows, image.world, allowDamaged);
  if (decoded.outcome == PngOutcome::NotTaken) return std::nullopt;
  if (decoded.outcome == PngOutcome::Damaged) RefuseOrWarnOfDamage(path, decoded.damage, allowDamaged, image.warnings);
  ImageLayout& layout = image.layout;
  layout.colourChannels = rows.channels <= 2 ? 1 : 3;
  layout.hasAlpha = rows.channels == 2 || rows.channels == 4;
  layout.fileType = rows.sixteen ? SampleType::UInt16 : SampleType::UInt8;
  layout.channelNames =
      layout.colourChannels == 1 ? std::vector<std::string>{"Y"} : std::vector<std::string>{"R", "G", "B"};
  if (layout.hasAlpha) layout.channelNames.push_back("A");
  layout.windows = PictureWindows{png.x, png.y, 0, 0, rows.width, rows.height};
  layout.attributes = {SrgbAttribute()};
  layout.srgbIntent = png.srgbIntent;
  return image;
}

// The name OpenImageIO's PNG reader gives a text's keyword (and its writer
// turns back into it).
std::string LibraryTextName(const std::string& keyword) {
  if (keyword == "Description") return "ImageDescription";
  if (keyword == "Author") return "Artist";
  if (keyword == "Title") return "DocumentName";
  return keyword;
}

// The text a PNG holds after its pixel data, which the library's reader does
// not read, added to the picture's attributes as the library gives the text
// before it, so that an output PNG (or any format that keeps attributes) holds
// it again. A name the picture has already keeps its first text; whatever is
// not carried is said, and so is a text before the pixels that a later one of
// the same name there takes the place of in the library's reading. bytes are
// the file's when it has been read whole.
void CarryTextAfterPixels(const std::string& path, std::span<const unsigned char> bytes, LoadedImage& image) {
  PngTexts texts = PngWhatTheLibraryMisses(path, bytes, image.warnings);
  const std::string named = "\"" + path + "\": ";
  for (auto text = texts.before.begin(); text != texts.before.end(); ++text) {
    const std::string name = LibraryTextName(text->keyword);
    const auto last = std::find_if(texts.before.rbegin(), texts.before.rend(),
                                   [&](const PngText& other) { return LibraryTextName(other.keyword) == name; });
    if (last->text != text->text) {
      image.warnings.push_back(named + text->chunk + " is not carried into the output: a later text of the keyword \"" +
                               last->keyword + "\" before the pixel data takes its place");
    }
  }
  std::vector<std::string> carried;  // the names given here
  for (PngText& text : texts.after) {
    const std::string name = LibraryTextName(text.keyword);
    const std::string notCarried = named + text.chunk + " after the pixel data is not carried into the output: ";
    ImageAttributes& attributes = image.layout.attributes;
    const auto same = std::find_if(attributes.begin(), attributes.end(),
                                   [&](const ImageAttribute& attribute) { return attribute.name == name; });
    if (same != attributes.end()) {
      if (!same->text || same->texts != std::vector<std::string>{text.text}) {
        const bool after = std::find(carried.begin(), carried.end(), name) != carried.end();
        image.warnings.push_back(notCarried + "the file says \"" + name + "\" " +
                                 (after ? "in an earlier text after" : "before") + " its pixels too, and that is kept");
      }
    } else if (PngWriterTakesForMoreThanText(name)) {
      image.warnings.push_back(notCarried + "the PNG writer takes \"" + name + "\" for more than a text");
    } else {
      carried.push_back(name);
      attributes.push_back(TextAttribute(name, std::move(text.text)));
    }
  }
}

}  // namespace

ImageHeader RequireReadableImage(const std::string& path) {
  RequireReadableFile(path);
  if (IsPngName(path)) {
    if (const std::optional<PlainPng> png = PlainPngHeader(path)) {
      const PngRows& rows = png->rows;
      return {{rows.width, rows.height},
              rows.sixteen ? sim::PixelDepth::Sixteen : sim::PixelDepth::Eight,
              PictureWindows{png->x, png->y, 0, 0, rows.width, rows.height},
              1,
              int64_t{rows.width} * rows.height,
              {}};  // a PNG holds no timecode
    }
  }
  ImageHeader header;
  std::string error;
  const int32_t code = Library("cannot read \"" + path + "\"").readHeader(path, header, error);
  if (code != PictureCallDone) ThrowPictureCallError(code, error);
  return header;
}

sim::PixelDepth ParseRenderDepth(std::string_view text) {
  const std::optional<sim::PixelDepth> depth = sim::DepthOfBits(ParseInteger(text, "--depth", 8, 32));
  if (!depth) throw UsageError("--depth: \"" + std::string(text) + "\" is not 8, 16 or 32");
  return *depth;
}

FirstPicture ReadFirstPicture(const std::string& input, int64_t firstFrame, std::optional<sim::PixelDepth> depth) {
  FirstPicture first{input, {}, {}};
  if (const std::optional<FramePattern> pattern = InputFramePattern(input, false)) {
    first.file = FrameFileName(*pattern, firstFrame);
  }
  first.header = RequireReadableImage(first.file);
  first.depth = depth.value_or(first.header.depth);
  return first;
}

LoadedImage ReadImage(const std::string& path, std::optional<sim::PixelDepth> depth, bool allowDamaged) {
  RequireReadableFile(path);
  // A PNG the front end decodes is read once, whole: a plain one is decoded
  // here, and any other's pixels and text after them are taken from the same
  // bytes while the library reads its header.
  std::vector<unsigned char> bytes;
  if (IsPngName(path)) {
    if (const std::optional<PlainPng> png = ReadPng(path, depth, bytes)) {
      if (std::optional<LoadedImage> image = ReadPngHere(path, *png, bytes, allowDamaged)) return std::move(*image);
    }
  }
  std::optional<LoadedImage> image;
  std::string error;
  const int32_t code =
      Library("cannot read \"" + path + "\"").readImage(path, bytes, depth, allowDamaged, image, error);
  if (code != PictureCallDone) ThrowPictureCallError(code, error);
  CarryTextAfterPixels(path, bytes, *image);
  return std::move(*image);
}

void RequireImageWriter(const std::string& path) { (void)WriterFormat(path, true); }

std::vector<std::string> WriteImages(std::span<const PictureView> pictures, OutputFile& file) {
  if (pictures.size() == 1 && IsPngName(file.requestedPath)) {
    // The common PNG is written here whole: the library's frame for it is known.
    const PictureView& picture = pictures[0];
    const sim::World& world = *picture.world;
    const ImageLayout& layout = *picture.layout;
    const bool sixteen = world.depth() == sim::PixelDepth::Sixteen;
    const std::vector<std::string> names =
        layout.colourChannels == 1 ? std::vector<std::string>{"Y", "A"} : std::vector<std::string>{"R", "G", "B", "A"};
    const size_t channels = static_cast<size_t>(layout.colourChannels) + (layout.hasAlpha ? 1 : 0);
    const bool plainNames = layout.channelNames.empty() ||
                            (layout.channelNames.size() == channels &&
                             std::equal(layout.channelNames.begin(),
                                        layout.channelNames.end() - (layout.hasAlpha ? 1 : 0), names.begin()) &&
                             (!layout.hasAlpha || layout.channelNames.back() == "A"));
    const bool oneType = std::all_of(layout.channelTypes.begin(), layout.channelTypes.end(),
                                     [&](SampleType type) { return type == layout.fileType; });
    PngFrame frame;
    if (picture.extraWorlds.empty() && layout.extraWorlds == 0 && plainNames && oneType &&
        layout.fileType == SampleTypeOfDepth(world.depth()) && world.depth() != sim::PixelDepth::Float &&
        !HasOwnWindows(layout.windows, world.width(), world.height()) && OwnPngFrame(layout, sixteen, frame) &&
        WritePngInBands(world, frame, layout.colourChannels, layout.hasAlpha, PngLevel(layout), CodecThreads(), file)) {
      if (file.firstError != 0) ThrowWriteFailure(file, {});
      return {};
    }
  }
  std::vector<std::string> warnings;
  std::string error;
  const int32_t code =
      Library("cannot write \"" + file.requestedPath + "\"").writeImages(pictures, file, warnings, error);
  if (code != PictureCallDone) ThrowPictureCallError(code, error);
  return warnings;
}

std::vector<std::string> WriteImage(const sim::World& world, const ImageLayout& layout, OutputFile& file,
                                    std::span<const sim::World> extraWorlds) {
  const PictureView picture{&world, &layout, extraWorlds};
  return WriteImages(std::span(&picture, 1), file);
}

namespace {

// The methods each format's writer takes for --compression, and those of them that take a level.
struct CompressionMethods {
  std::string_view format;
  std::vector<std::string_view> methods;
  std::vector<std::string_view> leveled;
};

const std::vector<CompressionMethods>& CompressionTable() {
  static const std::vector<CompressionMethods> table = {
      {"png", {"zip"}, {"zip"}},
      {"openexr",
       {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"},
       {"zips", "zip", "dwaa", "dwab"}},
      {"tiff", {"none", "lzw", "zip", "packbits"}, {"zip"}},
  };
  return table;
}

std::string Joined(const std::vector<std::string_view>& words) {
  std::string joined;
  for (const std::string_view word : words) joined += (joined.empty() ? "" : ", ") + std::string(word);
  return joined;
}

}  // namespace

std::string CompressionForOutput(const std::string& path, const std::string& text) {
  const std::string format = WriterFormat(path, false);
  const auto& table = CompressionTable();
  const auto methods =
      std::find_if(table.begin(), table.end(), [&](const CompressionMethods& entry) { return entry.format == format; });
  if (methods == table.end()) {
    throw UsageError("--compression applies to PNG, OpenEXR and TIFF outputs; " + format + " has none to set");
  }
  const size_t colon = text.find(':');
  std::string method = text.substr(0, colon);
  std::string level = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool bareLevel = colon == std::string::npos && !method.empty() &&
                         std::all_of(method.begin(), method.end(), [](char c) { return std::isdigit(c) != 0; });
  if (bareLevel) {
    level = method;
    method = "zip";
  }
  if (std::find(methods->methods.begin(), methods->methods.end(), method) == methods->methods.end()) {
    if (format == "png") throw UsageError("--compression: a PNG takes a zlib level, 0 (none) to 9 (smallest)");
    throw UsageError("--compression: \"" + text + "\" is not a method of " + format + " (" + Joined(methods->methods) +
                     ", or a zip level 1 to 9)");
  }
  const bool leveled = std::find(methods->leveled.begin(), methods->leveled.end(), method) != methods->leveled.end();
  if (colon != std::string::npos && !leveled) throw UsageError("--compression: " + method + " takes no level");
  if (format == "png") {
    return std::to_string(level.empty() ? 6 : ParseInteger(level, "--compression", 0, 9));
  }
  if (level.empty()) return method;
  const bool zip = method == "zip" || method == "zips";
  // OpenEXR's zip levels are 1 to 9; the DWA quality, 1 to 1000 (45 by default).
  return method + ":" + std::to_string(ParseInteger(level, "--compression", 1, zip ? 9 : 1000));
}

namespace {

// Each pixel of the small world the mean of its factor x factor block of the
// big one (fewer at its right and bottom edges), on premultiplied colour, so
// that no colour comes from under transparent pixels.
template <class Pixel>
void BoxScale(const sim::World& big, int32_t factor, sim::World& small) {
  using Sample = decltype(Pixel::alpha);
  const double white = static_cast<double>(WhiteSample<Sample>());
  auto sample = [&](double value) { return sim::ToChannel<Sample>(value, white); };
  for (int32_t y = 0; y < small.height(); ++y) {
    for (int32_t x = 0; x < small.width(); ++x) {
      double alpha = 0, red = 0, green = 0, blue = 0, count = 0;
      for (int32_t by = y * factor; by < std::min(big.height(), (y + 1) * factor); ++by) {
        const Pixel* row = big.row<Pixel>(by);
        for (int32_t bx = x * factor; bx < std::min(big.width(), (x + 1) * factor); ++bx) {
          const double a = static_cast<double>(row[bx].alpha);
          alpha += a;
          red += a * static_cast<double>(row[bx].red);
          green += a * static_cast<double>(row[bx].green);
          blue += a * static_cast<double>(row[bx].blue);
          count += 1;
        }
      }
      const double perAlpha = alpha != 0 ? 1.0 / alpha : 0.0;
      small.row<Pixel>(y)[x] =
          Pixel{sample(alpha / count), sample(red * perAlpha), sample(green * perAlpha), sample(blue * perAlpha)};
    }
  }
}

}  // namespace

void SetCodecThreads(unsigned threads) {
  const unsigned count = sim::ThreadPool::ThreadCountFor(threads);
  codecThreads = count;
  ForwardCodecThreads(count);
}

sim::World DownsampledWorld(const sim::World& world, int32_t factor) {
  sim::World scaled(Downsampled(world.width(), factor), Downsampled(world.height(), factor), world.depth());
  sim::WithPixelType(world.depth(), [&](auto pixel) { BoxScale<decltype(pixel)>(world, factor, scaled); });
  return scaled;
}

sim::World SideBySide(const sim::World& left, const sim::World& right) {
  sim::World both(left.width() + right.width(), std::max(left.height(), right.height()), left.depth());
  const auto leftBytes = static_cast<size_t>(left.width() * sim::BytesPerPixel(left.depth()));
  const auto rightBytes = static_cast<size_t>(right.width() * sim::BytesPerPixel(right.depth()));
  for (int32_t y = 0; y < both.height(); ++y) {
    std::byte* row = both.data() + y * both.rowBytes();
    if (y < left.height()) std::memcpy(row, left.data() + y * left.rowBytes(), leftBytes);
    if (y < right.height()) std::memcpy(row + leftBytes, right.data() + y * right.rowBytes(), rightBytes);
  }
  return both;
}

}  // namespace velko::frontend
