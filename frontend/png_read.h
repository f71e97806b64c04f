// PNG pixels decoded here, straight into a world, for the kinds most files
// are: grey, grey and alpha, RGB or RGBA of 8- or 16-bit samples, not
// interlaced, without a transparent colour. The deflated rows are inflated in
// one call (libdeflate, several times faster than zlib's inflate), unfiltered
// and laid out as the world holds them, the same pixels as OpenImageIO's
// reader gives. Everything else (and anything unusual in the file) is left
// to OpenImageIO. A plain PNG (PlainPngHeader) is read here whole, header and
// all; for any other, OpenImageIO reads the header and the metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/engine/world.h"

namespace velko::frontend {

// What the picture's header says the rows hold.
struct PngRows {
  int32_t width = 0, height = 0;
  int channels = 0;      // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  bool sixteen = false;  // 16-bit samples, else 8-bit
};

enum class PngOutcome {
  Read,      // every pixel of the world is the file's
  NotTaken,  // a kind or a file left to OpenImageIO; the world may hold anything
  Damaged,   // the pixel data is cut short or corrupt (damage says how)
};

struct PngDecoded {
  PngOutcome outcome = PngOutcome::NotTaken;
  std::string damage;
};

// Decodes a whole PNG file's bytes into world, which must be of the rows'
// size and of their depth (8- or 16-bit) and start transparent. The file's
// header must say what rows says, else NotTaken. Only the chunks up to the
// last of the pixel data are looked at; their CRCs are checked. With salvage,
// a damaged file still has the rows that could be read put in the world (the
// rest left as they were), else the world holds anything.
PngDecoded DecodePngPixels(std::span<const unsigned char> file, const PngRows& rows, sim::World& world,
                           bool salvage = false);

// DecodePngPixels on the regular file at path (NotTaken for anything else, or
// a file that cannot be read: OpenImageIO then says why), read whole only when
// no chunk before its pixel data makes the decoder decline it.
PngDecoded ReadPngPixels(const std::string& path, const PngRows& rows, sim::World& world, bool salvage = false);

// A PNG whose every chunk is one OpenImageIO reads as nothing but the rows,
// the offset of the pixels and the colour space sRGB, so that the front end
// reads it whole without the library: a header of 8- or 16-bit grey, grey and
// alpha, RGB or RGBA, not interlaced, at most MaxImageSide a side; before the
// pixel data only an offset in pixels (oFFs), the sRGB chunk, and beside it
// the gamma, chromaticities and text that OpenImageIO's writer puts with it;
// after the pixel data, the end. Every chunk but the pixel data has its CRC
// checked.
struct PlainPng {
  PngRows rows;
  int32_t x = 0, y = 0;                     // the offset
  std::optional<unsigned char> srgbIntent;  // the sRGB chunk's, when it has one
};

// The file at path if it is a plain PNG, its chunks walked without reading
// the pixel data; nullopt for any other file.
std::optional<PlainPng> PlainPngHeader(const std::string& path);

// The file at path read for decoding, in one read: bytes get the whole file
// when its header is of a kind DecodePngPixels takes, of depth (when given),
// no chunk before its pixel data makes DecodePngPixels decline it (a
// transparent colour), and its size is plausible for its rows, plain or not
// (so that whatever reads it next takes its pixels and chunks from them);
// otherwise bytes are empty.
// Returns the PlainPng when the file is one.
std::optional<PlainPng> ReadPng(const std::string& path, std::optional<sim::PixelDepth> depth,
                                std::vector<unsigned char>& bytes);

// A text chunk's keyword and its text: inflated (zTXt, compressed iTXt) and
// in UTF-8. Text that is already valid UTF-8 is taken as it is (ImageMagick
// and OpenImageIO write UTF-8 into tEXt); any other is Latin-1, as PNG says.
struct PngText {
  std::string keyword, text;
  std::string chunk;  // how a warning names it: "the tEXt chunk \"Comment\" at byte 2301"
};

// The texts of a PNG, as PngWhatTheLibraryMisses finds them.
struct PngTexts {
  std::vector<PngText> before;  // before the pixel data, which the library reads
  std::vector<PngText> after;   // after the start of the pixel data, which it does not
};

// What OpenImageIO's reader leaves out of a PNG it reads. Returned: the text
// chunks (tEXt, zTXt, iTXt) after the start of the pixel data, which it does
// not read, and those before it that can be taken, which it reads, keeping
// only the last of a name (the caller says what that loses); nothing for a
// file that is not a PNG. Every text after the start of the pixels that
// cannot be taken (cut short, a wrong CRC, text that does not inflate or holds
// a NUL byte, a keyword other than 1 to 79 printable ASCII characters with
// single spaces between words, more than maxPngTextBytes) is a warning naming
// the file and the chunk, and so is an iTXt's language tag or translated
// keyword, which are not kept, before the pixels or after them, and chunks
// after the pixels that break off before the file's end. One more warning
// names the ancillary chunks, anywhere in the file, that neither it nor its
// writer carries into the output (a background colour, significant bits,
// primaries other than sRGB's, an animation's frames, chunks of other
// programs), in file order. bytes are the file's, when it has been read whole
// (ReadPng); when empty, the file at path is read a piece at a time.
inline constexpr size_t maxPngTextBytes = size_t{64} << 20;
PngTexts PngWhatTheLibraryMisses(const std::string& path, std::span<const unsigned char> bytes,
                                 std::vector<std::string>& warnings);

// The data of a PNG's first chunk of each type before its pixel data (the
// one OpenImageIO's reader reads, an eXIf's Exif block, say), in the order of
// types, found in one walk of the chunks; empty for a type it has none of, or
// whose first chunk's CRC is wrong. bytes as for PngWhatTheLibraryMisses.
std::vector<std::vector<unsigned char>> PngChunksBeforePixels(const std::string& path,
                                                              std::span<const unsigned char> bytes,
                                                              std::span<const std::string_view> types);

}  // namespace velko::frontend
