#include "frontend/png_read.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/image_io.h"
#include "frontend/png_filter_vectors.h"
#include "frontend/png_format.h"

namespace velko::frontend {
namespace {

constexpr uint32_t maxChunkLength = 0x7FFFFFFF;  // PNG's own limit

PngDecoded NotTaken() { return {PngOutcome::NotTaken, {}}; }
PngDecoded Damaged(std::string what) { return {PngOutcome::Damaged, std::move(what)}; }

// Closes a descriptor when it goes.
struct Descriptor {
  int number = -1;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  explicit Descriptor(const std::string& path) : number(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Descriptor() {
    if (number >= 0) close(number);
  }
};

// The size of a regular file, or nullopt.
std::optional<uint64_t> RegularFileSize(int descriptor) {
  struct stat status {};
  if (descriptor < 0 || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(status.st_size);
}

bool ReadAt(int descriptor, unsigned char* bytes, size_t count, uint64_t offset) {
  for (size_t got = 0; got < count;) {
    const ssize_t read = pread(descriptor, bytes + got, count - got, static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return false;
    got += static_cast<size_t>(read);
  }
  return true;
}

// A file far larger than its rows stored plainly holds something else: left to OpenImageIO.
bool PlausibleSize(uint64_t size, const PngRows& rows) {
  const uint64_t rawBytes = uint64_t{static_cast<uint32_t>(std::max(rows.width, 0))} *
                            uint64_t{static_cast<uint32_t>(std::max(rows.height, 0))} * 8;
  return size <= 2 * rawBytes + (uint64_t{64} << 20);
}

// The whole file, when it is of a plausible size for its rows.
bool ReadWhole(int descriptor, uint64_t size, const PngRows& rows, std::vector<unsigned char>& bytes) {
  if (!PlausibleSize(size, rows)) return false;
  bytes.resize(static_cast<size_t>(size));
  return ReadAt(descriptor, bytes.data(), bytes.size(), 0);
}

// The bytes of a file a walk looks at: a file's bytes held in memory, or a
// file read a piece at a time as the walk asks for them.
class WalkedFile {
 public:
  explicit WalkedFile(std::span<const unsigned char> bytes) : size_(bytes.size()), bytes_(bytes.data()) {}
  WalkedFile(int descriptor, uint64_t size) : descriptor_(descriptor), size_(size) {}

  uint64_t size() const { return size_; }

  // The count bytes at offset at, or nullptr when the file does not hold
  // them; a piece read is good until the next call.
  const unsigned char* At(uint64_t at, size_t count) {
    if (at > size_ || count > size_ - at) return nullptr;
    if (bytes_ != nullptr) return bytes_ + at;
    piece_.resize(count);
    return ReadAt(descriptor_, piece_.data(), count, at) ? piece_.data() : nullptr;
  }

 private:
  int descriptor_ = -1;
  uint64_t size_ = 0;
  const unsigned char* bytes_ = nullptr;
  std::vector<unsigned char> piece_;
};

// A chunk's head as a walk meets it: its length and type, and where it is.
struct ChunkHead {
  uint64_t at = 0;  // where its length starts
  uint32_t length = 0;
  std::array<char, 4> typeBytes{};
  bool whole = false;  // of a length PNG allows, with its data and CRC in the file
  std::string_view type() const { return {typeBytes.data(), typeBytes.size()}; }
  uint64_t next() const { return at + 12 + uint64_t{length}; }
};

// The head of the chunk at at, the one step of every walk over a PNG's
// chunks; nullopt when the file holds fewer than 8 bytes from there.
std::optional<ChunkHead> NextChunk(WalkedFile& file, uint64_t at) {
  const unsigned char* head = file.At(at, 8);
  if (head == nullptr) return std::nullopt;
  ChunkHead chunk;
  chunk.at = at;
  chunk.length = BigEndian32(head);
  std::memcpy(chunk.typeBytes.data(), head + 4, 4);
  chunk.whole = chunk.length <= maxChunkLength && file.size() - at - 8 >= uint64_t{chunk.length} + 4;
  return chunk;
}

// A whole chunk's type, data and CRC, in that order (nullptr when they cannot
// be read); a piece read is good until the file's next At.
const unsigned char* ChunkBytes(WalkedFile& file, const ChunkHead& chunk) {
  return file.At(chunk.at + 4, size_t{chunk.length} + 8);
}

// Whether the CRC of a chunk's type and data (ChunkBytes) is right.
bool CrcRight(const unsigned char* typed, uint32_t length) {
  return libdeflate_crc32(0, typed, size_t{length} + 4) == BigEndian32(typed + 4 + length);
}

#if defined(__x86_64__)
// The Paeth filter undone a pixel at a time, its bytes side by side in 16-bit
// lanes (each pixel's prediction needs the pixel to its left, undone). The
// first pixel is done; size is a whole number of pixels.
template <size_t PixelBytes>
void UnfilterPaethInLanes(unsigned char* row, const unsigned char* previous, size_t size) {
  static_assert(PixelBytes <= 8);
  auto load = [](const unsigned char* at) {
    uint64_t bytes = 0;
    std::memcpy(&bytes, at, PixelBytes);
    return _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(bytes)), _mm_setzero_si128());
  };
  const __m128i lowBytes = _mm_set1_epi16(0xFF);
  __m128i left = load(row), aboveLeft = load(previous);
  for (size_t i = PixelBytes; i < size; i += PixelBytes) {
    const __m128i above = load(previous + i);
    const __m128i predicted = PaethPredictorLanes<Sse2Lanes>(left, above, aboveLeft);
    left = _mm_and_si128(_mm_add_epi16(load(row + i), predicted), lowBytes);
    const auto bytes = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(left, left)));
    std::memcpy(row + i, &bytes, PixelBytes);
    aboveLeft = above;
  }
}
#endif

// Undoes a row's filter in place; previous is the row above, unfiltered (zero
// for the first row). PixelBytes is a constant, so each pixel's bytes are one
// step the compiler can do side by side.
template <size_t PixelBytes>
void Unfilter(unsigned filter, unsigned char* row, const unsigned char* previous, size_t size) {
  auto byte = [](int value) { return static_cast<unsigned char>(value); };
  switch (filter) {
    case 1:  // sub
      for (size_t i = PixelBytes; i < size; ++i) row[i] = byte(row[i] + row[i - PixelBytes]);
      break;
    case 2:  // up
      for (size_t i = 0; i < size; ++i) row[i] = byte(row[i] + previous[i]);
      break;
    case 3:  // average
      for (size_t i = 0; i < PixelBytes; ++i) row[i] = byte(row[i] + (previous[i] >> 1));
      for (size_t i = PixelBytes; i < size; i += PixelBytes) {
        for (size_t k = 0; k < PixelBytes; ++k) {
          row[i + k] = byte(row[i + k] + ((row[i + k - PixelBytes] + previous[i + k]) >> 1));
        }
      }
      break;
    case 4:  // Paeth; with nothing to the left the predictor is the byte above
      for (size_t i = 0; i < PixelBytes; ++i) row[i] = byte(row[i] + previous[i]);
#if defined(__x86_64__)
      UnfilterPaethInLanes<PixelBytes>(row, previous, size);
#else
      for (size_t i = PixelBytes; i < size; i += PixelBytes) {
        for (size_t k = 0; k < PixelBytes; ++k) {
          row[i + k] =
              byte(row[i + k] + PaethPredictor(row[i + k - PixelBytes], previous[i + k], previous[i + k - PixelBytes]));
        }
      }
#endif
      break;
    default:  // none
      break;
  }
}

using UnfilterRow = void (*)(unsigned, unsigned char*, const unsigned char*, size_t);

UnfilterRow UnfilterFor(size_t pixelBytes) {
  switch (pixelBytes) {
    case 1:
      return Unfilter<1>;
    case 2:
      return Unfilter<2>;
    case 3:
      return Unfilter<3>;
    case 4:
      return Unfilter<4>;
    case 6:
      return Unfilter<6>;
    default:
      return Unfilter<8>;
  }
}

// One row's samples (big-endian when 16-bit) into the world's pixels: grey
// becomes equal red, green and blue, no alpha becomes opaque.
template <class Pixel, int Channels>
void PlaceRow(const unsigned char* samples, int32_t width, Pixel* pixels) {
  using Sample = decltype(Pixel::alpha);
  constexpr size_t sampleBytes = sizeof(Sample);
  auto at = [&](size_t index) {
    const unsigned char* bytes = samples + index * sampleBytes;
    if constexpr (sampleBytes == 1) {
      return bytes[0];
    } else {
      return static_cast<Sample>((bytes[0] << 8) | bytes[1]);
    }
  };
  constexpr Sample opaque = static_cast<Sample>(~Sample{0});
  for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
    const size_t first = x * Channels;
    Pixel& pixel = pixels[x];
    if constexpr (Channels >= 3) {
      pixel.red = at(first);
      pixel.green = at(first + 1);
      pixel.blue = at(first + 2);
    } else {
      pixel.red = pixel.green = pixel.blue = at(first);
    }
    pixel.alpha = Channels == 2 || Channels == 4 ? at(first + Channels - 1) : opaque;
  }
}

