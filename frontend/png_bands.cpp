#include "frontend/png_bands.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "frontend/png_filter_vectors.h"
#include "frontend/png_format.h"
#include "frontend/text_parse.h"

namespace velko::frontend {
namespace {

using Bytes = std::vector<unsigned char>;

// Bytes that resize leaves unwritten, for a buffer whose bytes are all
// written before any is read: a band's deflated chunk, sized for the worst
// case and cut to what the deflater wrote, is never zeroed first.
template <class T>
struct UnzeroedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <class U>
  explicit UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Arguments>
  void construct(U* at, Arguments&&... arguments) {
    ::new (static_cast<void*>(at)) U(std::forward<Arguments>(arguments)...);
  }
};
using ChunkBytes = std::vector<unsigned char, UnzeroedAllocator<unsigned char>>;

// Raw rows per band, about a megabyte: enough for deflate to find its
// matches, few enough to spread a picture over many cores.
constexpr size_t bandBytes = size_t{1} << 20;
constexpr size_t dictionaryBytes = 32768;  // deflate's window

// A chunk as the file holds it: length, type, data, CRC of type and data.
Bytes Chunk(std::string_view type, const unsigned char* data, size_t size) {
  Bytes chunk(12 + size);
  PutBigEndian32(chunk.data(), static_cast<uint32_t>(size));
  std::memcpy(chunk.data() + 4, type.data(), 4);
  if (size > 0) std::memcpy(chunk.data() + 8, data, size);
  PutBigEndian32(chunk.data() + 8 + size, libdeflate_crc32(0, chunk.data() + 4, 4 + size));
  return chunk;
}

// The rows as the file holds them: samples in the ImageSpec's channel order,
// 16-bit ones big-endian; no filter byte.
template <class Pixel>
void RawRow(const sim::World& world, int32_t y, int colourChannels, bool alpha, unsigned char* out) {
  const Pixel* pixels = world.row<Pixel>(y);
  auto put = [&](auto sample) {
    if constexpr (sizeof(sample) == 1) {
      *out++ = sample;
    } else {
      *out++ = static_cast<unsigned char>(sample >> 8);
      *out++ = static_cast<unsigned char>(sample & 0xFF);
    }
  };
  for (int32_t x = 0; x < world.width(); ++x) {
    if (colourChannels == 3) {
      put(pixels[x].red);
      put(pixels[x].green);
      put(pixels[x].blue);
    } else {
      put(pixels[x].green);
    }
    if (alpha) put(pixels[x].alpha);
  }
}

// The filters, each a loop of its own over the row, so that the compiler
// turns it into vector code. previous is the row above (zero for the first).
void SubRow(const unsigned char* row, size_t size, size_t pixelBytes, unsigned char* out) {
  for (size_t i = 0; i < pixelBytes && i < size; ++i) out[i] = row[i];
  for (size_t i = pixelBytes; i < size; ++i) out[i] = static_cast<unsigned char>(row[i] - row[i - pixelBytes]);
}

void UpRow(const unsigned char* row, const unsigned char* previous, size_t size, unsigned char* out) {
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(row[i] - previous[i]);
}

void AverageRow(const unsigned char* row, const unsigned char* previous, size_t size, size_t pixelBytes,
                unsigned char* out) {
  for (size_t i = 0; i < pixelBytes && i < size; ++i) out[i] = static_cast<unsigned char>(row[i] - (previous[i] >> 1));
  for (size_t i = pixelBytes; i < size; ++i) {
    out[i] = static_cast<unsigned char>(row[i] - ((row[i - pixelBytes] + previous[i]) >> 1));
  }
}

#if defined(__x86_64__)
// The vector loops: AVX2 where the processor has it, then SSE2 (every x86-64)
// for what is left of a register of AVX2, then plain code for the last bytes.
bool RunsAvx2() {
  static const bool runs = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return runs;
}
#endif

void PaethRow(const unsigned char* row, const unsigned char* previous, size_t size, size_t pixelBytes,
              unsigned char* out) {
  // With nothing to the left the predictor is the byte above.
  for (size_t i = 0; i < pixelBytes && i < size; ++i) out[i] = static_cast<unsigned char>(row[i] - previous[i]);
  size_t i = std::min(pixelBytes, size);
#if defined(__x86_64__)
  if (RunsAvx2()) i = PaethFilterBytesAvx2(row, previous, size, pixelBytes, i, out);
  i = PaethFilterBytes<Sse2Lanes>(row, previous, size, pixelBytes, i, out);
#endif
  for (; i < size; ++i) {
    out[i] =
        static_cast<unsigned char>(row[i] - PaethPredictor(row[i - pixelBytes], previous[i], previous[i - pixelBytes]));
  }
}

// A filtered byte's magnitude read as signed: libpng's measure of a filter
// is these summed over the row.
inline unsigned SignedMagnitude(unsigned char byte) {
  return std::min<unsigned>(byte, static_cast<unsigned char>(-byte));
}

// Each filter's measure over the row (none, sub, up, average, Paeth), in one
// pass that writes nothing.
std::array<uint64_t, 5> FilterCosts(const unsigned char* row, const unsigned char* previous, size_t size,
                                    size_t pixelBytes) {
  std::array<uint64_t, 5> costs{};
  const size_t head = std::min(pixelBytes, size);
  // With nothing to the left: sub keeps the byte, and Paeth predicts the byte above, as up does.
  for (size_t i = 0; i < head; ++i) {
    const unsigned char byte = row[i];
    costs[0] += SignedMagnitude(byte);
    costs[1] += SignedMagnitude(byte);
    costs[2] += SignedMagnitude(static_cast<unsigned char>(byte - previous[i]));
    costs[3] += SignedMagnitude(static_cast<unsigned char>(byte - (previous[i] >> 1)));
    costs[4] += SignedMagnitude(static_cast<unsigned char>(byte - previous[i]));
  }
  size_t i = head;
#if defined(__x86_64__)
  if (RunsAvx2()) i = AddFilterCostsAvx2(row, previous, size, pixelBytes, i, costs.data());
  i = AddFilterCosts<Sse2Lanes>(row, previous, size, pixelBytes, i, costs.data());
#endif
  for (; i < size; ++i) {
    const unsigned char byte = row[i];
    const int left = row[i - pixelBytes];
    const int above = previous[i];
    const int aboveLeft = previous[i - pixelBytes];
    costs[0] += SignedMagnitude(byte);
    costs[1] += SignedMagnitude(static_cast<unsigned char>(byte - left));
    costs[2] += SignedMagnitude(static_cast<unsigned char>(byte - above));
    costs[3] += SignedMagnitude(static_cast<unsigned char>(byte - ((left + above) >> 1)));
    costs[4] += SignedMagnitude(static_cast<unsigned char>(byte - PaethPredictor(left, above, aboveLeft)));
  }
  return costs;
}

// Filters row into out (the filter byte, then the filtered bytes) with the
// filter whose bytes have the least signed magnitude (the first on a tie), as
// libpng chooses for such pictures: measured in one pass, then only the
// chosen filter written.
void FilterRow(const unsigned char* row, const unsigned char* previous, size_t size, size_t pixelBytes,
               unsigned char* out) {
  const std::array<uint64_t, 5> costs = FilterCosts(row, previous, size, pixelBytes);
  const size_t best = static_cast<size_t>(std::min_element(costs.begin(), costs.end()) - costs.begin());
  out[0] = static_cast<unsigned char>(best);
  unsigned char* filtered = out + 1;
  switch (best) {
    case 1:
      SubRow(row, size, pixelBytes, filtered);
      break;
    case 2:
      UpRow(row, previous, size, filtered);
      break;
    case 3:
      AverageRow(row, previous, size, pixelBytes, filtered);
      break;
    case 4:
      PaethRow(row, previous, size, pixelBytes, filtered);
      break;
    default:
      std::memcpy(filtered, row, size);
  }
}

// One band of rows, filtered and deflated: an IDAT chunk of its part of the
// zlib stream, and the Adler-32 of its filtered bytes.
struct Band {
  int32_t first = 0;
  int32_t end = 0;
  ChunkBytes chunk;
  uLong adler = 1;
  size_t filteredBytes = 0;
};

struct BandShape {
  int colourChannels = 3;
  bool alpha = false;
  size_t rowBytes = 0;
  size_t pixelBytes = 0;
  int level = 1;
  bool last = false;  // the stream's final band
  bool first = false;
};

// A band's filtered bytes to deflate, after the bytes before them (at most
// deflate's window) that prime its dictionary.
struct Deflation {
  const unsigned char* dictionary;
  size_t dictionarySize;
  const unsigned char* input;
  size_t inputSize;  // at most a band and a row: well within 32 bits
  int level;
  bool last;  // the stream's end; else it stops at a byte boundary for the next band
};

// Deflates onto out from written on; returns the end of what was written.
size_t DeflateWithZlib(const Deflation& band, ChunkBytes& out, size_t written) {
  z_stream stream{};
  if (deflateInit2(&stream, band.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw UsageError("cannot deflate the PNG's rows: out of memory");
  }
  struct EndStream {
    z_stream& stream;
    ~EndStream() { deflateEnd(&stream); }
  } ending{stream};
  if (band.dictionarySize > 0) {
    deflateSetDictionary(&stream, band.dictionary, static_cast<uInt>(band.dictionarySize));
  }
  stream.next_in = const_cast<unsigned char*>(band.input);
  stream.avail_in = static_cast<uInt>(band.inputSize);
  const int flush = band.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    if (out.size() - written < 64) out.resize(out.size() * 2);
    stream.next_out = out.data() + written;
    stream.avail_out = static_cast<uInt>(out.size() - written);
    const int result = deflate(&stream, flush);
    written = out.size() - stream.avail_out;
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && result != Z_BUF_ERROR) throw UsageError("cannot deflate the PNG's rows");
    if (flush == Z_SYNC_FLUSH && stream.avail_in == 0 && stream.avail_out > 0) break;
  }
  return written;
}

