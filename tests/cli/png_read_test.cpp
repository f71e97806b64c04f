// PNG pixels decoded by the tool's own reader equal OpenImageIO's reading of
// the same file, for every kind it takes (files made here, row by row with a
// chosen filter, so that all five filters and odd chunk layouts occur); kinds
// it does not take are left to OpenImageIO; a damaged file is refused in the
// tool's words, without the library's own error line.
#include <OpenImageIO/imageio.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frontend/image_io.h"
#include "frontend/png_read.h"
#include "frontend/text_parse.h"
#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;
using frontend::PngOutcome;

std::string BigEndian32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::string Chunk(const std::string& type, const std::string& data) {
  const std::string typed = type + data;
  const auto crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
  return BigEndian32(static_cast<uint32_t>(data.size())) + typed + BigEndian32(crc);
}

// A PNG made byte by byte. Samples vary from pixel to pixel and row to row,
// alpha included, so that every filter leaves bytes of its own.
struct PngFixture {
  const char* name;
  int width = 13, height = 6, channels = 4;
  bool sixteen = false;
  std::vector<int> filters = {0, 1, 2, 3, 4};  // row y takes filters[y % size]
  bool palette = false;                        // colour type 3: channels 3, a palette of 256
  size_t idatBytes = 0;                        // 0: one IDAT chunk, else chunks of this many bytes
  std::vector<std::pair<std::string, std::string>> before = {}, after = {};  // chunks around the pixel data
  bool end = true;                                                           // an IEND
  std::string trailing = {};                                                 // bytes after IEND
  int rowsDeflated = -1;                                                     // -1: all
  std::string streamTail = {};  // bytes after the zlib stream, in the last IDAT
};

size_t PixelBytes(const PngFixture& png) {
  return png.palette ? 1 : static_cast<size_t>(png.channels) * (png.sixteen ? 2 : 1);
}

std::string RawRow(const PngFixture& png, int y) {
  std::string row;
  for (int x = 0; x < png.width; ++x) {
    for (size_t c = 0; c < PixelBytes(png); ++c) {
      // Smooth ramps with a little noise and a few jumps, so that the Paeth
      // predictor meets its ties, and bytes that wrap around.
      const auto hash = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                        static_cast<uint32_t>(c + 1) * 83492791u;
      const int value = x * 2 + y * 3 + static_cast<int>(c) * 60 + static_cast<int>(hash % 5) + (x % 5 == 0 ? 200 : 0);
      row.push_back(static_cast<char>(png.palette ? (x * 7 + y * 3) % 256 : value % 256));
    }
  }
  return row;
}

int Paeth(int left, int above, int aboveLeft) {
  const int p = left + above - aboveLeft;
  const int toLeft = std::abs(p - left), toAbove = std::abs(p - above), toAboveLeft = std::abs(p - aboveLeft);
  if (toLeft <= toAbove && toLeft <= toAboveLeft) return left;
  return toAbove <= toAboveLeft ? above : aboveLeft;
}

std::string FilteredRow(const std::string& row, const std::string& previous, size_t pixelBytes, int filter) {
  std::string out(1, static_cast<char>(filter));
  for (size_t i = 0; i < row.size(); ++i) {
    const int left = i >= pixelBytes ? static_cast<unsigned char>(row[i - pixelBytes]) : 0;
    const int above = static_cast<unsigned char>(previous[i]);
    const int aboveLeft = i >= pixelBytes ? static_cast<unsigned char>(previous[i - pixelBytes]) : 0;
    const int predicted = filter == 1   ? left
                          : filter == 2 ? above
                          : filter == 3 ? (left + above) / 2
                          : filter == 4 ? Paeth(left, above, aboveLeft)
                                        : 0;
    out.push_back(static_cast<char>(static_cast<unsigned char>(row[i]) - predicted));
  }
  return out;
}