template <class Pixel>
void PlaceRowOf(int channels, const unsigned char* samples, int32_t width, Pixel* pixels) {
  switch (channels) {
    case 1:
      return PlaceRow<Pixel, 1>(samples, width, pixels);
    case 2:
      return PlaceRow<Pixel, 2>(samples, width, pixels);
    case 3:
      return PlaceRow<Pixel, 3>(samples, width, pixels);
    default:
      return PlaceRow<Pixel, 4>(samples, width, pixels);
  }
}

// The IHDR a file of these rows has: size, bit depth, colour type, and
// deflate, adaptive filters, no interlacing.
bool HeaderSays(const unsigned char* header, const PngRows& rows) {
  static constexpr unsigned char colourTypes[] = {0, 4, 2, 6};  // by channels, 1 to 4
  const unsigned char expected[5] = {static_cast<unsigned char>(rows.sixteen ? 16 : 8), colourTypes[rows.channels - 1],
                                     0, 0, 0};
  return BigEndian32(header) == static_cast<uint32_t>(rows.width) &&
         BigEndian32(header + 4) == static_cast<uint32_t>(rows.height) && std::memcmp(header + 8, expected, 5) == 0;
}

// Whether a chunk between the header and the pixel data makes the decoder
// leave the file to OpenImageIO: a transparent colour (an alpha channel in
// OpenImageIO's reading), or a second header (a broken file).
bool DeclinedBeforePixels(std::string_view type) { return type == "tRNS" || type == "IHDR"; }

