// PNG pixels decoded by the tool's own reader equal OpenImageIO's reading of
// the same file, for every kind it takes (files made here, row by row with a
// chosen filter, so that all five filters and odd chunk layouts occur); kinds
// it does not take are left to OpenImageIO; a damaged file is refused in the
// tool's words, without the library's own error line. A plain PNG, read and
// written without the picture library, comes out as the library's reading and
// writing of it would.
#include <OpenImageIO/imageio.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "frontend/exif.h"
#include "frontend/image_io.h"
#include "frontend/picture_library.h"
#include "frontend/png_bands.h"
#include "frontend/png_format.h"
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

// A zlib stream of the bytes, at level 6.
std::string Deflated(const std::string& text) {
  std::string deflated(compressBound(static_cast<uLong>(text.size())), '\0');
  uLongf size = static_cast<uLongf>(deflated.size());
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                      static_cast<uLong>(text.size()), 6),
            Z_OK);
  deflated.resize(size);
  return deflated;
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
  std::string deflated = Deflated(filtered) + png.streamTail;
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

// Kinds and files left to OpenImageIO, which reads them as before. What the
// chunks before the pixels show is known without reading the file whole, which
// the library then reads alone, once; bytes after the stream only decoding shows.
TEST(PngLeftToLibrary, KindsNotTaken) {
  struct Case {
    PngFixture png;
    bool readWholeFirst;
  };
  const std::vector<Case> cases = {
      {PngFixture{.name = "Palette", .channels = 3, .palette = true}, false},
      {PngFixture{.name = "TransparentColour",
                  .channels = 3,
                  .before = {{"gAMA", BigEndian32(45455)}, {"tRNS", std::string("\0\1\0\2\0\3", 6)}}},
       false},
      {PngFixture{.name = "GreyTransparent", .channels = 1, .before = {{"tRNS", std::string("\0\7", 2)}}}, false},
      {PngFixture{.name = "BytesAfterTheStream", .streamTail = "tail"}, true},
  };
  for (const auto& [png, readWholeFirst] : cases) {
    SCOPED_TRACE(png.name);
    const fs::path path = ScratchFolder() / "in.png";
    WriteBytes(path, PngBytes(png));
    std::vector<unsigned char> bytes;
    (void)frontend::ReadPng(path.string(), std::nullopt, bytes);
    EXPECT_EQ(bytes.size(), readWholeFirst ? fs::file_size(path) : 0u);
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

// The picture library's reading of a file, as ReadImage would give it.
frontend::LoadedImage LibraryImage(const fs::path& path) {
  std::optional<frontend::LoadedImage> image;
  std::string error;
  const int32_t code = frontend::PictureLibrary("").readImage(path.string(), {}, std::nullopt, false, image, error);
  EXPECT_EQ(code, frontend::PictureCallDone) << error;
  return image ? std::move(*image) : frontend::LoadedImage{sim::World(1, 1, sim::PixelDepth::Eight), {}, {}, {}, {}};
}

void ExpectSameLayout(const frontend::ImageLayout& own, const frontend::ImageLayout& library) {
  EXPECT_EQ(own.colourChannels, library.colourChannels);
  EXPECT_EQ(own.hasAlpha, library.hasAlpha);
  EXPECT_EQ(own.fileType, library.fileType);
  EXPECT_EQ(own.channelNames, library.channelNames);
  EXPECT_EQ(own.channelTypes, library.channelTypes);
  EXPECT_EQ(own.places.size(), library.places.size());
  EXPECT_EQ(own.extraWorlds, library.extraWorlds);
  EXPECT_EQ(own.namedChannels, library.namedChannels);
  const frontend::PictureWindows &a = own.windows, &b = library.windows;
  EXPECT_EQ(std::vector<int>({a.x, a.y, a.fullX, a.fullY, a.fullWidth, a.fullHeight}),
            std::vector<int>({b.x, b.y, b.fullX, b.fullY, b.fullWidth, b.fullHeight}));
  EXPECT_EQ(own.pixelAspect, library.pixelAspect);
  EXPECT_TRUE(own.attributes == library.attributes)
      << own.attributes.size() << " against " << library.attributes.size();
  EXPECT_EQ(own.compression, library.compression);
  EXPECT_EQ(own.srgbIntent, library.srgbIntent);
}

// What OpenImageIO's writer puts around the pixels of a picture in sRGB.
const std::vector<std::pair<std::string, std::string>> librarySrgbChunks = {
    {"gAMA", BigEndian32(45455)},
    {"sRGB", "\x03"},
    {"cHRM", BigEndian32(31270) + BigEndian32(32900) + BigEndian32(64000) + BigEndian32(33000) + BigEndian32(30000) +
                 BigEndian32(60000) + BigEndian32(15000) + BigEndian32(6000)},
    {"oFFs", std::string(9, '\0')},
    {"tEXt", std::string("oiio:ColorSpace\0sRGB", 20)}};

// A plain PNG is read here whole, header and all, as the library reads it:
// the same pixels, layout and attributes, and the same header for the checks
// before reading. Anything the library would read as more is left to it.
TEST(PlainPng, ReadAsTheLibraryReadsIt) {
  struct Case {
    PngFixture png;
    bool plain;
    std::string uncarried = {};  // a chunk that the tool, not the library, says is left out
  };
  const std::vector<Case> cases = {
      {PngFixture{"Rgba8"}, true},
      {PngFixture{"Grey8", 9, 5, 1}, true},
      {PngFixture{.name = "GreyAlpha16", .channels = 2, .sixteen = true, .idatBytes = 9}, true},
      {PngFixture{.name = "Rgb16Offset",
                  .channels = 3,
                  .sixteen = true,
                  .before = {{"oFFs", BigEndian32(static_cast<uint32_t>(-3)) + BigEndian32(2) + std::string(1, '\0')}}},
       true},
      {PngFixture{.name = "SrgbPerceptual", .before = {{"sRGB", std::string(1, '\0')}}}, true},
      {PngFixture{.name = "WrittenByTheLibrary", .before = librarySrgbChunks}, true},
      {PngFixture{.name = "Resolution", .before = {{"pHYs", BigEndian32(2835) + BigEndian32(2835) + "\x01"}}}, false},
      {PngFixture{.name = "GammaAlone", .before = {{"gAMA", BigEndian32(45455)}}}, false},
      {PngFixture{.name = "OtherText", .before = {{"tEXt", std::string("Comment\0hello", 13)}}}, false},
      {PngFixture{.name = "TextAfterThePixels", .after = {{"tEXt", std::string("oiio:ColorSpace\0sRGB", 20)}}}, false},
      {PngFixture{.name = "OffsetInMicrometres", .before = {{"oFFs", BigEndian32(5) + BigEndian32(7) + "\x01"}}}, false,
       "oFFs (offset)"},
      {PngFixture{.name = "SignificantBits", .before = {{"sBIT", "\x05\x05\x05\x05"}}}, false,
       "sBIT (significant bits)"},
      {PngFixture{.name = "DataAfterTheEnd", .trailing = "not a chunk"}, false},
      {PngFixture{.name = "NoEnd", .end = false}, false},
      {PngFixture{.name = "Palette", .channels = 3, .palette = true}, false},
      // Files beyond the start the walk reads first, the rest read when it goes on.
      {PngFixture{.name = "Large", .width = 400, .height = 300, .sixteen = true, .idatBytes = 8192}, true},
      {PngFixture{.name = "LargeTextAfterThePixels",
                  .width = 400,
                  .height = 300,
                  .sixteen = true,
                  .after = {{"tEXt", std::string("oiio:ColorSpace\0sRGB", 20)}}},
       false},
  };
  for (const auto& [png, plain, uncarried] : cases) {
    SCOPED_TRACE(png.name);
    const fs::path path = ScratchFolder() / "in.png";
    WriteBytes(path, PngBytes(png));
    EXPECT_EQ(frontend::PlainPngHeader(path.string()).has_value(), plain);
    const frontend::LoadedImage own = frontend::ReadImage(path.string(), std::nullopt);
    const frontend::LoadedImage library = LibraryImage(path);
    EXPECT_TRUE(sim::SamePixels(own.world, library.world));
    ExpectSameLayout(own.layout, library.layout);
    std::vector<std::string> libraryWarnings = library.warnings;
    if (!uncarried.empty()) {
      libraryWarnings.push_back("\"" + path.string() + "\": its PNG chunk " + uncarried +
                                " is not carried into the output");
    }
    EXPECT_EQ(own.warnings, libraryWarnings);
    EXPECT_TRUE(own.extraWorlds.empty() && own.subimages.empty());
    frontend::ImageHeader libraryHeader;
    std::string error;
    ASSERT_EQ(frontend::PictureLibrary("").readHeader(path.string(), libraryHeader, error), frontend::PictureCallDone);
    const frontend::ImageHeader header = frontend::RequireReadableImage(path.string());
    EXPECT_EQ(
        std::vector<int64_t>({header.size.width, header.size.height, header.windows.x, header.windows.y,
                              header.windows.fullWidth, header.worldPixels}),
        std::vector<int64_t>({libraryHeader.size.width, libraryHeader.size.height, libraryHeader.windows.x,
                              libraryHeader.windows.y, libraryHeader.windows.fullWidth, libraryHeader.worldPixels}));
    EXPECT_EQ(header.depth, libraryHeader.depth);
  }
  // At a depth other than its own, a plain PNG is the library's to read.
  const fs::path plainPath = ScratchFolder() / "in.png";
  WriteBytes(plainPath, PngBytes(PngFixture{"Rgba8"}));
  std::optional<frontend::LoadedImage> deeper;
  std::string error;
  ASSERT_EQ(
      frontend::PictureLibrary("").readImage(plainPath.string(), {}, sim::PixelDepth::Sixteen, false, deeper, error),
      frontend::PictureCallDone);
  EXPECT_TRUE(sim::SamePixels(frontend::ReadImage(plainPath.string(), sim::PixelDepth::Sixteen).world, deeper->world));
  // An ancillary chunk whose CRC is wrong is the library's to judge.
  std::string badCrc = Chunk("gAMA", BigEndian32(45455));
  badCrc.back() = static_cast<char>(badCrc.back() ^ 1);
  std::string bytes = PngBytes(PngFixture{"Rgba8"});
  bytes.insert(bytes.find("IDAT") - 4, badCrc);
  const fs::path path = ScratchFolder() / "in.png";
  WriteBytes(path, bytes);
  EXPECT_FALSE(frontend::PlainPngHeader(path.string()));
}

// The chunks written around a plain picture's pixels are those OpenImageIO's
// writer puts there, for every kind of picture and both colour spaces; any
// other attribute, or another pixel aspect, is left to the library.
TEST(PlainPng, FrameIsTheLibrarys) {
  for (const bool srgb : {false, true}) {
    for (const int colourChannels : {1, 3}) {
      for (const bool alpha : {false, true}) {
        for (const bool sixteen : {false, true}) {
          SCOPED_TRACE(std::to_string(colourChannels) + (alpha ? " and alpha" : "") + (sixteen ? " 16" : " 8") +
                       (srgb ? " sRGB" : ""));
          frontend::ImageLayout layout = frontend::PlainLayout(
              colourChannels, alpha, sixteen ? frontend::SampleType::UInt16 : frontend::SampleType::UInt8);
          if (srgb) layout.attributes = {frontend::SrgbAttribute()};
          // The input's sRGB intent, where it gave one, is given again.
          for (const std::optional<unsigned char> intent : {std::optional<unsigned char>(), {0}, {3}}) {
            SCOPED_TRACE(intent ? "intent " + std::to_string(*intent) : "no intent");
            layout.srgbIntent = intent;
            frontend::PngFrame own, library;
            ASSERT_TRUE(frontend::OwnPngFrame(layout, sixteen, own));
            ASSERT_TRUE(frontend::PictureLibrary("").pngFrame(layout, sixteen, library));
            EXPECT_EQ(own.header, library.header);
            EXPECT_EQ(own.before, library.before);
            EXPECT_EQ(own.after, library.after);
            const std::string chunks(own.before.begin(), own.before.end());
            EXPECT_EQ(chunks.find(std::string("sRGB") + static_cast<char>(intent.value_or(3))) != std::string::npos,
                      srgb);
          }
        }
      }
    }
  }
  frontend::ImageLayout commented = frontend::PlainLayout(3, true, frontend::SampleType::UInt8);
  commented.attributes = {frontend::SrgbAttribute()};
  commented.attributes[0].name = "Comment";
  frontend::ImageLayout wide = frontend::PlainLayout(3, true, frontend::SampleType::UInt8);
  wide.pixelAspect = 2;
  frontend::PngFrame frame;
  EXPECT_FALSE(frontend::OwnPngFrame(commented, false, frame));
  EXPECT_FALSE(frontend::OwnPngFrame(wide, false, frame));
}

// The rendering intent of a PNG's sRGB chunk is in the PNG output, whoever
// reads the input; a PNG without the chunk gets the library's intent.
TEST(PlainPng, SrgbIntentCarried) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
    char written;  // the output's intent
  };
  const std::vector<Case> cases = {
      {"Perceptual", {{"sRGB", std::string(1, '\0')}}, '\0'},
      // Read, and its frame written, by the library.
      {"ReadByTheLibrary", {{"sRGB", "\x01"}, {"tEXt", std::string("Comment\0hello", 13)}}, '\x01'},
      {"NoIntent", {}, '\x03'},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path folder = ScratchFolder();
    WriteBytes(folder / "in.png", PngBytes(PngFixture{.name = test.name, .before = test.before}));
    const ToolRun run = RunTool({(folder / "in.png").string(), (folder / "out.png").string(), "--angle", "90"});
    EXPECT_EQ(run.exitCode, 0) << run.errorText;
    EXPECT_EQ(run.errorText, "");
    const std::string out = FileBytes(folder / "out.png");
    const size_t chunk = out.find("sRGB");
    ASSERT_NE(chunk, std::string::npos);
    EXPECT_EQ(out.substr(chunk - 4, 13), Chunk("sRGB", std::string(1, test.written)));  // its CRC too
  }
}