std::string PngBytes(const PngFixture& png) {
  const int colourType = png.palette ? 3 : std::vector<int>{0, 4, 2, 6}[static_cast<size_t>(png.channels - 1)];
  std::string header = BigEndian32(static_cast<uint32_t>(png.width)) + BigEndian32(static_cast<uint32_t>(png.height));
  header += {static_cast<char>(png.sixteen ? 16 : 8), static_cast<char>(colourType), 0, 0, 0};
  std::string file = "\x89PNG\r\n\x1a\n" + Chunk("IHDR", header);
  if (png.palette) {
    std::string entries;
    for (int i = 0; i < 256; ++i)
      entries += {static_cast<char>(i), static_cast<char>(255 - i), static_cast<char>(i * 3)};
    file += Chunk("PLTE", entries);
  }
  for (const auto& [type, data] : png.before) file += Chunk(type, data);
  std::string filtered;
  std::string previous(static_cast<size_t>(png.width) * PixelBytes(png), '\0');
  const int rows = png.rowsDeflated < 0 ? png.height : png.rowsDeflated;
  for (int y = 0; y < rows; ++y) {
    const std::string row = RawRow(png, y);
    filtered += FilteredRow(row, previous, PixelBytes(png), png.filters[static_cast<size_t>(y) % png.filters.size()]);
    previous = row;
  }
  std::string deflated(compressBound(static_cast<uLong>(filtered.size())), '\0');
  uLongf size = static_cast<uLongf>(deflated.size());
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(filtered.data()),
                      static_cast<uLong>(filtered.size()), 6),
            Z_OK);
  deflated.resize(size);
  deflated += png.streamTail;
  const size_t piece = png.idatBytes == 0 ? deflated.size() : png.idatBytes;
  for (size_t at = 0; at < deflated.size(); at += piece) file += Chunk("IDAT", deflated.substr(at, piece));
  for (const auto& [type, data] : png.after) file += Chunk(type, data);
  if (png.end) file += Chunk("IEND", "");
  return file + png.trailing;
}

// The file as OpenImageIO reads it (straight colour), laid out as a world.
std::optional<sim::World> LibraryReading(const fs::path& path) {
  OIIO::ImageSpec hints;
  hints.attribute("oiio:UnassociatedAlpha", 1);
  auto input = OIIO::ImageInput::open(path.string(), &hints);
  if (!input) {
    (void)OIIO::geterror();
    return std::nullopt;
  }
  const OIIO::ImageSpec spec = input->spec();
  const bool sixteen = spec.format == OIIO::TypeDesc::UINT16;
  std::vector<uint16_t> samples(spec.image_pixels() * static_cast<size_t>(spec.nchannels));
  if (!input->read_image(0, 0, 0, spec.nchannels, sixteen ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8,
                         samples.data()) ||
      input->has_error()) {
    (void)input->geterror();
    return std::nullopt;
  }
  sim::World world(spec.width, spec.height, sixteen ? sim::PixelDepth::Sixteen : sim::PixelDepth::Eight);
  const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
  const int n = spec.nchannels;
  for (int y = 0; y < spec.height; ++y) {
    for (int x = 0; x < spec.width; ++x) {
      const size_t first =
          (static_cast<size_t>(y) * static_cast<size_t>(spec.width) + static_cast<size_t>(x)) * static_cast<size_t>(n);
      auto sample = [&](int c) -> int {
        return sixteen ? samples[first + static_cast<size_t>(c)] : bytes[first + static_cast<size_t>(c)];
      };
      const int red = sample(0), green = sample(n >= 3 ? 1 : 0), blue = sample(n >= 3 ? 2 : 0);
      const int alpha = n == 2 || n == 4 ? sample(n - 1) : (sixteen ? 65535 : 255);
      if (sixteen) {
        world.at<Pixel16>(x, y) = Pixel16{static_cast<uint16_t>(alpha), static_cast<uint16_t>(red),
                                          static_cast<uint16_t>(green), static_cast<uint16_t>(blue)};
      } else {
        world.at<Pixel8>(x, y) = Pixel8{static_cast<uint8_t>(alpha), static_cast<uint8_t>(red),
                                        static_cast<uint8_t>(green), static_cast<uint8_t>(blue)};
      }
    }
  }
  return world;
}

frontend::PngDecoded OwnReading(const PngFixture& png, const fs::path& path, sim::World& world) {
  const frontend::PngRows rows{png.width, png.height, png.palette ? 3 : png.channels, png.sixteen};
  return frontend::ReadPngPixels(path.string(), rows, world);
}

sim::World EmptyWorld(const PngFixture& png) {
  return sim::World(png.width, png.height, png.sixteen ? sim::PixelDepth::Sixteen : sim::PixelDepth::Eight);
}

class PngKinds : public ::testing::TestWithParam<PngFixture> {};

// Decoded here, the same pixels as OpenImageIO's, directly and through ReadImage.
TEST_P(PngKinds, DecodeAsTheLibraryDoes) {
  const PngFixture& png = GetParam();
  const fs::path path = ScratchFolder() / "in.png";
  WriteBytes(path, PngBytes(png));
  const std::optional<sim::World> expected = LibraryReading(path);
  ASSERT_TRUE(expected) << "the library does not read the fixture";
  sim::World own = EmptyWorld(png);
  const frontend::PngDecoded decoded = OwnReading(png, path, own);
  ASSERT_EQ(decoded.outcome, PngOutcome::Read) << decoded.damage;
  EXPECT_TRUE(sim::SamePixels(own, *expected));
  EXPECT_TRUE(sim::SamePixels(frontend::ReadImage(path.string(), std::nullopt).world, *expected));
}