// The pixel data of the file: the IDAT chunks' bytes joined, each chunk's CRC
// checked. NotTaken for a file that is not plainly of these rows; Damaged
// for a cut or corrupt one, with what could be gathered in deflated.
PngDecoded GatherPixelData(std::span<const unsigned char> bytes, const PngRows& rows,
                           std::vector<unsigned char>& deflated) {
  if (bytes.size() < pngSignature.size() || !std::equal(pngSignature.begin(), pngSignature.end(), bytes.begin())) {
    return NotTaken();
  }
  WalkedFile file(bytes);
  bool headerSeen = false;
  bool inPixels = false;
  std::string damage;
  auto gathered = [&] { return damage.empty() ? PngDecoded{PngOutcome::Read, {}} : Damaged(damage); };
  for (uint64_t at = pngSignature.size();;) {
    const std::optional<ChunkHead> chunk = NextChunk(file, at);
    if (!chunk) {
      // A file may end without its IEND once its pixel data is whole.
      if (inPixels) return gathered();
      return headerSeen ? Damaged("it ends before its pixel data") : NotTaken();
    }
    const uint32_t length = chunk->length;
    const std::string_view type = chunk->type();
    const bool pixelData = type == "IDAT";
    if (inPixels && !pixelData) return gathered();  // what follows the pixels is not needed
    if (length > maxChunkLength) return headerSeen ? Damaged("a chunk's length is beyond PNG's limit") : NotTaken();
    if (!chunk->whole) {
      if (!pixelData || !headerSeen) return headerSeen ? Damaged("it ends within a chunk") : NotTaken();
      const size_t held = static_cast<size_t>(std::min<uint64_t>(length, file.size() - at - 8));
      const unsigned char* data = file.At(at + 8, held);
      deflated.insert(deflated.end(), data, data + held);
      return Damaged("it ends within its pixel data");
    }
    const unsigned char* typed = ChunkBytes(file, *chunk);
    const unsigned char* data = typed + 4;
    if (!headerSeen) {
      // The header comes first, and must say what OpenImageIO said.
      if (type != "IHDR" || length != 13 || !HeaderSays(data, rows)) return NotTaken();
      headerSeen = true;
    } else if (DeclinedBeforePixels(type)) {
      return NotTaken();
    } else if (pixelData) {
      if (!CrcRight(typed, length) && damage.empty()) damage = "a CRC error in its pixel data";
      deflated.insert(deflated.end(), data, data + length);
      inPixels = true;
    }
    at = chunk->next();
  }
}

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// The stream inflated in one call, the bytes it made in made; returns what is
// damaged (nothing when whole). taken is false for more bytes than the rows
// or bytes after the stream's end: for OpenImageIO to judge.
std::string InflateWhole(const std::vector<unsigned char>& deflated, std::span<unsigned char> filtered, size_t& made,
                         bool& taken) {
  taken = true;
  const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) throw std::bad_alloc();
  size_t used = 0;
  const libdeflate_result result = libdeflate_zlib_decompress_ex(decompressor.get(), deflated.data(), deflated.size(),
                                                                 filtered.data(), filtered.size(), &used, &made);
  if (result == LIBDEFLATE_BAD_DATA) return "its pixel data is corrupt or cut short";
  // More data than rows, or bytes after the stream's end.
  if (result != LIBDEFLATE_SUCCESS || used != deflated.size()) {
    taken = false;
    return {};
  }
  return made < filtered.size() ? "its pixel data ends before the last row" : "";
}

// What can be inflated of a damaged stream, up to where it breaks off; the bytes made.
size_t InflateWhatCan(std::vector<unsigned char>& deflated, std::span<unsigned char> filtered) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
  size_t made = 0;
  // zlib counts in 32 bits: the stream goes in and out in pieces it can count.
  constexpr size_t piece = size_t{1} << 30;
  size_t used = 0;
  for (int result = Z_OK; result == Z_OK && (used < deflated.size() || made < filtered.size());) {
    stream.next_in = deflated.data() + used;
    stream.avail_in = static_cast<uInt>(std::min(piece, deflated.size() - used));
    stream.next_out = filtered.data() + made;
    stream.avail_out = static_cast<uInt>(std::min(piece, filtered.size() - made));
    const uInt inBefore = stream.avail_in, outBefore = stream.avail_out;
    result = inflate(&stream, Z_SYNC_FLUSH);
    used += inBefore - stream.avail_in;
    made += outBefore - stream.avail_out;
    if (inBefore == stream.avail_in && outBefore == stream.avail_out) break;
  }
  inflateEnd(&stream);
  return made;
}

