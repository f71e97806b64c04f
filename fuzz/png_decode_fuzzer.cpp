// Fuzz target: the tool's own PNG decoder on a file's bytes. The rows it is
// told to expect are the ones the file's IHDR names, where that is a kind the
// decoder takes and at most 2^16 pixels (else a 4 x 3 RGBA picture), so that
// most inputs reach the chunks, the inflating and the filters. Each input is
// decoded twice, plainly and salvaging what it can; any breach aborts with a
// description:
//  - the decoder throws, or reads or writes out of bounds (the sanitizers);
//  - a whole file (outcome Read) decodes to other pixels when salvaging, or
//    the two readings disagree about whether the file is taken or damaged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>

#include "frontend/png_read.h"
#include "sim/engine/world.h"

namespace {

[[noreturn]] void Breach(const std::string& what) {
  std::fprintf(stderr, "velko PNG decode fuzzer: %s\n", what.c_str());
  std::abort();
}

uint32_t BigEndian32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

// The rows the file's header names, when the decoder could take them.
velko::frontend::PngRows RowsOf(const uint8_t* data, size_t size) {
  velko::frontend::PngRows rows{4, 3, 4, false};
  if (size < 8 + 8 + 13 || std::memcmp(data + 12, "IHDR", 4) != 0) return rows;
  const uint32_t width = BigEndian32(data + 16), height = BigEndian32(data + 20);
  const int channels = data[25] == 0 ? 1 : data[25] == 4 ? 2 : data[25] == 2 ? 3 : data[25] == 6 ? 4 : 0;
  if (width < 1 || height < 1 || uint64_t{width} * height > 65536 || channels == 0 ||
      (data[24] != 8 && data[24] != 16)) {
    return rows;
  }
  return {static_cast<int32_t>(width), static_cast<int32_t>(height), channels, data[24] == 16};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velko;
  const frontend::PngRows rows = RowsOf(data, size);
  const sim::PixelDepth depth = rows.sixteen ? sim::PixelDepth::Sixteen : sim::PixelDepth::Eight;
  sim::World plain(rows.width, rows.height, depth), salvaged(rows.width, rows.height, depth);
  const std::span<const unsigned char> file(data, size);
  try {
    const frontend::PngDecoded first = frontend::DecodePngPixels(file, rows, plain);
    const frontend::PngDecoded second = frontend::DecodePngPixels(file, rows, salvaged, true);
    if (first.outcome != second.outcome) Breach("salvaging changed the outcome");
    if (first.outcome == frontend::PngOutcome::Read && !sim::SamePixels(plain, salvaged)) {
      Breach("a whole file decoded to other pixels when salvaging");
    }
    if (first.outcome == frontend::PngOutcome::Damaged && (first.damage.empty() || first.damage != second.damage)) {
      Breach("damage without a description, or described twice alike differently");
    }
  } catch (const std::exception& error) {
    Breach(std::string("the decoder threw: ") + error.what());
  }
  return 0;
}