INSTANTIATE_TEST_SUITE_P(
    Taken, PngKinds,
    ::testing::Values(PngFixture{"Rgba8"}, PngFixture{"Rgb8", 13, 6, 3, false, {4, 3, 2, 1, 0}},
                      PngFixture{"Grey8", 9, 5, 1}, PngFixture{"GreyAlpha8", 7, 5, 2},
                      PngFixture{"Rgba16", 11, 5, 4, true}, PngFixture{"Rgb16", 11, 5, 3, true, {3, 4, 0, 1, 2}},
                      PngFixture{"Grey16", 10, 5, 1, true}, PngFixture{"GreyAlpha16", 9, 5, 2, true},
                      PngFixture{"OnePixelRows", 1, 10, 4, false, {0, 1, 2, 3, 4, 4, 3, 2, 1}},
                      PngFixture{"OnePixelRows16", 1, 6, 3, true}, PngFixture{"OneRow", 23, 1, 3, false, {4}},
                      PngFixture{"ChunksOfSevenBytes", 31, 9, 4, false, {4, 1, 3}, false, 7},
                      PngFixture{.name = "ChunksAround",
                                 .before = {{"gAMA", BigEndian32(45455)}, {"sBIT", "\x05\x05\x05\x05"}},
                                 .after = {{"tEXt", std::string("Comment\0after the pixels", 24)}}},
                      PngFixture{.name = "DataAfterTheEnd", .trailing = "not a chunk, and then some"},
                      PngFixture{.name = "NoEnd", .end = false}),
    [](const ::testing::TestParamInfo<PngFixture>& kind) { return std::string(kind.param.name); });

// Kinds and files left to OpenImageIO, which reads them as before.
TEST(PngLeftToLibrary, KindsNotTaken) {
  const std::vector<PngFixture> cases = {
      PngFixture{.name = "Palette", .channels = 3, .palette = true},
      PngFixture{.name = "TransparentColour", .channels = 3, .before = {{"tRNS", std::string("\0\1\0\2\0\3", 6)}}},
      PngFixture{.name = "GreyTransparent", .channels = 1, .before = {{"tRNS", std::string("\0\7", 2)}}},
      PngFixture{.name = "BytesAfterTheStream", .streamTail = "tail"},
  };
  for (const PngFixture& png : cases) {
    SCOPED_TRACE(png.name);
    const fs::path path = ScratchFolder() / "in.png";
    WriteBytes(path, PngBytes(png));
    sim::World own = EmptyWorld(png);
    EXPECT_EQ(OwnReading(png, path, own).outcome, PngOutcome::NotTaken);
    const std::optional<sim::World> expected = LibraryReading(path);
    if (expected && expected->depth() == own.depth()) {
      EXPECT_TRUE(sim::SamePixels(frontend::ReadImage(path.string(), std::nullopt).world, *expected));
    }
  }
}

// A file whose header disagrees with what the caller was told is not decoded.
TEST(PngLeftToLibrary, HeaderOtherThanSaid) {
  const PngFixture png{"Rgba8"};
  const fs::path path = ScratchFolder() / "in.png";
  WriteBytes(path, PngBytes(png));
  for (const frontend::PngRows& rows :
       {frontend::PngRows{13, 6, 3, false}, frontend::PngRows{13, 7, 4, false}, frontend::PngRows{12, 6, 4, false}}) {
    sim::World world(rows.width, rows.height, sim::PixelDepth::Eight);
    EXPECT_EQ(frontend::ReadPngPixels(path.string(), rows, world).outcome, PngOutcome::NotTaken);
  }
  sim::World deeper(13, 6, sim::PixelDepth::Sixteen);
  EXPECT_EQ(frontend::ReadPngPixels(path.string(), {13, 6, 4, true}, deeper).outcome, PngOutcome::NotTaken);
}

struct DamageCase {
  const char* name;
  std::string (*damage)(std::string bytes);
};

// Where the pixel data starts in a fixture of one IDAT chunk (after its length and type).
size_t PixelDataAt(const std::string& bytes) { return bytes.find("IDAT") + 4; }

std::string WithCrcOfIdat(std::string bytes) {
  const size_t at = bytes.find("IDAT");
  const size_t length =
      static_cast<size_t>(static_cast<unsigned char>(bytes[at - 2]) << 8 | static_cast<unsigned char>(bytes[at - 1]));
  const auto crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(length + 4)));
  bytes.replace(at + 4 + length, 4, BigEndian32(crc));
  return bytes;
}