// Undoes the filters of the first rows (as many as made holds whole) into the
// world; an unknown filter stops there and is damage.
template <class Pixel>
std::string UnfilterInto(std::span<unsigned char> filtered, size_t made, const PngRows& rows, size_t rowBytes,
                         sim::World& world) {
  const size_t pixelBytes = static_cast<size_t>(rows.channels) * (rows.sixteen ? 2 : 1);
  const UnfilterRow unfilter = UnfilterFor(pixelBytes);
  const std::vector<unsigned char> zeros(rowBytes, 0);
  const unsigned char* previous = zeros.data();
  const auto wholeRows =
      static_cast<int32_t>(std::min<size_t>(made / (rowBytes + 1), static_cast<size_t>(rows.height)));
  for (int32_t y = 0; y < wholeRows; ++y) {
    unsigned char* line = filtered.data() + static_cast<size_t>(y) * (rowBytes + 1);
    const unsigned filter = line[0];
    if (filter > 4) return "a row of an unknown filter type";
    unfilter(filter, line + 1, previous, rowBytes);
    PlaceRowOf<Pixel>(rows.channels, line + 1, rows.width, world.row<Pixel>(y));
    previous = line + 1;
  }
  return {};
}

}  // namespace

PngDecoded DecodePngPixels(std::span<const unsigned char> file, const PngRows& rows, sim::World& world, bool salvage) {
  const sim::PixelDepth depth = rows.sixteen ? sim::PixelDepth::Sixteen : sim::PixelDepth::Eight;
  if (rows.channels < 1 || rows.channels > 4 || rows.width < 1 || rows.height < 1 || rows.width > MaxImageSide ||
      rows.height > MaxImageSide || world.width() != rows.width || world.height() != rows.height ||
      world.depth() != depth) {
    return NotTaken();
  }
  std::vector<unsigned char> deflated;
  const PngDecoded gathered = GatherPixelData(file, rows, deflated);
  if (gathered.outcome == PngOutcome::NotTaken || (gathered.outcome == PngOutcome::Damaged && !salvage)) {
    return gathered;
  }
  std::string damage = gathered.damage;

  // At most 16384 rows of 16384 x 8 bytes: no overflow in 64 bits.
  const size_t rowBytes = static_cast<size_t>(rows.width) * static_cast<size_t>(rows.channels) * (rows.sixteen ? 2 : 1);
  // Only the bytes the inflation makes are read: nothing is zeroed first.
  const size_t filteredBytes = static_cast<size_t>(rows.height) * (rowBytes + 1);
  const std::unique_ptr<unsigned char[]> filteredStore = std::make_unique_for_overwrite<unsigned char[]>(filteredBytes);
  const std::span<unsigned char> filtered(filteredStore.get(), filteredBytes);
  size_t made = 0;
  if (damage.empty()) {
    bool taken = true;
    damage = InflateWhole(deflated, filtered, made, taken);
    if (!taken) return NotTaken();
    if (!damage.empty() && !salvage) return Damaged(damage);
  }
  if (!damage.empty()) made = InflateWhatCan(deflated, filtered);
  std::vector<unsigned char>().swap(deflated);
  const std::string unfiltered = rows.sixteen ? UnfilterInto<Pixel16>(filtered, made, rows, rowBytes, world)
                                              : UnfilterInto<Pixel8>(filtered, made, rows, rowBytes, world);
  if (damage.empty()) damage = unfiltered;
  return damage.empty() ? PngDecoded{PngOutcome::Read, {}} : Damaged(damage);
}

namespace {

// Two's complement, as C++20 defines the conversion.
int32_t SignedBigEndian32(const unsigned char* at) { return static_cast<int32_t>(BigEndian32(at)); }

// A chunk's data is these big-endian numbers.
bool NumbersAre(std::span<const unsigned char> data, std::span<const uint32_t> numbers) {
  if (data.size() != 4 * numbers.size()) return false;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (BigEndian32(&data[4 * i]) != numbers[i]) return false;
  }
  return true;
}

// Where the chunk after the header starts: the signature, then the header's
// length, type, 13 bytes and CRC.
constexpr size_t afterHeader = 8 + 8 + 13 + 4;

