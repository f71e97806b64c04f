// How outputs are compressed: a PNG's zlib level reaches its file (whose rows
// are deflated in bands on several threads), every level keeps the pixels,
// the bytes do not depend on the thread count, and OpenEXR and TIFF take the
// method asked for or keep the input's.
#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

uint32_t BigEndian32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The second byte of the zlib stream, whose top two bits hint at the level
// (0 fastest, 1 fast, 2 default, 3 smallest); -1 when the file has no IDAT.
int ZlibLevelHint(const std::string& png) {
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + BigEndian32(png, at)) {
    if (png.compare(at + 4, 4, "IDAT") == 0) return static_cast<unsigned char>(png[at + 9]) >> 6;
  }
  return -1;
}

struct PngLevelCase {
  const char* name;
  std::vector<std::string> options;
  int levelHint;
  bool stored = false;  // level 0: the rows as they are, so the file is larger than they
};

void PrintTo(const PngLevelCase& c, std::ostream* out) { *out << c.name; }

class PngLevels : public ::testing::TestWithParam<PngLevelCase> {};

// A picture of five bands (about a megabyte of rows each), so that the
// bands' streams are joined, copied at angle 0.
TEST_P(PngLevels, ReachTheFileAndKeepEveryPixel) {
  const PngLevelCase& c = GetParam();
  const fs::path folder = ScratchFolder();
  const fs::path input = folder / "in.png";
  WriteInputPicture(input, 300, 4000, 2, OIIO::TypeDesc::UINT16);
  const Picture original = ReadPicture(input);
  std::vector<std::string> arguments = {input.string(), (folder / "out.png").string(), "--quiet"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  ASSERT_EQ(RunTool(arguments).exitCode, 0);
  const Picture copy = ReadPicture(folder / "out.png");
  EXPECT_EQ(copy.spec.nchannels, 2);
  EXPECT_EQ(copy.spec.format, OIIO::TypeDesc::UINT16);
  EXPECT_TRUE(copy.bytes == original.bytes);
  const std::string bytes = FileBytes(folder / "out.png");
  EXPECT_EQ(ZlibLevelHint(bytes), c.levelHint);
  if (c.stored) {
    EXPECT_GT(bytes.size(), original.bytes.size());
  }
  // velko-apply refuses a picture whose decoder reports damage: a bad check sum would show.
  const ToolRun reread = RunTool({(folder / "out.png").string(), (folder / "again.png").string(), "--quiet"});
  EXPECT_EQ(reread.exitCode, 0) << reread.errorText;

  // The same bytes on one thread as on many.
  arguments[1] = (folder / "one-thread.png").string();
  arguments.insert(arguments.end(), {"--threads", "1"});
  ASSERT_EQ(RunTool(arguments).exitCode, 0);
  EXPECT_TRUE(FileBytes(folder / "one-thread.png") == bytes);
}

INSTANTIATE_TEST_SUITE_P(Levels, PngLevels,
                         ::testing::Values(PngLevelCase{"Default", {}, 0},
                                           PngLevelCase{"None", {"--compression", "0"}, 0, true},
                                           PngLevelCase{"Zlibs", {"--compression", "zip"}, 2},
                                           PngLevelCase{"Smallest", {"--compression", "9"}, 3}),
                         [](const ::testing::TestParamInfo<PngLevelCase>& level) { return level.param.name; });

// A swirled picture with colour and alpha, 8-bit: the same bytes on one thread as on many.
TEST(PngBands, SwirledPictureIsTheSameOnAnyNumberOfThreads) {
  const fs::path folder = ScratchFolder();
  const fs::path input = folder / "in.png";
  WriteInputPicture(input, 1500, 700, 4, OIIO::TypeDesc::UINT8);
  for (const char* threads : {"1", "5", "16"}) {
    ASSERT_EQ(RunTool({input.string(), (folder / (std::string(threads) + ".png")).string(), "--angle", "200",
                       "--threads", threads, "--quiet"})
                  .exitCode,
              0);
  }
  const std::string one = FileBytes(folder / "1.png");
  EXPECT_TRUE(FileBytes(folder / "5.png") == one);
  EXPECT_TRUE(FileBytes(folder / "16.png") == one);
}

struct MethodCase {
  const char* name;
  const char* extension;
  const char* inputMethod;  // the input is made with this --compression
  std::vector<std::string> options;
  const char* expected;  // the output's compression attribute
};

void PrintTo(const MethodCase& c, std::ostream* out) { *out << c.name; }

class Methods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(Methods, AreTheOnesAskedForOrTheInputs) {
  const MethodCase& c = GetParam();
  const fs::path folder = ScratchFolder();
  const fs::path picture = folder / "picture.tif";
  WriteInputPicture(picture, 40, 30, 4, OIIO::TypeDesc::FLOAT);
  const fs::path input = folder / (std::string("in") + c.extension);
  ASSERT_EQ(RunTool({picture.string(), input.string(), "--compression", c.inputMethod, "--quiet"}).exitCode, 0);
  const fs::path output = folder / (std::string("out") + c.extension);
  std::vector<std::string> arguments = {input.string(), output.string(), "--angle", "30", "--quiet"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  const ToolRun run = RunTool(arguments);
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  EXPECT_EQ(ReadPicture(output).spec.get_string_attribute("compression"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Methods,
    ::testing::Values(MethodCase{"ExrKeepsTheInputs", ".exr", "piz", {}, "piz"},
                      MethodCase{"ExrTakesAMethod", ".exr", "piz", {"--compression", "dwaa:45"}, "dwaa"},
                      MethodCase{"ExrBareLevelIsZip", ".exr", "rle", {"--compression", "9"}, "zip"},
                      MethodCase{"TiffTakesAMethod", ".tif", "zip", {"--compression", "lzw"}, "lzw"}),
    [](const ::testing::TestParamInfo<MethodCase>& method) { return method.param.name; });

}  // namespace
}  // namespace velko::cli::testing