// A picture library that cannot be loaded is said to be, naming the file that
// needed it; plain PNGs never need it.
TEST(PictureLibrary, MissingIsSaid) {
  const fs::path folder = ScratchFolder();
  fs::create_directories(folder / "bin");
  fs::copy_file(VELKO_APPLY_PATH, folder / "bin" / "velko-apply");
  WriteBytes(folder / "bin" / frontend::pictureLibraryName, "not a library");
  WriteInputPicture(folder / "in.tif", 16, 12, 4, OIIO::TypeDesc::UINT8);
  WriteBytes(folder / "in.png", PngBytes(PngFixture{"Rgba8"}));
  const std::string tool = (folder / "bin" / "velko-apply").string();
  const ToolRun refused = RunProgram({tool, (folder / "in.tif").string(), (folder / "out.png").string(), "--quiet"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(
      refused.errorText.find("cannot read \"" + (folder / "in.tif").string() + "\": cannot load the picture library " +
                             (folder / "bin" / frontend::pictureLibraryName).string()),
      std::string::npos)
      << refused.errorText;
  EXPECT_FALSE(fs::exists(folder / "out.png"));
  const ToolRun plain =
      RunProgram({tool, (folder / "in.png").string(), (folder / "out.png").string(), "--angle", "90", "--quiet"});
  EXPECT_EQ(plain.exitCode, 0) << plain.errorText;
  EXPECT_TRUE(fs::exists(folder / "out.png"));
  // One of many chunks, beyond the start that is read first, too.
  WriteBytes(folder / "large.png",
             PngBytes(PngFixture{.name = "Large", .width = 400, .height = 300, .sixteen = true, .idatBytes = 8192}));
  ASSERT_GT(fs::file_size(folder / "large.png"), 64u << 10);
  const ToolRun large = RunProgram(
      {tool, (folder / "large.png").string(), (folder / "large-out.png").string(), "--angle", "90", "--quiet"});
  EXPECT_EQ(large.exitCode, 0) << large.errorText;
  const ToolRun tiffOut =
      RunProgram({tool, (folder / "in.png").string(), (folder / "out.tif").string(), "--angle", "90", "--quiet"});
  EXPECT_EQ(tiffOut.exitCode, 1);
  EXPECT_NE(
      tiffOut.errorText.find("cannot write \"" + (folder / "out.tif").string() + "\": cannot load the picture library"),
      std::string::npos)
      << tiffOut.errorText;
}

// Text after the pixel data, which the library's reader does not read.

// The text attribute of that name, or nullopt.
std::optional<std::string> TextOf(const frontend::ImageLayout& layout, const std::string& name) {
  for (const frontend::ImageAttribute& attribute : layout.attributes) {
    if (attribute.name == name && attribute.text && attribute.texts.size() == 1) return attribute.texts[0];
  }
  return std::nullopt;
}

using namespace std::string_literals;

// Every kind of text chunk after the pixels is read into the attributes as the
// library reads those before them (its names for a description, an author, a
// title), in UTF-8; a keyword the picture already has keeps its first text.
TEST(PngWhatTheLibraryMisses, ReadAsTheLibraryReadsTextBefore) {
  const PngFixture png{.name = "Texts",
                       .before = {{"tEXt", "Comment\0first"s}, {"tEXt", "Software\0same"s}},
                       .after = {{"tEXt", "Latin\0caf\xe9"s},
                                 {"tEXt", "Magick\0caf\xc3\xa9"s},  // UTF-8, as ImageMagick writes it
                                 {"tEXt", "Description\0what it shows"s},
                                 {"tEXt", "Author\0who"s},
                                 {"tEXt", "Title\0its name"s},
                                 {"zTXt", "Zipped\0\0"s + Deflated("inflated text")},
                                 {"iTXt", "Plain\0\0\0\0\0na\xc3\xafve"s},
                                 {"iTXt", "Packed\0\x01\0\0\0"s + Deflated("\xe2\x9c\x93 packed")},
                                 {"tEXt", "Software\0same"s},
                                 {"tEXt", "Empty\0"s}}};
  const fs::path path = ScratchFolder() / "in.png";
  WriteBytes(path, PngBytes(png));
  const frontend::LoadedImage image = frontend::ReadImage(path.string(), std::nullopt);
  const std::vector<std::pair<std::string, std::string>> expected = {{"Comment", "first"},
                                                                     {"Latin", "caf\xc3\xa9"},
                                                                     {"Magick", "caf\xc3\xa9"},
                                                                     {"ImageDescription", "what it shows"},
                                                                     {"Artist", "who"},
                                                                     {"DocumentName", "its name"},
                                                                     {"Zipped", "inflated text"},
                                                                     {"Plain", "na\xc3\xafve"},
                                                                     {"Packed", "\xe2\x9c\x93 packed"},
                                                                     {"Software", "same"},
                                                                     {"Empty", ""}};
  for (const auto& [name, text] : expected) EXPECT_EQ(TextOf(image.layout, name), text) << name;
  EXPECT_EQ(image.layout.attributes.size(), expected.size() + 1);  // and the colour space
  EXPECT_EQ(image.warnings, std::vector<std::string>{});
  EXPECT_TRUE(sim::SamePixels(image.world, LibraryImage(path).world));
}

// What cannot be carried is a warning naming the file and the chunk, and the
// picture, and the other texts, are read as ever.
TEST(PngWhatTheLibraryMisses, WhatIsNotCarriedIsSaid) {
  std::string badCrc = Chunk("tEXt", "Broken\0text"s);
  badCrc.back() = static_cast<char>(badCrc.back() ^ 1);
  struct Case {
    const char* name;
    std::pair<std::string, std::string> chunk;  // raw bytes when its type is empty
    std::string warning;
    std::optional<std::string> carried = std::nullopt;  // the text "Bad" is still carried as
  };
  const std::vector<Case> cases = {
      {"BadCrc",
       {"", badCrc},
       "the tEXt chunk \"Broken\" at byte @ after the pixel data is not carried into the "
       "output: its CRC is wrong"},
      {"NoKeywordEnd",
       {"tEXt", "Bad"},
       "the tEXt chunk at byte @ after the pixel data is not carried into the "
       "output: it is damaged (no end to its keyword)"},
      {"CorruptStream", {"zTXt", "Bad\0\0"s + Deflated("lost").substr(0, 5)}, "its text does not inflate"},
      {"UnknownMethod", {"zTXt", "Bad\0\x01"s + Deflated("lost")}, "compressed by a method PNG does not have"},
      {"PackedFlagUnknown", {"iTXt", "Bad\0\x02\0\0\0text"s}, "it is damaged (its compression flag)"},
      {"NoLanguageEnd", {"iTXt", "Bad\0\0\0en"s}, "no end to its language tag"},
      {"NulInText", {"zTXt", "Bad\0\0"s + Deflated("a\0b"s)}, "its text holds a NUL byte"},
      {"DoubleSpace",
       {"tEXt", "Bad  key\0text"s},
       "\"Bad  key\" at byte @ after the pixel data is not carried "
       "into the output: its keyword is not 1 to 79 printable ASCII"},
      {"LongKeyword", {"tEXt", std::string(80, 'k') + "\0text"s}, "its keyword is not 1 to 79 printable ASCII"},
      {"LatinKeyword", {"tEXt", "Caf\xe9\0text"s}, "its keyword is not 1 to 79 printable ASCII"},
      {"EncodingName", {"tEXt", "oiio:BitsPerSample\0 4"s}, "the PNG writer takes \"oiio:BitsPerSample\" for more"},
      {"OtherTextBefore",
       {"tEXt", "Comment\0second"s},
       "the file says \"Comment\" before its pixels too, and that is "
       "kept"},
      {"OtherTextAfter",
       {"tEXt", "Good\0second"s},
       "the file says \"Good\" in an earlier text after its pixels too, and that is kept"},
      {"Language",
       {"iTXt", "Bad\0\0\0fr\0Mauvais\0texte"s},
       "the iTXt chunk \"Bad\" at byte @ after the pixel "
       "data is carried without its language tag \"fr\" and translated keyword \"Mauvais\"",
       "texte"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    PngFixture png{.name = test.name, .before = {{"tEXt", "Comment\0first"s}}, .after = {{"tEXt", "Good\0kept"s}}};
    std::string bytes = PngBytes(png);
    const std::string chunk = test.chunk.first.empty() ? test.chunk.second : Chunk(test.chunk.first, test.chunk.second);
    const size_t at = bytes.size() - 12;  // before IEND, after the good text
    bytes.insert(at, chunk);
    const fs::path path = ScratchFolder() / "in.png";
    WriteBytes(path, bytes);
    // Read whole at its own depth; a piece at a time at another.
    for (const std::optional<sim::PixelDepth> depth : {std::optional<sim::PixelDepth>(), {sim::PixelDepth::Sixteen}}) {
      SCOPED_TRACE(depth ? "another depth" : "its own depth");
      const frontend::LoadedImage image = frontend::ReadImage(path.string(), depth);
      ASSERT_EQ(image.warnings.size(), 1u);
      std::string warning = test.warning;
      if (const size_t mark = warning.find('@'); mark != std::string::npos)
        warning.replace(mark, 1, std::to_string(at));
      EXPECT_EQ(image.warnings[0].rfind("\"" + path.string() + "\": ", 0), 0u) << image.warnings[0];
      EXPECT_NE(image.warnings[0].find(warning), std::string::npos) << image.warnings[0];
      EXPECT_EQ(TextOf(image.layout, "Good"), "kept");
      EXPECT_EQ(TextOf(image.layout, "Comment"), "first");
      EXPECT_EQ(TextOf(image.layout, "Bad"), test.carried);
    }
  }
}

// A file cut short after its pixels keeps the text before the cut, and says
// where the rest breaks off: read whole at its own depth, and a piece at a
// time at another (where the library decodes it).
TEST(PngWhatTheLibraryMisses, CutShortIsSaid) {
  const PngFixture png{.name = "Cut", .after = {{"tEXt", "Whole\0text"s}, {"tEXt", "Cut\0lost text"s}}};
  const std::string bytes = PngBytes(png);
  const size_t cutAt = bytes.size() - 12 - Chunk("tEXt", "Cut\0lost text"s).size();
  const fs::path path = ScratchFolder() / "in.png";
  WriteBytes(path, bytes.substr(0, bytes.size() - 12 - 6));
  for (const std::optional<sim::PixelDepth> depth : {std::optional<sim::PixelDepth>(), {sim::PixelDepth::Sixteen}}) {
    SCOPED_TRACE(depth ? "another depth" : "its own depth");
    const frontend::LoadedImage image = frontend::ReadImage(path.string(), depth);
    EXPECT_EQ(TextOf(image.layout, "Whole"), "text");
    EXPECT_EQ(image.warnings, std::vector<std::string>{
                                  "\"" + path.string() + "\": its chunks after the pixel data break off at byte " +
                                  std::to_string(cutAt) +
                                  " (cut short or damaged); any text from there on is not carried into the output"});
  }
}

// Of the text before the pixels, which the library reads, what it does not
// keep is said: a text that a later one of the same name (in the library's
// naming) and another text takes the place of, an iTXt's language tag and
// translated keyword.
TEST(PngWhatTheLibraryMisses, WhatTheLibraryLosesBeforeThePixelsIsSaid) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
    std::string attribute, text;  // what the picture holds
    std::string warning;          // the first chunk's byte at @; empty: no warning
  };
  const std::vector<Case> cases = {
      {"SameKeywordTwice",
       {{"tEXt", "Comment\0first"s}, {"tEXt", "Other\0kept"s}, {"zTXt", "Comment\0\0"s + Deflated("second")}},
       "Comment",
       "second",
       "the tEXt chunk \"Comment\" at byte @ is not carried into the output: a later text of the keyword "
       "\"Comment\" before the pixel data takes its place"},
      {"RenamedKeyword",
       {{"tEXt", "Description\0first"s}, {"tEXt", "ImageDescription\0second"s}},
       "ImageDescription",
       "second",
       "the tEXt chunk \"Description\" at byte @ is not carried into the output: a later text of the keyword "
       "\"ImageDescription\" before the pixel data takes its place"},
      {"SameTextTwice",
       {{"tEXt", "Comment\0same"s}, {"zTXt", "Comment\0\0"s + Deflated("same")}},
       "Comment",
       "same",
       ""},
      {"Language",
       {{"iTXt", "Title\0\0\0fr\0Titre\0Bonjour"s}},
       "DocumentName",
       "Bonjour",
       "the iTXt chunk \"Title\" at byte @ is carried without its language tag \"fr\" and translated keyword "
       "\"Titre\""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path path = ScratchFolder() / "in.png";
    WriteBytes(path, PngBytes(PngFixture{.name = test.name, .before = test.before}));
    std::vector<std::string> warnings;
    if (!test.warning.empty()) {
      warnings = {"\"" + path.string() + "\": " + test.warning};
      warnings[0].replace(warnings[0].find('@'), 1, "33");  // after the signature and the header
    }
    // Read whole at its own depth; a piece at a time at another.
    for (const std::optional<sim::PixelDepth> depth : {std::optional<sim::PixelDepth>(), {sim::PixelDepth::Sixteen}}) {
      SCOPED_TRACE(depth ? "another depth" : "its own depth");
      const frontend::LoadedImage image = frontend::ReadImage(path.string(), depth);
      EXPECT_EQ(image.warnings, warnings);
      EXPECT_EQ(TextOf(image.layout, test.attribute), test.text);
    }
  }
}

// Through the tool: the text after the pixels is in the output PNG, and what
// is not carried is said while the picture is written as ever.
TEST(PngWhatTheLibraryMisses, ToolWritesItOut) {
  std::string badCrc = Chunk("tEXt", "Broken\0text"s);
  badCrc.back() = static_cast<char>(badCrc.back() ^ 1);
  const PngFixture png{.name = "Texts",
                       .after = {{"tEXt", "Comment\0caf\xe9"s},
                                 {"zTXt", "Zipped\0\0"s + Deflated("inflated")},
                                 {"iTXt", "Packed\0\x01\0\0\0"s + Deflated("\xe2\x9c\x93")},
                                 {"tEXt", "Title\0its name"s}}};
  std::string bytes = PngBytes(png);
  bytes.insert(bytes.size() - 12, badCrc);
  const fs::path folder = ScratchFolder();
  WriteBytes(folder / "in.png", bytes);
  const ToolRun run =
      RunTool({(folder / "in.png").string(), (folder / "out.png").string(), "--angle", "90", "--quiet"});
  EXPECT_EQ(run.exitCode, 0) << run.errorText;
  EXPECT_NE(run.errorText.find("the tEXt chunk \"Broken\""), std::string::npos) << run.errorText;
  const Picture out = ReadPicture(folder / "out.png");
  EXPECT_EQ(out.spec.get_string_attribute("Comment"), "caf\xc3\xa9");
  EXPECT_EQ(out.spec.get_string_attribute("Zipped"), "inflated");
  EXPECT_EQ(out.spec.get_string_attribute("Packed"), "\xe2\x9c\x93");
  EXPECT_EQ(out.spec.get_string_attribute("DocumentName"), "its name");
  EXPECT_EQ(out.spec.get_string_attribute("Broken", "none"), "none");
}

// Ancillary chunks that neither the library's reader nor its writer carries,
// before or after the pixels, are named in one warning, and the picture is
// read as ever; sRGB's own primaries are said again by the output's colour
// space.
TEST(PngWhatTheLibraryMisses, UncarriedChunksAreNamed) {
  std::string srgbPrimaries, otherPrimaries;
  for (const uint32_t value : frontend::srgbChromaticities) srgbPrimaries += BigEndian32(value);
  for (const uint32_t value : frontend::srgbChromaticities) otherPrimaries += BigEndian32(value + 1000);
  const std::string frameControl(26, '\0');
  struct Case {
    PngFixture png;
    std::string named;  // empty: no warning
  };
  const std::vector<Case> cases = {
      {PngFixture{.name = "Background", .before = {{"bKGD", BigEndian32(0) + BigEndian32(0)}}},
       "chunk bKGD (background colour) is"},
      {PngFixture{.name = "SeveralAroundThePixels",
                  .before = {{"sBIT", "\x05\x05\x05\x05"}, {"vpAg", BigEndian32(13) + BigEndian32(6) + "\0"}},
                  .after = {{"cHRM", otherPrimaries}, {"sBIT", "\x05\x05\x05\x05"}}},
       "chunks sBIT (significant bits), vpAg and cHRM (chromaticities) are"},
      {PngFixture{.name = "Animation",
                  .before = {{"acTL", BigEndian32(2) + BigEndian32(0)}, {"fcTL", BigEndian32(0) + frameControl}},
                  .after = {{"fcTL", BigEndian32(1) + frameControl}, {"fdAT", BigEndian32(2) + "frame"}}},
       "chunks acTL (animation), fcTL (animation frames) and fdAT (animation frames) are"},
      // The library reads nothing after the pixels; texts there are the tool's to carry.
      {PngFixture{.name = "TimeAfterThePixels",
                  .after = {{"tIME", std::string("\x07\xea\x0c\x19\x0b\x00\x00", 7)}, {"tEXt", "Comment\0kept"s}}},
       "chunk tIME (time) is"},
      // sRGB's primaries are said again in an sRGB output, but not beside a gamma of its own.
      {PngFixture{.name = "SrgbPrimariesBesideAGamma",
                  .before = {{"gAMA", BigEndian32(45455)}, {"cHRM", srgbPrimaries}, {"bKGD", std::string(6, '\0')}}},
       "chunks cHRM (chromaticities) and bKGD (background colour) are"},
      // Named once, where it first stands, beside a cHRM of other primaries.
      {PngFixture{.name = "SrgbPrimariesThenOthers",
                  .before = {{"sBIT", "\x05\x05\x05\x05"},
                             {"cHRM", srgbPrimaries},
                             {"cHRM", otherPrimaries},
                             {"gAMA", BigEndian32(45455)}}},
       "chunks sBIT (significant bits) and cHRM (chromaticities) are"},
      {PngFixture{.name = "CarriedAll",
                  .before = {{"sRGB", "\x00"},
                             {"cHRM", srgbPrimaries},
                             {"gAMA", BigEndian32(45455)},
                             {"pHYs", BigEndian32(2835) + BigEndian32(2835) + "\x01"},
                             {"tIME", std::string("\x07\xea\x0c\x19\x0a\x00\x00", 7)}}},
       ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.png.name);
    const fs::path path = ScratchFolder() / "in.png";
    WriteBytes(path, PngBytes(test.png));
    const frontend::LoadedImage image = frontend::ReadImage(path.string(), std::nullopt);
    EXPECT_TRUE(sim::SamePixels(image.world, LibraryImage(path).world));
    if (test.named.empty()) {
      EXPECT_EQ(image.warnings, std::vector<std::string>{});
    } else {
      EXPECT_EQ(image.warnings, std::vector<std::string>{"\"" + path.string() + "\": its PNG " + test.named +
                                                         " not carried into the output"});
    }
  }
}

// A text named like a colour profile is no profile: a PNG (or TIFF, JPEG)
// output leaves it out and says so instead of failing, and OpenEXR keeps it as
// the text it is; the same before the pixels as after them, which the
// library's reader does not read.
TEST(PngWhatTheLibraryMisses, TextNamedLikeAProfileDoesNotFailTheOutput) {
  const std::pair<std::string, std::string> profileText = {"tEXt", "ICCProfile\0not a profile"s};
  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "after the pixels" : "before the pixels");
    const fs::path folder = ScratchFolder();
    PngFixture fixture{.name = "TextProfile"};
    (after ? fixture.after : fixture.before).push_back(profileText);
    WriteBytes(folder / "in.png", PngBytes(fixture));
    const ToolRun png =
        RunTool({(folder / "in.png").string(), (folder / "out.png").string(), "--angle", "90", "--quiet"});
    EXPECT_EQ(png.exitCode, 0) << png.errorText;
    EXPECT_NE(png.errorText.find("the text named \"ICCProfile\" is left out: png takes that name for a colour profile"),
              std::string::npos)
        << png.errorText;
    EXPECT_EQ(png.errorText.find("not carried"), std::string::npos) << png.errorText;
    EXPECT_EQ(ReadPicture(folder / "out.png").spec.find_attribute("ICCProfile"), nullptr);
    const ToolRun exr =
        RunTool({(folder / "in.png").string(), (folder / "out.exr").string(), "--angle", "90", "--quiet"});
    EXPECT_EQ(exr.exitCode, 0) << exr.errorText;
    EXPECT_EQ(exr.errorText.find("ICCProfile"), std::string::npos) << exr.errorText;
    EXPECT_EQ(ReadPicture(folder / "out.exr").spec.get_string_attribute("ICCProfile"), "not a profile");
  }
}

