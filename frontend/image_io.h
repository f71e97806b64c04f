// Still images in and out, straight into the host stand-in's world layout
// (alpha, red, green, blue; straight colour). The common PNGs are read and
// written here; every other file goes through the picture library
// (picture_library.h), which holds OpenImageIO and is loaded on first need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/output_file.h"
#include "frontend/text_parse.h"
#include "sim/engine/world.h"

namespace velko::frontend {

// Largest picture the tool renders: 16384 pixels a side and 2^28 pixels in all
// (a 16384 x 16384 float frame is 4 GiB per world). Sizes are checked from the
// header before any pixel memory is taken.
inline constexpr int64_t MaxImageSide = 16384;
inline constexpr int64_t MaxImagePixels = int64_t{1} << 28;
// Throws UsageError naming the picture when width x height is beyond the limit.
void RequireRenderableSize(int64_t width, int64_t height, const std::string& what);

// Where a picture's pixels lie: its data window (the pixels held) inside its
// display window (the frame it belongs to). Both are the picture itself in
// most files.
struct PictureWindows {
  int x = 0, y = 0;                   // the data window's top left
  int fullX = 0, fullY = 0;           // the display window's top left
  int fullWidth = 0, fullHeight = 0;  // 0: the data window's size
};

// The sample types of a file's channels.
enum class SampleType : uint8_t { UInt8, Int8, UInt16, Int16, UInt32, Int32, UInt64, Int64, Half, Float, Double };

// One item of what a file says beside its pixels (timecode, colour space, ICC
// profile, ...), as its reader gave it, to be written back unchanged: numbers
// (single, vectors, matrices, arrays) as their bytes, or text.
struct ImageAttribute {
  std::string name;
  bool text = false;  // strings: texts holds them, numbers is empty
  SampleType numberType = SampleType::Float;
  uint8_t aggregate = 1;      // values per element: 1, 2, 3, 4 (vectors), 9 or 16 (matrices)
  uint8_t semantics = 0;      // what a vector means (colour, point, timecode, rational, ...), the reader's code
  int32_t arrayLength = 0;    // 0: not an array, -1: of unstated length
  int32_t count = 1;          // elements of that type
  uint8_t interpolation = 0;  // the reader's code; constant for every file's attribute
  std::vector<std::byte> numbers;
  std::vector<std::string> texts;
  bool operator==(const ImageAttribute&) const = default;
};
using ImageAttributes = std::vector<ImageAttribute>;

// One text, as a reader gives a string attribute.
ImageAttribute TextAttribute(std::string name, std::string text);
// oiio:ColorSpace "sRGB": what OpenImageIO reads from a PNG that names no other.
ImageAttribute SrgbAttribute();
// Whether an attribute of that name describes the file's own encoding of its
// pixels (written anew for the output), not what the file says beside them.
bool DescribesEncoding(const std::string& name);
// Names OpenImageIO's PNG writer takes for more than a text: the time of the
// tIME chunk, the resolution of the pHYs chunk, and its own settings. (A text
// named ICCProfile is carried as any other: the writer of each format decides
// whether it can hold it, as for one before the pixels.)
bool PngWriterTakesForMoreThanText(const std::string& name);

// The four samples of a world's pixel, in its order.
enum class PixelSlot : uint8_t { Alpha, Red, Green, Blue };

// Where one channel of a file is held while it is rendered: world 0 is the
// picture's own (colour and alpha), 1 and on its extra worlds.
struct ChannelPlace {
  size_t world = 0;
  PixelSlot slot = PixelSlot::Red;
};

// How the pixels sit in a file: grey or colour, with or without alpha, the
// file's own sample type, and what else the file says, written back with them.
struct ImageLayout {
  int colourChannels = 3;  // 1 for grey; 0 for a file without colour (depth alone)
  bool hasAlpha = true;
  SampleType fileType = SampleType::UInt8;
  std::vector<std::string> channelNames;  // the file's, in written order; empty: R,G,B(,A) or Y(,A)
  std::vector<SampleType> channelTypes;   // per channel, in written order; empty: fileType for all
  // For a file with channels beyond colour (or grey) and alpha, or without
  // some of red, green and blue: where each of its channels is held, in the
  // file's order (the order of channelNames). Empty: the plain layout above.
  std::vector<ChannelPlace> places;
  size_t extraWorlds = 0;      // worlds beside the picture's own that hold its channels
  bool namedChannels = false;  // the names are the file's own (OpenEXR), not a format's defaults
  PictureWindows windows;
  double pixelAspect = 1;      // width over height of a pixel
  ImageAttributes attributes;  // timecode, colour space, ICC profile, ...
  // The rendering intent a PNG's sRGB chunk gives (0 perceptual, 1 relative
  // colorimetric, 2 saturation, 3 absolute colorimetric), for a PNG output to
  // give again; nullopt: none.
  std::optional<unsigned char> srgbIntent;
  // How the output is compressed, as CompressionForOutput gives it; empty:
  // the input's method where the format has it, else the format's default
  // (PNG: zlib level DefaultPngLevel).
  std::string compression;
};

// A layout that says nothing beyond channels and sample type.
inline ImageLayout PlainLayout(int colourChannels, bool hasAlpha, SampleType fileType) {
  ImageLayout layout;
  layout.colourChannels = colourChannels;
  layout.hasAlpha = hasAlpha;
  layout.fileType = fileType;
  return layout;
}

struct LoadedImage {
  sim::World world;
  // The channels beyond colour and alpha, up to three a world in its red,
  // green and blue, each world's alpha the picture's own (opaque when it has
  // none), so that the host's samplers weigh them as they weigh the colour.
  std::vector<sim::World> extraWorlds;
  ImageLayout layout;
  std::vector<std::string> warnings;  // for the front end to show, of every subimage
  // The file's later subimages (pages, parts), each a picture of its own.
  std::vector<LoadedImage> subimages;
};

// The render depth a file's sample type calls for: 8-bit for 8-bit samples,
// 16-bit for 16-bit integers, float for everything wider or fractional.
sim::PixelDepth DepthForSampleType(SampleType type);
SampleType SampleTypeOfDepth(sim::PixelDepth depth);

// Reads the picture of a file. Grey becomes equal red, green and blue; a
// picture without alpha becomes opaque. Channels beyond colour and alpha go
// into extra worlds of the same depth (a file without colour or alpha holds
// its first three in the picture's own world). depth overrides the file's own
// depth. A file of several subimages (pages, parts) has the later ones in
// subimages, each with its own channels and windows. Throws UsageError for a
// missing, empty, truncated, unknown or oversized file (its worlds counted
// together), for one whose decoder reports damage (unless allowDamaged: then
// a warning), and for MIP levels, which cannot be written back.
LoadedImage ReadImage(const std::string& path, std::optional<sim::PixelDepth> depth, bool allowDamaged = false);

struct ImageHeader {
  Size2 size;
  sim::PixelDepth depth = sim::PixelDepth::Eight;  // the render depth its samples call for
  PictureWindows windows;
  double pixelAspect = 1;
  int64_t worldPixels = 0;  // of every world its channels and subimages fill, for the memory they take
  std::string timecode;     // the picture's SMPTE timecode, as MoveTimecode takes it; empty: none
};

// Opens the file's headers only (the size and depth are its first
// subimage's): throws as ReadImage would for a missing, empty, unknown,
// oversized or unwritable picture.
ImageHeader RequireReadableImage(const std::string& path);

// The render depth --depth names: 8, 16 or 32 (float); UsageError for any other.
sim::PixelDepth ParseRenderDepth(std::string_view text);

// What the first picture of a still or a sequence decides for every frame of
// a run: the size, the render depth, the windows, the pixel aspect, the timecode.
struct FirstPicture {
  // The input's very file when one has that name (a still, "take#2.png" too),
  // else the sequence's file of the first frame.
  std::string file;
  ImageHeader header;
  sim::PixelDepth depth = sim::PixelDepth::Eight;  // of the render: the one asked for, else the picture's own
};
// Throws UsageError as RequireReadableImage does.
FirstPicture ReadFirstPicture(const std::string& input, int64_t firstFrame, std::optional<sim::PixelDepth> depth);

// Throws UsageError when no writer is known for the name's extension, or when
// the writer's bytes cannot all be checked.
void RequireImageWriter(const std::string& path);

// Encodes world (and the layout's extra worlds) in the given layout into file
// (the format is chosen by the file's requested name), every byte checked:
// grey from the green channel (a grey input stays grey through the render),
// alpha only when the layout has it and the format stores it, with the
// layout's channel names and types, windows, pixel aspect and attributes. A
// sample type the format cannot hold is written as the nearest deeper one it
// can, with a warning; when it has none, UsageError. Channels placed in the
// layout need a format of any number of channels (else UsageError saying
// which would be lost); a format without channel names gets a warning. The
// caller commits the file. Returns the warnings for the front end to show.
std::vector<std::string> WriteImage(const sim::World& world, const ImageLayout& layout, OutputFile& file,
                                    std::span<const sim::World> extraWorlds = {});

// One picture of a file to write: its own world, layout and extra worlds.
struct PictureView {
  const sim::World* world = nullptr;
  const ImageLayout* layout = nullptr;
  std::span<const sim::World> extraWorlds;
};
// WriteImage for a file of several subimages (pages, parts), in this order;
// a format that holds one picture is refused (UsageError).
std::vector<std::string> WriteImages(std::span<const PictureView> pictures, OutputFile& file);

// A PNG's zlib level unless --compression says otherwise: deflate's fastest
// (by ISA-L's igzip), which takes 0.2 to 0.85 of level 6's time for -1 to 24 %
// more bytes (7 % on the swirled test pattern, see the README).
inline constexpr int DefaultPngLevel = 1;

// A --compression value for the writer of path's format: a PNG's zlib level
// ("0" none to "9" smallest, or "zip:N"), or an OpenEXR or TIFF method with
// an optional level ("zip:9", "piz", "dwaa:45"; a bare level is zip's).
// Returns it as the writer takes it; throws UsageError saying what the
// format takes.
std::string CompressionForOutput(const std::string& path, const std::string& text);

// Threads the picture library and OpenEXR may use for one picture (0: one per core):
// an OpenEXR file's blocks are compressed and decompressed on all of them.
// Call before any picture is read or written.
void SetCodecThreads(unsigned threads);

// world scaled down by factor (the host's downsampled preview of it): each
// pixel the alpha-weighted mean of a factor x factor block, so that pixel
// centres x map to (x + 0.5) / factor - 0.5; the size rounds up.
sim::World DownsampledWorld(const sim::World& world, int32_t factor);

// left and right next to each other, same height required.
sim::World SideBySide(const sim::World& left, const sim::World& right);

}  // namespace velko::frontend