// The rows the file's header says, when they are of a kind the decoder takes
// (see PlainPng) and the header's CRC is right.
std::optional<PngRows> DecodableRows(WalkedFile& file) {
  const unsigned char* start = file.size() < afterHeader + 12 ? nullptr : file.At(0, afterHeader);
  if (start == nullptr || !std::equal(pngSignature.begin(), pngSignature.end(), start) ||
      BigEndian32(start + 8) != 13 || std::memcmp(start + 12, "IHDR", 4) != 0 ||
      libdeflate_crc32(0, start + 12, 4 + 13) != BigEndian32(start + 8 + 8 + 13)) {
    return std::nullopt;
  }
  const unsigned char* header = start + 16;
  const uint32_t width = BigEndian32(header), height = BigEndian32(header + 4);
  const unsigned char bitDepth = header[8], colourType = header[9];
  static constexpr int channelsOfType[] = {1, 0, 3, 0, 2, 0, 4};
  if (width < 1 || height < 1 || width > MaxImageSide || height > MaxImageSide || (bitDepth != 8 && bitDepth != 16) ||
      colourType > 6 || channelsOfType[colourType] == 0 || header[10] != 0 || header[11] != 0 || header[12] != 0) {
    return std::nullopt;
  }
  return PngRows{static_cast<int32_t>(width), static_cast<int32_t>(height), channelsOfType[colourType], bitDepth == 16};
}

// Whether the chunks from the header to the pixel data, a head at a time,
// hold one the decoder declines (DeclinedBeforePixels). Past a few heads, or
// where the walk breaks off, it is for the decoder to find (false).
bool DeclinedAhead(WalkedFile& file) {
  uint64_t at = afterHeader;
  for (int heads = 0; heads < 64; ++heads) {
    const std::optional<ChunkHead> chunk = NextChunk(file, at);
    if (!chunk || !chunk->whole || chunk->type() == "IDAT") return false;
    if (DeclinedBeforePixels(chunk->type())) return true;
    at = chunk->next();
  }
  return false;
}

// The file when it is a plain PNG.
std::optional<PlainPng> WalkPlainPng(WalkedFile& file) {
  const std::optional<PngRows> rows = DecodableRows(file);
  if (!rows) return std::nullopt;
  PlainPng png{*rows, 0, 0, std::nullopt};
  bool srgb = false, gamma = false, pixels = false, ended = false;
  uint64_t at = afterHeader;
  while (!ended) {
    const std::optional<ChunkHead> chunk = NextChunk(file, at);
    if (!chunk || !chunk->whole) return std::nullopt;
    const uint32_t length = chunk->length;
    const std::string_view type = chunk->type();
    if (type == "IDAT") {
      // A gamma alone names a colour space of its own (and the sRGB chunk comes before the pixels).
      if (gamma && !srgb) return std::nullopt;
      pixels = true;  // its CRC is the decoder's to check
    } else {
      // A small chunk of a known kind, its CRC checked.
      if (length > 64) return std::nullopt;
      const unsigned char* typed = ChunkBytes(file, *chunk);
      if (typed == nullptr || !CrcRight(typed, length)) return std::nullopt;
      const std::span<const unsigned char> data(typed + 4, length);
      if (type == "IEND") {
        if (!pixels || length != 0) return std::nullopt;
        ended = true;
      } else if (pixels) {
        return std::nullopt;  // after the pixel data, only the end
      } else if (type == "oFFs") {
        if (length != 9 || data[8] != 0) return std::nullopt;  // in pixels
        png.x = SignedBigEndian32(data.data());
        png.y = SignedBigEndian32(data.data() + 4);
      } else if (type == "sRGB") {
        if (length != 1 || data[0] > 3) return std::nullopt;
        srgb = true;
        png.srgbIntent = data[0];
      } else if (type == "gAMA") {
        if (!NumbersAre(data, std::array{srgbGamma})) return std::nullopt;  // read as sRGB beside an sRGB chunk
        gamma = true;
      } else if (type == "cHRM") {
        if (!NumbersAre(data, srgbChromaticities)) return std::nullopt;
      } else if (type == "tEXt") {
        if (std::string_view(reinterpret_cast<const char*>(data.data()), data.size()) != srgbColourSpaceText) {
          return std::nullopt;
        }
      } else {
        return std::nullopt;
      }
    }
    at = chunk->next();
  }
  // Nothing may follow the end.
  if (at != file.size()) return std::nullopt;
  return png;
}

}  // namespace

std::optional<PlainPng> PlainPngHeader(const std::string& path) {
  const Descriptor descriptor(path);
  const std::optional<uint64_t> size = RegularFileSize(descriptor.number);
  if (!size) return std::nullopt;
  WalkedFile file(descriptor.number, *size);
  return WalkPlainPng(file);
}

std::optional<PlainPng> ReadPng(const std::string& path, std::optional<sim::PixelDepth> depth,
                                std::vector<unsigned char>& bytes) {
  std::vector<unsigned char>().swap(bytes);
  const Descriptor descriptor(path);
  const std::optional<uint64_t> size = RegularFileSize(descriptor.number);
  if (!size) return std::nullopt;
  // The header and the chunks up to the pixel data decide whether the file
  // is read whole: one the decoder would decline is read by the library
  // alone, once.
  WalkedFile pieces(descriptor.number, *size);
  const std::optional<PngRows> rows = DecodableRows(pieces);
  if (!rows) return std::nullopt;
  const sim::PixelDepth fileDepth = rows->sixteen ? sim::PixelDepth::Sixteen : sim::PixelDepth::Eight;
  if (depth.value_or(fileDepth) != fileDepth || DeclinedAhead(pieces) ||
      !ReadWhole(descriptor.number, *size, *rows, bytes)) {
    std::vector<unsigned char>().swap(bytes);
    return std::nullopt;
  }
  WalkedFile whole(bytes);
  return WalkPlainPng(whole);
}