// Level 1 through ISA-L's igzip at its level 1: about a third of zlib's time
// at level 1, for about as many bytes (1 % fewer on a swirled picture).
size_t DeflateWithIgzip(const Deflation& band, ChunkBytes& out, size_t written) {
  // About 80 KiB of state and 280 KiB for the level, set up by the library
  // itself (isal_deflate_init, and its flag for the level's buffer): not zeroed first.
  const auto stream = std::make_unique_for_overwrite<isal_zstream>();
  isal_deflate_init(stream.get());
  const auto levelBuffer = std::make_unique_for_overwrite<uint8_t[]>(ISAL_DEF_LVL1_DEFAULT);
  stream->level = 1;
  stream->level_buf = levelBuffer.get();
  stream->level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  stream->gzip_flag = IGZIP_DEFLATE;
  stream->flush = band.last ? NO_FLUSH : SYNC_FLUSH;
  stream->end_of_stream = band.last ? 1 : 0;
  if (band.dictionarySize > 0 && isal_deflate_set_dict(stream.get(), const_cast<unsigned char*>(band.dictionary),
                                                       static_cast<uint32_t>(band.dictionarySize)) != COMP_OK) {
    throw UsageError("cannot deflate the PNG's rows");
  }
  stream->next_in = const_cast<unsigned char*>(band.input);
  stream->avail_in = static_cast<uint32_t>(band.inputSize);
  for (;;) {
    if (out.size() - written < 64) out.resize(out.size() * 2);
    stream->next_out = out.data() + written;
    stream->avail_out = static_cast<uint32_t>(std::min<size_t>(out.size() - written, UINT32_MAX));
    if (isal_deflate(stream.get()) != COMP_OK) throw UsageError("cannot deflate the PNG's rows");
    written = static_cast<size_t>(stream->next_out - out.data());
    // Done: the stream's end written, or (a band before the last) every byte in and flushed, with room to spare.
    if (band.last ? stream->internal_state.state == ZSTATE_END : stream->avail_in == 0 && stream->avail_out > 0) break;
  }
  return written;
}