const std::vector<DamageCase>& DamageCases() {
  static const std::vector<DamageCase> cases = {
      {"CutInThePixels", [](std::string bytes) { return bytes.substr(0, PixelDataAt(bytes) + 40); }},
      {"CrcError",
       [](std::string bytes) {
         bytes[PixelDataAt(bytes) + 20] ^= 0x10;
         return bytes;
       }},
      {"CorruptStream",
       [](std::string bytes) {
         for (size_t i = 0; i < 16; ++i) bytes[PixelDataAt(bytes) + 4 + i] = '\xff';
         return WithCrcOfIdat(bytes);
       }},
  };
  return cases;
}

// Refused by the reader and by ReadImage, in the tool's words.
TEST(PngDamage, RefusedInTheToolsWords) {
  for (const DamageCase& damage : DamageCases()) {
    SCOPED_TRACE(damage.name);
    const PngFixture png{"Rgba8", 40, 20};
    const fs::path path = ScratchFolder() / "in.png";
    WriteBytes(path, damage.damage(PngBytes(png)));
    sim::World own = EmptyWorld(png);
    EXPECT_EQ(OwnReading(png, path, own).outcome, PngOutcome::Damaged);
    try {
      frontend::ReadImage(path.string(), std::nullopt);
      ADD_FAILURE() << "read";
    } catch (const frontend::UsageError& error) {
      EXPECT_NE(std::string(error.what()).find("the file is damaged"), std::string::npos) << error.what();
    }
  }
  // Rows missing from a whole stream, and a filter PNG does not have.
  const PngFixture shortRows{.name = "ShortRows", .rowsDeflated = 4};
  const PngFixture unknownFilter{.name = "UnknownFilter", .filters = {0, 1, 5}};
  for (const PngFixture& png : {shortRows, unknownFilter}) {
    SCOPED_TRACE(png.name);
    const fs::path path = ScratchFolder() / "in.png";
    WriteBytes(path, PngBytes(png));
    sim::World own = EmptyWorld(png);
    EXPECT_EQ(OwnReading(png, path, own).outcome, PngOutcome::Damaged);
    EXPECT_THROW(frontend::ReadImage(path.string(), std::nullopt), frontend::UsageError);
  }
}

// With salvage, the rows before the damage are the file's and the rest stay transparent.
TEST(PngDamage, SalvageKeepsTheRowsBeforeIt) {
  const PngFixture png{"Rgba8", 40, 20};
  const std::string whole = PngBytes(png);
  const fs::path folder = ScratchFolder();
  WriteBytes(folder / "whole.png", whole);
  WriteBytes(folder / "cut.png", whole.substr(0, PixelDataAt(whole) + (whole.size() - PixelDataAt(whole)) / 2));
  sim::World expected = EmptyWorld(png), salvaged = EmptyWorld(png);
  ASSERT_EQ(OwnReading(png, folder / "whole.png", expected).outcome, PngOutcome::Read);
  const frontend::PngRows rows{png.width, png.height, png.channels, png.sixteen};
  EXPECT_EQ(frontend::ReadPngPixels((folder / "cut.png").string(), rows, salvaged, true).outcome, PngOutcome::Damaged);
  int same = 0;
  while (same < png.height &&
         std::memcmp(salvaged.row<Pixel8>(same), expected.row<Pixel8>(same), sizeof(Pixel8) * 40) == 0) {
    ++same;
  }
  EXPECT_GT(same, 0);
  EXPECT_LT(same, png.height);
  for (int y = same + 1; y < png.height; ++y) {
    for (int x = 0; x < png.width; ++x) EXPECT_EQ(salvaged.at<Pixel8>(x, y).alpha, 0) << x << "," << y;
  }
}

// The tool says why and nothing else; --allow-damaged renders what can be read, and says so.
TEST(PngDamage, ToolSaysItOnce) {
  const fs::path folder = ScratchFolder();
  const PngFixture png{"Rgba8", 40, 20};
  WriteBytes(folder / "cut.png", DamageCases()[0].damage(PngBytes(png)));
  const ToolRun refused = RunTool({(folder / "cut.png").string(), (folder / "out.png").string(), "--quiet"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.errorText.find("the file is damaged (it ends within its pixel data)"), std::string::npos)
      << refused.errorText;
  EXPECT_EQ(refused.errorText.find("libpng"), std::string::npos) << refused.errorText;
  EXPECT_FALSE(fs::exists(folder / "out.png"));
  const ToolRun allowed = RunTool({(folder / "cut.png").string(), (folder / "out.png").string(), "--allow-damaged"});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.errorText;
  EXPECT_NE(allowed.errorText.find("is damaged (it ends within its pixel data): rendering what could be read"),
            std::string::npos)
      << allowed.errorText;
  EXPECT_EQ(allowed.errorText.find("libpng"), std::string::npos) << allowed.errorText;
  EXPECT_TRUE(fs::exists(folder / "out.png"));
}

}  // namespace
}  // namespace velko::cli::testing