PngDecoded ReadPngPixels(const std::string& path, const PngRows& rows, sim::World& world, bool salvage) {
  const Descriptor file(path);
  const std::optional<uint64_t> size = RegularFileSize(file.number);
  if (!size) return NotTaken();
  // A file the decoder would decline for a chunk before its pixels is not read whole.
  WalkedFile pieces(file.number, *size);
  std::vector<unsigned char> bytes;
  if (DeclinedAhead(pieces) || !ReadWhole(file.number, *size, rows, bytes)) return NotTaken();
  return DecodePngPixels(bytes, rows, world, salvage);
}

namespace {

bool IsTextChunk(std::string_view type) { return type == "tEXt" || type == "zTXt" || type == "iTXt"; }

bool PrintableAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// A keyword PNG allows that OpenImageIO's writer (libpng) writes back as it
// is: 1 to 79 printable ASCII characters, words parted by single spaces. The
// writer changes any other, or fails on it.
bool KeepableKeyword(std::string_view keyword) {
  return !keyword.empty() && keyword.size() <= 79 && keyword.front() != ' ' && keyword.back() != ' ' &&
         keyword.find("  ") == std::string_view::npos && PrintableAscii(keyword);
}

// Whether bytes are UTF-8: no stray, overlong or cut sequence, no surrogate, nothing beyond U+10FFFF.
bool IsUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                          : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                         : 0;
    if (length == 0 || bytes.size() - i < length) return false;
    uint32_t code = lead & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string AsUtf8(std::string_view bytes) {
  if (IsUtf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

// A zlib stream inflated into text; returns why it cannot be (empty when it can).
std::string InflateText(std::string_view deflated, std::string& text) {
  const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) throw std::bad_alloc();
  text.assign(std::clamp<size_t>(deflated.size() * 4, 1024, maxPngTextBytes), '\0');
  for (;;) {
    size_t made = 0;
    const libdeflate_result result = libdeflate_zlib_decompress(decompressor.get(), deflated.data(), deflated.size(),
                                                                text.data(), text.size(), &made);
    if (result == LIBDEFLATE_SUCCESS) {
      text.resize(made);
      return {};
    }
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE) return "its text does not inflate (corrupt or cut short)";
    if (text.size() == maxPngTextBytes) {
      return "its text inflates to more than " + std::to_string(maxPngTextBytes >> 20) + " MiB";
    }
    text.resize(std::min(text.size() * 2, maxPngTextBytes));
  }
}

// A text chunk's data as keyword and text; returns why it cannot be taken
// (empty when it can). What of it is not kept is said in dropped.
std::string ReadTextChunk(std::string_view type, std::string_view data, PngText& text, std::string& dropped) {
  const size_t keywordEnd = data.find('\0');
  if (keywordEnd == std::string_view::npos) return "it is damaged (no end to its keyword)";
  text.keyword = data.substr(0, keywordEnd);
  if (!KeepableKeyword(text.keyword)) {
    return "its keyword is not 1 to 79 printable ASCII characters with single spaces between words, which the PNG "
           "writer keeps";
  }
  std::string_view rest = data.substr(keywordEnd + 1);
  bool compressed = false;
  char method = 0;
  if (type == "zTXt") {
    if (rest.empty()) return "it is damaged (no compression method)";
    compressed = true;
    method = rest[0];
    rest.remove_prefix(1);
  } else if (type == "iTXt") {
    if (rest.size() < 2 || static_cast<unsigned char>(rest[0]) > 1) return "it is damaged (its compression flag)";
    compressed = rest[0] == 1;
    method = rest[1];
    rest.remove_prefix(2);
    const size_t languageEnd = rest.find('\0');
    const size_t translatedEnd = languageEnd == std::string_view::npos ? languageEnd : rest.find('\0', languageEnd + 1);
    if (translatedEnd == std::string_view::npos) {
      return "it is damaged (no end to its language tag or translated keyword)";
    }
    const std::string_view language = rest.substr(0, languageEnd);
    const std::string_view translated = rest.substr(languageEnd + 1, translatedEnd - languageEnd - 1);
    if (!language.empty() || !translated.empty()) {
      dropped = "its language tag \"" + AsUtf8(language) + "\" and translated keyword \"" + AsUtf8(translated) + "\"";
    }
    rest.remove_prefix(translatedEnd + 1);
  }
  std::string inflated;
  if (compressed) {
    if (method != 0) return "its text is compressed by a method PNG does not have";
    const std::string why = InflateText(rest, inflated);
    if (!why.empty()) return why;
    rest = inflated;
  }
  if (rest.find('\0') != std::string_view::npos) return "its text holds a NUL byte, which a PNG text cannot";
  text.text = AsUtf8(rest);
  return {};
}

// How a warning names a chunk: its type, its keyword where it is readable, and where it starts.
std::string ChunkName(std::string_view type, std::string_view keyword, uint64_t at) {
  std::string name = "the " + std::string(type) + " chunk";
  if (!keyword.empty() && keyword.size() <= 79 && PrintableAscii(keyword)) name += " \"" + std::string(keyword) + "\"";
  return name + " at byte " + std::to_string(at);
}

// Whether OpenImageIO's reader and writer carry an ancillary chunk of this
// type from a PNG into the output, as pixels, as attributes or as the colour
// space: before the pixels, transparency, gamma, sRGB, a colour profile,
// texts, Exif, resolution, an offset in pixels and time; after them, where it
// reads nothing, only texts, which the caller carries. A cHRM chunk giving
// sRGB's primaries is carried where the library reads the colour space as
// sRGB, whose chunks the output then says again (the caller sees to that);
// other primaries are lost, and so is an offset in micrometres.
bool LibraryCarries(std::string_view type, std::span<const unsigned char> data, bool afterPixels) {
  if (afterPixels) return IsTextChunk(type);
  static constexpr std::string_view carried[] = {"tRNS", "gAMA", "sRGB", "iCCP", "tEXt",
                                                 "zTXt", "iTXt", "eXIf", "pHYs", "tIME"};
  if (std::find(std::begin(carried), std::end(carried), type) != std::end(carried)) return true;
  if (type == "oFFs") return data.size() == 9 && data[8] == 0;
  return type == "cHRM" && NumbersAre(data, srgbChromaticities);
}

// What a warning says of the uncarried chunks, in file order: "bKGD" or
// "bKGD, sBIT and vpAg", with what the known ones hold.
std::string UncarriedChunksText(const std::vector<std::string>& types) {
  static constexpr std::pair<std::string_view, std::string_view> known[] = {{"bKGD", "background colour"},
                                                                            {"cHRM", "chromaticities"},
                                                                            {"sBIT", "significant bits"},
                                                                            {"oFFs", "offset"},
                                                                            {"tIME", "time"},
                                                                            {"eXIf", "Exif data"},
                                                                            {"hIST", "palette histogram"},
                                                                            {"sPLT", "suggested palette"},
                                                                            {"sCAL", "physical scale"},
                                                                            {"pCAL", "pixel calibration"},
                                                                            {"sTER", "stereo layout"},
                                                                            {"acTL", "animation"},
                                                                            {"fcTL", "animation frames"},
                                                                            {"fdAT", "animation frames"}};
  std::string text;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) text += i + 1 == types.size() ? " and " : ", ";
    text += types[i];
    for (const auto& [type, holds] : known) {
      if (type == types[i]) text += " (" + std::string(holds) + ")";
    }
  }
  return text;
}