template <class Pixel>
void EncodeBand(const sim::World& world, const BandShape& shape, Band& band) {
  const size_t filteredRow = shape.rowBytes + 1;
  // Rows before the band fill the dictionary, as a single stream would have them in its window.
  const auto dictionaryRows = static_cast<int32_t>((dictionaryBytes + filteredRow - 1) / filteredRow);
  const int32_t start = std::max(0, band.first - dictionaryRows);
  // Every row is written whole, its filter byte first, before deflate reads it.
  const size_t filteredSize = static_cast<size_t>(band.end - start) * filteredRow;
  const auto filteredStore = std::make_unique_for_overwrite<unsigned char[]>(filteredSize);
  unsigned char* const filtered = filteredStore.get();
  Bytes previous(shape.rowBytes, 0);
  Bytes current(shape.rowBytes);
  if (start > 0) RawRow<Pixel>(world, start - 1, shape.colourChannels, shape.alpha, previous.data());
  for (int32_t y = start; y < band.end; ++y) {
    RawRow<Pixel>(world, y, shape.colourChannels, shape.alpha, current.data());
    FilterRow(current.data(), previous.data(), shape.rowBytes, shape.pixelBytes,
              filtered + static_cast<size_t>(y - start) * filteredRow);
    std::swap(previous, current);
  }
  const size_t dictionaryAt = static_cast<size_t>(band.first - start) * filteredRow;
  const unsigned char* input = filtered + dictionaryAt;
  band.filteredBytes = filteredSize - dictionaryAt;
  band.adler = libdeflate_adler32(1, input, band.filteredBytes);

  // The chunk's length and type, then (first band) the zlib header, then the deflated band.
  const size_t head = 8 + (shape.first ? 2 : 0);
  band.chunk.resize(head + band.filteredBytes + band.filteredBytes / 8 + 1024);
  std::memcpy(band.chunk.data() + 4, "IDAT", 4);
  if (shape.first) {
    // Deflate, 32 KiB window, the level's hint, and the check bits that make it a multiple of 31.
    const unsigned levelHint = shape.level <= 1 ? 0 : shape.level <= 5 ? 1 : shape.level == 6 ? 2 : 3;
    const unsigned header = (0x78u << 8) | (levelHint << 6);
    band.chunk[8] = 0x78;
    band.chunk[9] = static_cast<unsigned char>((levelHint << 6) | ((31 - header % 31) % 31));
  }
  const size_t dictionarySize = std::min(dictionaryAt, dictionaryBytes);
  const Deflation deflation{
      filtered + dictionaryAt - dictionarySize, dictionarySize, input, band.filteredBytes, shape.level, shape.last};
  const size_t written =
      shape.level == 1 ? DeflateWithIgzip(deflation, band.chunk, head) : DeflateWithZlib(deflation, band.chunk, head);
  band.chunk.resize(written + 4);
  PutBigEndian32(band.chunk.data(), static_cast<uint32_t>(written - 8));
  PutBigEndian32(band.chunk.data() + written, libdeflate_crc32(0, band.chunk.data() + 4, written - 4));
}