// ImageMagick writes its comment after the pixel data; the tool's output holds
// it. (Its background colour, which is not carried, is left out of the file;
// its primaries, sRGB's beside a gamma of 1/2.2 and no sRGB chunk, are not
// carried either, and said.)
TEST(PngWhatTheLibraryMisses, ImageMagicksCommentKept) {
  const fs::path folder = ScratchFolder();
  const ToolRun made =
      RunProgram({"convert", "-size", "24x16", "gradient:red-blue", "-set", "comment", "swirled caf\xc3\xa9", "-define",
                  "png:exclude-chunk=bKGD", (folder / "in.png").string()});
  if (made.exitCode != 0) GTEST_SKIP() << "ImageMagick's convert is not at hand: " << made.errorText;
  const ToolRun run = RunTool({(folder / "in.png").string(), (folder / "out.png").string(), "--angle", "90"});
  EXPECT_EQ(run.exitCode, 0) << run.errorText;
  EXPECT_EQ(run.errorText, "velko-apply: warning: \"" + (folder / "in.png").string() +
                               "\": its PNG chunk cHRM (chromaticities) is not carried into the output\n");
  EXPECT_EQ(ReadPicture(folder / "out.png").spec.get_string_attribute("comment"), "swirled caf\xc3\xa9");
}
// An Exif block, big-endian: each directory its entries (tag, type, and the
// four bytes of the value or of the offset a pointer gives), then the offset
// of the next; directories follow one another from byte 8.
struct ExifDirectoryBytes {
  std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> entries;
  uint32_t next = 0;
};
std::string BigEndian16(uint16_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value)}; }
std::string ExifBlock(const std::vector<ExifDirectoryBytes>& directories) {
  std::string block = "MM" + BigEndian16(42) + BigEndian32(8);
  for (const ExifDirectoryBytes& directory : directories) {
    block += BigEndian16(static_cast<uint16_t>(directory.entries.size()));
    for (const auto& [tag, type, value] : directory.entries) {
      // Counts of one; a short (type 3) stands in the first two of its four bytes.
      block += BigEndian16(tag) + BigEndian16(type) + BigEndian32(1) +
               (type == 3 ? BigEndian16(static_cast<uint16_t>(value)) + BigEndian16(0) : BigEndian32(value));
    }
    block += BigEndian32(directory.next);
  }
  return block;
}
// Where the directory after directories of these entry counts starts.
uint32_t ExifDirectoryAt(std::initializer_list<uint32_t> counts) {
  uint32_t at = 8;
  for (const uint32_t count : counts) at += 2 + 12 * count + 4;
  return at;
}