// A PNG's chunks to walk: the file's bytes when it has been read whole, else
// the file at path, a piece at a time.
class PngToWalk {
 public:
  PngToWalk(const std::string& path, std::span<const unsigned char> bytes) {
    if (bytes.empty()) {
      descriptor_.emplace(path);
      const std::optional<uint64_t> size = RegularFileSize(descriptor_->number);
      if (size) file_.emplace(descriptor_->number, *size);
    } else {
      file_.emplace(bytes);
    }
  }
  // The file, or nullptr when it cannot be read or is no PNG.
  WalkedFile* Png() {
    if (!file_) return nullptr;
    const unsigned char* signature = file_->At(0, pngSignature.size());
    return signature != nullptr && std::equal(pngSignature.begin(), pngSignature.end(), signature) ? &*file_ : nullptr;
  }

 private:
  std::optional<Descriptor> descriptor_;
  std::optional<WalkedFile> file_;
};

}  // namespace

std::vector<std::vector<unsigned char>> PngChunksBeforePixels(const std::string& path,
                                                              std::span<const unsigned char> bytes,
                                                              std::span<const std::string_view> types) {
  std::vector<std::vector<unsigned char>> found(types.size());
  std::vector<bool> seen(types.size(), false);
  PngToWalk walked(path, bytes);
  WalkedFile* file = walked.Png();
  if (file == nullptr) return found;
  for (uint64_t at = pngSignature.size();;) {
    const std::optional<ChunkHead> chunk = NextChunk(*file, at);
    if (!chunk || !chunk->whole || chunk->type() == "IDAT" || chunk->type() == "IEND") return found;
    for (size_t i = 0; i < types.size(); ++i) {
      if (seen[i] || chunk->type() != types[i]) continue;
      seen[i] = true;
      const unsigned char* typed = ChunkBytes(*file, *chunk);
      if (typed != nullptr && CrcRight(typed, chunk->length)) found[i].assign(typed + 4, typed + 4 + chunk->length);
    }
    if (std::find(seen.begin(), seen.end(), false) == seen.end()) return found;
    at = chunk->next();
  }
}