// Runs task(0 .. count-1) on up to threads threads, this one among them;
// rethrows the first failure once all have stopped.
template <class Task>
void RunSpread(size_t count, unsigned threads, const Task& task) {
  std::atomic<size_t> next = 0;
  std::atomic<bool> failed = false;
  std::exception_ptr failure;
  std::atomic_flag failureTaken = ATOMIC_FLAG_INIT;
  auto work = [&] {
    for (size_t index = next++; index < count && !failed; index = next++) {
      try {
        task(index);
      } catch (...) {
        if (!failureTaken.test_and_set()) failure = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  const size_t helperCount = std::min<size_t>(count, std::max(1u, threads)) - 1;
  // A thread that cannot be started (no thread or no memory for it) leaves the
  // work to those that did start; no exception may leave while they run.
  try {
    helpers.reserve(helperCount);
    for (size_t i = 0; i < helperCount; ++i) helpers.emplace_back(work);
  } catch (...) {
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

void Write(OutputFile& file, const unsigned char* bytes, size_t size, int64_t& offset) {
  WriteOutputAt(file, bytes, size, offset);
  offset += static_cast<int64_t>(size);
}

}  // namespace

bool PngFrameOf(std::span<const unsigned char> encoded, PngFrame& frame) {
  frame = PngFrame{};
  if (encoded.size() < pngSignature.size() || !std::equal(pngSignature.begin(), pngSignature.end(), encoded.begin())) {
    return false;
  }
  enum class Place { Start, Before, Pixels, After, End } place = Place::Start;
  for (size_t at = pngSignature.size(); at + 12 <= encoded.size();) {
    const uint32_t size = BigEndian32(&encoded[at]);
    if (size > encoded.size() - at - 12) return false;
    const std::string_view type(reinterpret_cast<const char*>(&encoded[at + 4]), 4);
    const auto whole = encoded.begin() + static_cast<ptrdiff_t>(at);
    const auto end = whole + static_cast<ptrdiff_t>(12 + size);
    if (type == "IHDR") {
      if (place != Place::Start || size != frame.header.size()) return false;
      std::copy(whole + 8, whole + 8 + static_cast<ptrdiff_t>(size), frame.header.begin());
      place = Place::Before;
    } else if (type == "IDAT") {
      if (place != Place::Before && place != Place::Pixels) return false;
      place = Place::Pixels;
    } else if (type == "IEND") {
      if (place != Place::Pixels) return false;
      place = Place::End;
      break;
    } else if (place == Place::Before) {
      frame.before.insert(frame.before.end(), whole, end);
    } else if (place == Place::Pixels || place == Place::After) {
      place = Place::After;
      frame.after.insert(frame.after.end(), whole, end);
    } else {
      return false;
    }
    at += 12 + size;
  }
  return place == Place::End;
}

namespace {

// What OpenImageIO's PNG writer puts before the pixels of a picture in sRGB:
// the gamma of 1/2.2, the sRGB intent (absolute colorimetric), the sRGB
// primaries and white point, and the colour space's name as text. Every
// picture of its writer also has its offset.
Bytes SrgbChunks() {
  Bytes chunks;
  auto add = [&](std::string_view type, Bytes data) {
    const Bytes chunk = Chunk(type, data.data(), data.size());
    chunks.insert(chunks.end(), chunk.begin(), chunk.end());
  };
  auto numbers = [](std::span<const uint32_t> values) {
    Bytes data(4 * values.size());
    size_t at = 0;
    for (const uint32_t value : values) PutBigEndian32(&data[4 * at++], value);
    return data;
  };
  add("gAMA", numbers(std::array{srgbGamma}));
  add("sRGB", Bytes{srgbIntent});
  add("cHRM", numbers(srgbChromaticities));
  return chunks;
}

Bytes OffsetChunk() {
  const Bytes zero(9, 0);  // 0,0 in pixels
  return Chunk("oFFs", zero.data(), zero.size());
}

}  // namespace

void SetSrgbIntent(PngFrame& frame, std::optional<unsigned char> intent) {
  if (!intent) return;
  Bytes& chunks = frame.before;
  for (size_t at = 0; at + 12 <= chunks.size();) {
    const uint32_t size = BigEndian32(&chunks[at]);
    if (size > chunks.size() - at - 12) return;
    if (size == 1 && std::memcmp(&chunks[at + 4], "sRGB", 4) == 0) {
      chunks[at + 8] = *intent;
      PutBigEndian32(&chunks[at + 9], libdeflate_crc32(0, &chunks[at + 4], 5));
      return;
    }
    at += 12 + size;
  }
}

bool OwnPngFrame(const ImageLayout& layout, bool sixteen, PngFrame& frame) {
  const bool srgb = layout.attributes == ImageAttributes{SrgbAttribute()};
  if ((!layout.attributes.empty() && !srgb) || layout.pixelAspect != 1 || !layout.places.empty() ||
      (layout.colourChannels != 1 && layout.colourChannels != 3)) {
    return false;
  }
  frame = PngFrame{};
  PutBigEndian32(&frame.header[0], 1);
  PutBigEndian32(&frame.header[4], 1);
  frame.header[8] = sixteen ? 16 : 8;
  frame.header[9] = static_cast<unsigned char>((layout.colourChannels == 3 ? 2 : 0) | (layout.hasAlpha ? 4 : 0));
  if (srgb) frame.before = SrgbChunks();
  const Bytes offset = OffsetChunk();
  frame.before.insert(frame.before.end(), offset.begin(), offset.end());
  if (srgb) {
    const Bytes chunk =
        Chunk("tEXt", reinterpret_cast<const unsigned char*>(srgbColourSpaceText.data()), srgbColourSpaceText.size());
    frame.before.insert(frame.before.end(), chunk.begin(), chunk.end());
  }
  SetSrgbIntent(frame, layout.srgbIntent);
  return true;
}

bool WritePngInBands(const sim::World& world, const PngFrame& libraryFrame, int colourChannels, bool alpha, int level,
                     unsigned threads, OutputFile& file) {
  const bool sixteen = world.depth() == sim::PixelDepth::Sixteen;
  if ((world.depth() != sim::PixelDepth::Eight && !sixteen) || (colourChannels != 1 && colourChannels != 3)) {
    return false;
  }
  PngFrame frame = libraryFrame;
  // The frame's header must say what these rows are: one pixel of the sample
  // size and the channels, no interlacing.
  const unsigned char colourType = static_cast<unsigned char>((colourChannels == 3 ? 2 : 0) | (alpha ? 4 : 0));
  const std::array<unsigned char, 5> expected = {static_cast<unsigned char>(sixteen ? 16 : 8), colourType, 0, 0, 0};
  if (BigEndian32(&frame.header[0]) != 1 || BigEndian32(&frame.header[4]) != 1 ||
      !std::equal(expected.begin(), expected.end(), frame.header.begin() + 8)) {
    return false;
  }
  const int channels = colourChannels + (alpha ? 1 : 0);
  PutBigEndian32(&frame.header[0], static_cast<uint32_t>(world.width()));
  PutBigEndian32(&frame.header[4], static_cast<uint32_t>(world.height()));

  BandShape shape;
  shape.colourChannels = colourChannels;
  shape.alpha = alpha;
  shape.pixelBytes = static_cast<size_t>(channels) * (sixteen ? 2 : 1);
  shape.rowBytes = shape.pixelBytes * static_cast<size_t>(world.width());
  shape.level = std::clamp(level, 0, 9);
  const auto bandRows = static_cast<int32_t>(std::max<size_t>(1, bandBytes / (shape.rowBytes + 1)));
  std::vector<Band> bands;
  for (int32_t first = 0; first < world.height(); first += bandRows) {
    bands.push_back(Band{first, std::min(world.height(), first + bandRows), {}, 1, 0});
  }
  RunSpread(bands.size(), threads, [&](size_t index) {
    BandShape own = shape;
    own.first = index == 0;
    own.last = index + 1 == bands.size();
    if (sixteen) {
      EncodeBand<Pixel16>(world, own, bands[index]);
    } else {
      EncodeBand<Pixel8>(world, own, bands[index]);
    }
  });
  uLong adler = bands.front().adler;
  for (size_t i = 1; i < bands.size(); ++i) {
    adler = adler32_combine(adler, bands[i].adler, static_cast<z_off_t>(bands[i].filteredBytes));
  }
  std::array<unsigned char, 4> check{};
  PutBigEndian32(check.data(), static_cast<uint32_t>(adler));

  int64_t offset = 0;
  Write(file, pngSignature.data(), pngSignature.size(), offset);
  const Bytes header = Chunk("IHDR", frame.header.data(), frame.header.size());
  Write(file, header.data(), header.size(), offset);
  Write(file, frame.before.data(), frame.before.size(), offset);
  for (Band& band : bands) {
    Write(file, band.chunk.data(), band.chunk.size(), offset);
    ChunkBytes().swap(band.chunk);
  }
  const Bytes checkChunk = Chunk("IDAT", check.data(), check.size());
  Write(file, checkChunk.data(), checkChunk.size(), offset);
  Write(file, frame.after.data(), frame.after.size(), offset);
  const Bytes end = Chunk("IEND", nullptr, 0);
  Write(file, end.data(), end.size(), offset);
  return true;
}

}  // namespace velko::frontend