// Each directory's entries, the pointers followed once; a directory cut short
// or pointed to again is not walked.
TEST(ExifEntries, DirectoriesWalked) {
  using frontend::ExifDirectory;
  using Entries = std::vector<std::pair<ExifDirectory, uint16_t>>;
  const uint32_t exifAt = ExifDirectoryAt({2}), gpsAt = ExifDirectoryAt({2, 1});
  const std::string walked =
      ExifBlock({{{{0x0112, 3, 1}, {0x8769, 4, exifAt}}, 0},
                 {{{0x8825, 4, gpsAt}}, ExifDirectoryAt({2, 1, 1})},  // a pointer in the wrong place
                 {{{0x0001, 2, 0}}, 0},
                 {{{0x0103, 3, 6}}, 0}});
  // One entry (0x010F, ASCII, a count of 1) and no next directory, little-endian.
  const std::string little = "II\x2a\0\x08\0\0\0\x01\0\x0f\x01\x02\0\x01\0\0\0\0\0\0\0\0\0\0\0"s;
  struct Case {
    const char* name;
    std::string block;
    Entries entries;
  };
  const std::vector<Case> cases = {
      {"Walked", walked, {{ExifDirectory::Main, 0x0112}, {ExifDirectory::Main, 0x8769}, {ExifDirectory::Exif, 0x8825}}},
      {"LittleEndian", little, {{ExifDirectory::Main, 0x010F}}},
      {"PointsToItself", ExifBlock({{{{0x8769, 4, 8}}, 8}}), {{ExifDirectory::Main, 0x8769}}},
      {"CutShort", walked.substr(0, 8 + 2 + 12), {}},
      {"NotExif", "MM\0\x2b" + walked.substr(4), {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Entries entries;
    for (const frontend::ExifEntry& entry : frontend::ExifEntries(
             std::span(reinterpret_cast<const unsigned char*>(test.block.data()), test.block.size()))) {
      entries.emplace_back(entry.directory, entry.tag);
    }
    EXPECT_EQ(entries, test.entries);
  }
}

// A JPEG of the library's, the Exif block in an APP1 segment after its start.
void WriteJpegWithExif(const fs::path& path, const std::string& exif) {
  const std::string plain = path.string() + ".plain.jpg";
  {
    OIIO::ImageSpec spec(4, 3, 3, OIIO::TypeDesc::UINT8);
    const auto jpeg = OIIO::ImageOutput::create(plain);
    ASSERT_TRUE(jpeg && jpeg->open(plain, spec));
    const std::vector<unsigned char> grey(4 * 3 * 3, 128);
    ASSERT_TRUE(jpeg->write_image(OIIO::TypeDesc::UINT8, grey.data()) && jpeg->close());
  }
  std::string jpeg = FileBytes(plain);
  jpeg.insert(2, "\xFF\xE1"s + BigEndian16(static_cast<uint16_t>(2 + 6 + exif.size())) + "Exif\0\0"s + exif);
  WriteBytes(path, jpeg);
}

// The Exif entries of a PNG or JPEG that the library's reader makes no
// attribute of (tags it does not know, a maker's notes it does not take, the
// interoperability and thumbnail directories) are said when it is read; those
// a PNG output cannot hold (numbers) when it is written, while an OpenEXR
// output keeps them.
TEST(PngWhatTheLibraryMisses, ExifNotCarriedIsSaid) {
  const uint32_t exifAt = ExifDirectoryAt({3}), interoperabilityAt = ExifDirectoryAt({3, 5});
  const uint32_t makeAt = ExifDirectoryAt({3, 5, 1, 1});
  // The components configuration says how a JPEG's samples are laid out,
  // which its writer says anew: it is not named.
  std::string exif =
      ExifBlock({{{{0x010F, 2, makeAt}, {0xC0DE, 3, 7}, {0x8769, 4, exifAt}}, ExifDirectoryAt({3, 5, 1})},
                 {{{0x829A, 5, makeAt + 8},
                   {0x927C, 7, 0},
                   {0x9101, 7, 0x01020300},
                   {0xEEEE, 3, 9},
                   {0xA005, 4, interoperabilityAt}},
                  0},
                 {{{0x0001, 2, 0}}, 0},
                 {{{0x0103, 3, 6}}, 0}});
  // The maker's name, 8 bytes, then the exposure time, 1/250 s.
  exif += "Velko\0\0\0"s + BigEndian32(1) + BigEndian32(250);
  exif.replace(8 + 2 + 4, 4, BigEndian32(6));  // the name's count, with its NUL
  const fs::path folder = ScratchFolder();
  // An sRGB chunk after the eXIf one: both are found in the one walk.
  WriteBytes(folder / "in.png", PngBytes(PngFixture{.name = "Exif", .before = {{"eXIf", exif}, {"sRGB", "\x01"}}}));
  WriteJpegWithExif(folder / "in.jpg", exif);
  for (const char* input : {"in.png", "in.jpg"}) {
    SCOPED_TRACE(input);
    const std::string in = "\"" + (folder / input).string() + "\": ";
    // The interoperability and thumbnail directories are the file's layout.
    const std::string readWarning = in +
                                    "its Exif entries of the tags 0xC0DE,0x927C,0xEEEE, which this OpenImageIO does "
                                    "not read, are not carried into the output";
    EXPECT_EQ(frontend::ReadImage((folder / input).string(), std::nullopt).warnings,
              std::vector<std::string>{readWarning});
    const ToolRun png = RunTool({(folder / input).string(), (folder / "out.png").string(), "--angle", "90"});
    EXPECT_EQ(png.exitCode, 0) << png.errorText;
    EXPECT_NE(png.errorText.find(readWarning), std::string::npos) << png.errorText;
    EXPECT_NE(png.errorText.find("\"" + (folder / "out.png").string() +
                                 "\": the attribute ExposureTime is left out: the PNG writer keeps only texts"),
              std::string::npos)
        << png.errorText;
    EXPECT_EQ(ReadPicture(folder / "out.png").spec.get_string_attribute("Make"), "Velko");
    if (input == "in.png"s) {
      EXPECT_NE(FileBytes(folder / "out.png").find(Chunk("sRGB", "\x01")), std::string::npos);
    }
    const ToolRun exr = RunTool({(folder / input).string(), (folder / "out.exr").string(), "--angle", "90"});
    EXPECT_EQ(exr.exitCode, 0) << exr.errorText;
    EXPECT_EQ(exr.errorText.find("left out"), std::string::npos) << exr.errorText;
    EXPECT_FLOAT_EQ(ReadPicture(folder / "out.exr").spec.get_float_attribute("ExposureTime"), 0.004f);
  }
}

// A camera's JPEG: its own directory, the Exif one, the interoperability one
// and a thumbnail's, and a user comment. The layout's entries, the thumbnail
// and a blank comment are not named when it is read, nor an upright
// orientation and the layout's attributes when a PNG is written; a comment
// that says something, a number the PNG cannot hold, and a colour space
// other than sRGB, are.
TEST(PngWhatTheLibraryMisses, CameraJpegNamesOnlyWhatIsLost) {
  const uint32_t exifAt = ExifDirectoryAt({4}), interoperabilityAt = ExifDirectoryAt({4, 7});
  const uint32_t thumbnailAt = ExifDirectoryAt({4, 7, 2}), makeAt = ExifDirectoryAt({4, 7, 2, 3});
  const uint32_t commentAt = makeAt + 16;
  struct Case {
    const char* name;
    std::string comment;
    std::vector<std::string> readWarnings;  // after the file's name
    uint32_t colourSpace = 1;               // sRGB
    const char* leftOut = "the attribute ExposureTime is";
  };
  const std::vector<Case> cases = {
      {"Blank", "ASCII\0\0\0        "s, {}},
      {"Empty", "\0\0\0\0\0\0\0\0"s, {}},
      {"Written",
       "ASCII\0\0\0A note  "s,
       {"its Exif entry of the tag 0x9286, which this OpenImageIO does not read, is not carried into the output"}},
      {"Uncalibrated", "ASCII\0\0\0        "s, {}, 0xFFFF, "the attributes ExposureTime,Exif:ColorSpace are"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::string exif =
        ExifBlock({{{{0x010F, 2, makeAt}, {0x0112, 3, 1}, {0x0213, 3, 1}, {0x8769, 4, exifAt}}, thumbnailAt},
                   {{{0x829A, 5, makeAt + 8},
                     {0x9101, 7, 0x01020300},
                     {0x9286, 7, commentAt},
                     {0xA001, 3, test.colourSpace},
                     {0xA002, 4, 4},
                     {0xA003, 4, 3},
                     {0xA005, 4, interoperabilityAt}},
                    0},
                   {{{0x0001, 2, 0x52393800}, {0x0002, 7, 0x30313030}}, 0},
                   {{{0x0103, 3, 6}, {0x0201, 4, 0}, {0x0202, 4, 0}}, 0}});
    // The maker's name, 8 bytes, the exposure time, 1/250 s, then the comment.
    exif += "Velko\0\0\0"s + BigEndian32(1) + BigEndian32(250) + test.comment;
    exif.replace(8 + 2 + 4, 4, BigEndian32(6));  // the name's count, with its NUL
    exif.replace(exifAt + 2 + 2 * 12 + 4, 4, BigEndian32(static_cast<uint32_t>(test.comment.size())));
    const fs::path folder = ScratchFolder();
    WriteJpegWithExif(folder / "in.jpg", exif);
    const std::string in = (folder / "in.jpg").string();
    std::vector<std::string> readWarnings;
    for (const std::string& warning : test.readWarnings) readWarnings.push_back("\"" + in + "\": " + warning);
    EXPECT_EQ(frontend::ReadImage(in, std::nullopt).warnings, readWarnings);
    const ToolRun png = RunTool({in, (folder / "out.png").string(), "--angle", "90"});
    EXPECT_EQ(png.exitCode, 0) << png.errorText;
    const std::string leftOut =
        "\"" + (folder / "out.png").string() + "\": " + test.leftOut + " left out: the PNG writer keeps only texts";
    EXPECT_NE(png.errorText.find(leftOut), std::string::npos) << png.errorText;
    EXPECT_EQ(png.errorText.find("left out"), png.errorText.rfind("left out")) << png.errorText;
    EXPECT_EQ(ReadPicture(folder / "out.png").spec.get_string_attribute("Make"), "Velko");
  }
}

// A text the PNG writer changes or loses is said, and one it keeps is not:
// a time not in its time chunk's form, and a name that is no PNG keyword, from
// an OpenEXR picture, which holds any (and whose screen window, at its
// default, says nothing that is lost).
TEST(PngOutput, TextsTheWriterChangesAreSaid) {
  const std::string longName(85, 'k');
  struct Case {
    const char* name;
    std::string attribute, text;
    std::string warning;  // empty: none, and the text is in the output as it was
    std::string writtenAs = {};
  };
  const std::vector<Case> cases = {
      {"TimeOfAnotherForm", "DateTime", "yesterday",
       "the text \"DateTime\" (\"yesterday\") is left out: the PNG writer keeps a time only as YYYY:MM:DD HH:MM:SS"},
      {"TimeOfItsForm", "DateTime", "2026:12:25 10:30:00", ""},
      {"DoubleSpace", "Two  spaces", "text",
       "the text named \"Two  spaces\" is written as \"Two spaces\": a PNG keyword is 1 to 79 characters",
       "Two spaces"},
      {"EndSpace", "Trailing ", "text", "is written as \"Trailing\"", "Trailing"},
      {"LongName", longName, "text", "is written as \"" + longName.substr(0, 79) + "\"", longName.substr(0, 79)},
      {"Plain", "Plain", "text", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path folder = ScratchFolder();
    OIIO::ImageSpec spec(4, 3, 3, OIIO::TypeDesc::HALF);
    spec.attribute(test.attribute, test.text);
    const auto exr = OIIO::ImageOutput::create((folder / "in.exr").string());
    ASSERT_TRUE(exr && exr->open((folder / "in.exr").string(), spec));
    const std::vector<uint16_t> zeros(4 * 3 * 3, 0);
    ASSERT_TRUE(exr->write_image(OIIO::TypeDesc::HALF, zeros.data()) && exr->close());
    const ToolRun run =
        RunTool({(folder / "in.exr").string(), (folder / "out.png").string(), "--angle", "90", "--depth", "8"});
    EXPECT_EQ(run.exitCode, 0) << run.errorText;
    const std::string out = "\"" + (folder / "out.png").string() + "\": ";
    const OIIO::ImageSpec written = ReadPicture(folder / "out.png").spec;
    if (test.warning.empty()) {
      EXPECT_EQ(run.errorText.find(out), std::string::npos) << run.errorText;
      EXPECT_EQ(written.get_string_attribute(test.attribute), test.text);
    } else {
      // The line that says it names the output.
      const size_t said = run.errorText.find(test.warning);
      ASSERT_NE(said, std::string::npos) << run.errorText;
      const size_t line = run.errorText.rfind('\n', said) + 1;  // 0 on the first line
      EXPECT_EQ(run.errorText.substr(line, said - line).rfind("velko-apply: warning: " + out, 0), 0u) << run.errorText;
      if (!test.writtenAs.empty()) {
        EXPECT_EQ(written.get_string_attribute(test.writtenAs), test.text);
      }
    }
  }
}
}  // namespace
}  // namespace velko::cli::testing