PngTexts PngWhatTheLibraryMisses(const std::string& path, std::span<const unsigned char> bytes,
                                 std::vector<std::string>& warnings) {
  PngTexts texts;
  PngToWalk walked(path, bytes);
  if (walked.Png() == nullptr) return texts;
  WalkedFile& file = *walked.Png();
  const std::string named = "\"" + path + "\": ";
  auto breaksOff = [&](uint64_t at) {
    warnings.push_back(named + "its chunks after the pixel data break off at byte " + std::to_string(at) +
                       " (cut short or damaged); any text from there on is not carried into the output");
  };
  bool pixels = false;
  std::vector<std::string> uncarried;
  bool srgbChunk = false, gammaChunk = false;
  // Where in the uncarried chunks the first cHRM of sRGB's primaries stands,
  // for it is lost beside a gamma without the sRGB chunk, which may follow it.
  std::optional<size_t> srgbPrimariesAt;
  for (uint64_t at = pngSignature.size(); at != file.size();) {
    const std::optional<ChunkHead> chunk = NextChunk(file, at);
    const std::string_view type = chunk ? chunk->type() : std::string_view();
    const bool letters =
        std::all_of(type.begin(), type.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
    if (!chunk || !chunk->whole || !letters) {
      if (pixels) breaksOff(at);
      break;
    }
    const uint32_t length = chunk->length;
    if (type == "IEND") break;
    if (type == "IDAT") pixels = true;
    const bool ancillary = std::islower(static_cast<unsigned char>(type[0])) != 0;
    if (ancillary && std::find(uncarried.begin(), uncarried.end(), type) == uncarried.end()) {
      // Only a cHRM or oFFs chunk is read to know; the others by their type alone.
      const bool read = (type == "cHRM" && length == 4 * srgbChromaticities.size()) || (type == "oFFs" && length == 9);
      const unsigned char* typed = read ? ChunkBytes(file, *chunk) : nullptr;
      if (!LibraryCarries(
              type,
              typed != nullptr ? std::span<const unsigned char>(typed + 4, length) : std::span<const unsigned char>(),
              pixels)) {
        uncarried.emplace_back(type);
      } else if (type == "cHRM" && !srgbPrimariesAt) {
        srgbPrimariesAt = uncarried.size();
      }
    }
    if (!pixels) {
      srgbChunk = srgbChunk || type == "sRGB";
      gammaChunk = gammaChunk || type == "gAMA";
    }
    if (!pixels && IsTextChunk(type) && length <= maxPngTextBytes) {
      // The library reads a text before the pixels, but keeps only the last
      // of a name (which the caller says), and no iTXt's language tag or
      // translated keyword.
      const unsigned char* typed = ChunkBytes(file, *chunk);
      PngText text;
      std::string dropped;
      if (typed != nullptr && CrcRight(typed, length) &&
          ReadTextChunk(type, std::string_view(reinterpret_cast<const char*>(typed + 4), length), text, dropped)
              .empty()) {
        text.chunk = ChunkName(type, text.keyword, at);
        if (!dropped.empty()) warnings.push_back(named + text.chunk + " is carried without " + dropped);
        texts.before.push_back(std::move(text));
      }
    }
    if (pixels && IsTextChunk(type)) {
      PngText text;
      std::string why, dropped;
      if (length > maxPngTextBytes) {
        why = "it holds more than " + std::to_string(maxPngTextBytes >> 20) + " MiB";
      } else {
        const unsigned char* typed = ChunkBytes(file, *chunk);
        if (typed == nullptr) {
          breaksOff(at);
          break;
        }
        const std::string_view data(reinterpret_cast<const char*>(typed + 4), length);
        if (!CrcRight(typed, length)) {
          why = "its CRC is wrong (the chunk is damaged)";
          text.keyword = data.substr(0, data.find('\0'));
        } else {
          why = ReadTextChunk(type, data, text, dropped);
        }
      }
      text.chunk = ChunkName(type, text.keyword, at);
      const std::string chunkAfter = named + text.chunk + " after the pixel data is ";
      if (!why.empty()) {
        warnings.push_back(chunkAfter + "not carried into the output: " + why);
      } else {
        if (!dropped.empty()) warnings.push_back(chunkAfter + "carried without " + dropped);
        texts.after.push_back(std::move(text));
      }
    }
    at = chunk->next();
  }
  // A gamma without the sRGB chunk is a colour space of its own, which the
  // library writes with its gamma alone: sRGB's primaries are lost there.
  if (srgbPrimariesAt && gammaChunk && !srgbChunk &&
      std::find(uncarried.begin(), uncarried.end(), "cHRM") == uncarried.end()) {
    uncarried.emplace(uncarried.begin() + static_cast<std::ptrdiff_t>(*srgbPrimariesAt), "cHRM");
  }
  if (!uncarried.empty()) {
    warnings.push_back(named + "its PNG chunk" + (uncarried.size() > 1 ? "s " : " ") + UncarriedChunksText(uncarried) +
                       (uncarried.size() > 1 ? " are" : " is") + " not carried into the output");
  }
  return texts;
}

}  // namespace velko::frontend
