// End-to-end runs of the built velko-apply on small pictures.
#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

// One row of the format table below. The members with defaults come last, so a plain row names
// just the first five.
struct FormatCase {
  const char* name;
  const char* extension;
  int channels;
  OIIO::TypeDesc::BASETYPE type;
  // Whether the zero-angle copy must match the input byte for byte. Where it is false, size,
  // channels and sample type are still compared.
  bool lossless;
  // Tile side in pixels, 0 in the cases without tiles. A side of 16 does not divide 37 x 23, which
  // leaves 5 columns and 7 rows in the last tiles.
  int tileSize = 0;
  // The large ones are converted on several threads and written in several strips of rows.
  int width = 37, height = 23;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it
// the struct would be shown as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

// Becomes the last part of the test's name. GoogleTest needs the names to be unique and free of
// spaces and dashes, so the name of a new row must be too.
std::string FormatCaseName(const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; }

class FormatRoundTrip : public ::testing::TestWithParam<FormatCase> {};

// Every format and depth keeps size, channels (alpha included) and sample type,
// a zero angle gives the input back exactly, and a swirl's file is the same on
// one thread as on all.
TEST_P(FormatRoundTrip, KeepsLayoutAndZeroAngleCopiesExactly) {
  const FormatCase& format = GetParam();
  const fs::path folder = ScratchFolder();
  const fs::path input = folder / (std::string("in") + format.extension);
  WriteInputPicture(input, format.width, format.height, format.channels, format.type, format.tileSize);
  // The input is read back from its file instead of being kept from memory, so whatever its own
  // encoding changed, as JPEG does, is already in the reference.
  const Picture original = ReadPicture(input);

  const fs::path copied = folder / (std::string("zero") + format.extension);
  const ToolRun zero = RunTool({input, copied, "--angle", "0", "--quiet"});
  // A fatal check, because after a failed run there may be no file to read below.
  ASSERT_EQ(zero.exitCode, 0) << zero.errorText;
  const Picture copy = ReadPicture(copied);
  EXPECT_EQ(copy.spec.width, format.width);
  EXPECT_EQ(copy.spec.height, format.height);
  EXPECT_EQ(copy.spec.nchannels, original.spec.nchannels);
  EXPECT_EQ(copy.spec.alpha_channel, original.spec.alpha_channel);
  EXPECT_EQ(copy.spec.format, original.spec.format);
  if (format.lossless) {
    EXPECT_TRUE(copy.bytes == original.bytes);
  }

  const fs::path swirled = folder / (std::string("swirl") + format.extension);
  const ToolRun swirl = RunTool({input, swirled, "--angle", "120", "--radius", "50", "--quiet"});
  ASSERT_EQ(swirl.exitCode, 0) << swirl.errorText;
  const Picture result = ReadPicture(swirled);
  EXPECT_EQ(result.spec.width, format.width);
  EXPECT_EQ(result.spec.height, format.height);
  EXPECT_EQ(result.spec.nchannels, original.spec.nchannels);
  EXPECT_EQ(result.spec.format, original.spec.format);
  // Guards the test against a tool that merely copies its input, which would pass the other checks
  // here.
  EXPECT_FALSE(result.bytes == original.bytes);

  const fs::path alone = folder / (std::string("alone") + format.extension);
  const ToolRun oneThread = RunTool({input, alone, "--angle", "120", "--radius", "50", "--threads", "1", "--quiet"});
  ASSERT_EQ(oneThread.exitCode, 0) << oneThread.errorText;
  // This holds for the lossy cases too: equal pixels go through the same encoder, so the decoded
  // results must also be equal.
  EXPECT_TRUE(ReadPicture(alone).bytes == result.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatRoundTrip,
    ::testing::Values(FormatCase{"Png8Rgba", ".png", 4, OIIO::TypeDesc::UINT8, true},
                      FormatCase{"Png16Rgba", ".png", 4, OIIO::TypeDesc::UINT16, true},
                      FormatCase{"Png8RgbNoAlpha", ".png", 3, OIIO::TypeDesc::UINT8, true},
                      FormatCase{"Png8Grey", ".png", 1, OIIO::TypeDesc::UINT8, true},
                      FormatCase{"Png8GreyAlpha", ".png", 2, OIIO::TypeDesc::UINT8, true},
                      FormatCase{"Tiff16Rgba", ".tif", 4, OIIO::TypeDesc::UINT16, true},
                      FormatCase{"TiffFloatRgba", ".tif", 4, OIIO::TypeDesc::FLOAT, true},
                      FormatCase{"ExrHalfRgba", ".exr", 4, OIIO::TypeDesc::HALF, true},
                      FormatCase{"ExrFloatRgb", ".exr", 3, OIIO::TypeDesc::FLOAT, true},
                      // Float colour made straight and premultiplied again may change in its last bit.
                      FormatCase{"ExrFloatRgbaLarge", ".exr", 4, OIIO::TypeDesc::FLOAT, false, 0, 2100, 300},
                      FormatCase{"ExrHalfRgbaLarge", ".exr", 4, OIIO::TypeDesc::HALF, true, 0, 2100, 300},
                      FormatCase{"TiffFloatRgbaLarge", ".tif", 4, OIIO::TypeDesc::FLOAT, true, 0, 2100, 300},
                      // Partial tiles at the right and bottom edges.
                      FormatCase{"ExrTiledHalfRgba", ".exr", 4, OIIO::TypeDesc::HALF, true, 16},
                      FormatCase{"TiffTiled8Rgba", ".tif", 4, OIIO::TypeDesc::UINT8, true, 16},
                      FormatCase{"Jpeg8Rgb", ".jpg", 3, OIIO::TypeDesc::UINT8, false}),
    FormatCaseName);

// The parameter is the text handed to --depth as it stands.
class DepthCase : public ::testing::TestWithParam<const char*> {};

// The same frame through Render and through PreRender + RegionRender.
TEST_P(DepthCase, SmartRenderGivesTheSameFileAsRender) {
  const fs::path folder = ScratchFolder();
  // PNG stores whole-number samples of at most 16 bits, so the 32-bit float frame goes to EXR
  // instead of being reduced on the way out.
  const std::string extension = std::string(GetParam()) == "32" ? ".exr" : ".png";
  // Shared by both runs, so --smart and the file name are the only differences between them. The
  // centre lies off the middle of the picture, which would be at 24,16.
  const std::vector<std::string> common = {"--size",  "48x32",    "--angle",  "200",   "--radius", "40",
                                           "--depth", GetParam(), "--center", "20,14", "--quiet"};
  std::vector<std::string> plain = {"--pattern", (folder / ("plain" + extension)).string()};
  std::vector<std::string> smart = {"--pattern", (folder / ("smart" + extension)).string(), "--smart"};
  plain.insert(plain.end(), common.begin(), common.end());
  smart.insert(smart.end(), common.begin(), common.end());
  const ToolRun plainRun = RunTool(plain);
  const ToolRun smartRun = RunTool(smart);
  ASSERT_EQ(plainRun.exitCode, 0) << plainRun.errorText;
  ASSERT_EQ(smartRun.exitCode, 0) << smartRun.errorText;
  // Compares the pictures as read back, not the raw files.
  EXPECT_TRUE(ReadPicture(folder / ("plain" + extension)).bytes == ReadPicture(folder / ("smart" + extension)).bytes);
}

INSTANTIATE_TEST_SUITE_P(Depths, DepthCase, ::testing::Values("8", "16", "32"));

// The centre is given in full-resolution pixels; a host previewing at 1/2 scales
// it, so the preview equals a full render of the scaled picture (each pixel the
// mean of a 2 x 2 block) with the centre on the same point of the picture:
// pixel centre x becomes (x + 0.5) / 2 - 0.5.
TEST(HostSettings, DownsampleScalesThePictureAndTheCentre) {
  const fs::path folder = ScratchFolder();
  WriteInputPicture(folder / "in.png", 64, 40, 4, OIIO::TypeDesc::UINT8);
  const std::vector<std::string> swirl = {"--angle", "150", "--radius", "60", "--quiet"};
  // Runs the tool and appends the common swirl options unless told not to. A failed run is
  // recorded without ending the test.
  auto run = [&](std::vector<std::string> arguments, bool withSwirl = true) {
    if (withSwirl) arguments.insert(arguments.end(), swirl.begin(), swirl.end());
    const ToolRun result = RunTool(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.errorText;
  };
  // Makes the half-size picture alone: the zero angle leaves the pixels unturned, and withSwirl is
  // false so that the swirl's own --angle is not added as well.
  run({(folder / "in.png").string(), (folder / "small.png").string(), "--downsample", "2", "--angle", "0", "--quiet"},
      false);
  run({(folder / "in.png").string(), (folder / "preview.png").string(), "--downsample", "2", "--center", "24,30"});
  // The same centre on the small picture: (24 + 0.5) / 2 - 0.5 = 11.75 and (30 + 0.5) / 2 - 0.5 =
  // 14.75. The radius is a percentage, so it needs no such conversion.
  run({(folder / "small.png").string(), (folder / "direct.png").string(), "--center", "11.75,14.75"});
  const Picture preview = ReadPicture(folder / "preview.png");
  EXPECT_EQ(preview.spec.width, 32);
  EXPECT_EQ(preview.spec.height, 20);
  // Exact equality means that scaling first and swirling afterwards in two runs gives what
  // --downsample does in one, with no tolerance for rounding.
  EXPECT_TRUE(preview.bytes == ReadPicture(folder / "direct.png").bytes);
}

// Options that only change how the host runs must not change the pixels, and
// those that change what it reports must reach the module.
TEST(HostSettings, ThreadCountKeepsAndPixelAspectChangesThePixels) {
  const fs::path folder = ScratchFolder();
  struct Run {
    const char* name;
    std::vector<std::string> options;
  };
  // The first run has no extra options and is the reference for the others. The name serves both
  // as the file name and as the label of a failure.
  const Run runs[] = {{"default.png", {}},
                      {"one-thread.png", {"--threads", "1"}},
                      {"three-threads.png", {"--threads", "3"}},
                      {"square.png", {"--pixel-aspect", "1/1"}},
                      {"wide.png", {"--pixel-aspect", "2/1"}}};
  for (const Run& r : runs) {
    std::vector<std::string> arguments = {"--pattern", (folder / r.name).string(), "--size", "50x30", "--angle", "160",
                                          "--quiet"};
    arguments.insert(arguments.end(), r.options.begin(), r.options.end());
    const ToolRun result = RunTool(arguments);
    ASSERT_EQ(result.exitCode, 0) << r.name << ": " << result.errorText;
  }
  const Picture reference = ReadPicture(folder / "default.png");
  EXPECT_TRUE(ReadPicture(folder / "one-thread.png").bytes == reference.bytes);
  EXPECT_TRUE(ReadPicture(folder / "three-threads.png").bytes == reference.bytes);
  // Giving 1/1 explicitly must match leaving the option out, which pins down the default.
  EXPECT_TRUE(ReadPicture(folder / "square.png").bytes == reference.bytes);
  // The one run that must differ: if the ratio were dropped on the way to the module, this picture
  // would equal the reference.
  EXPECT_FALSE(ReadPicture(folder / "wide.png").bytes == reference.bytes);
}

TEST(HostSettings, StatsReportEachFrameAndTheRunsStages) {
  // One statistics format, the stream it must appear on and the pieces of text expected there.
  struct Case {
    const char* format;
    bool onStdout;
    std::vector<std::string> texts;
  };
  // The pieces stop short of the measured times and sizes, which change from run to run. Text
  // statistics are expected on the error stream and JSON on standard output.
  const Case cases[] = {
      {"text",
       false,
       {"frame 3: rendered 16x16 in ", "frame 4: rendered 16x16 in ", "stages, summed over their threads: decode ",
        " s, render ", " s, encode ", "peak resident size: "}},
      {"json",
       true,
       {"{\"frame\": 3, \"width\": 16, \"height\": 16, \"render_ms\": ", "{\"frame\": 4, ",
        "{\"frames\": 2, \"seconds\": ", ", \"decode_seconds\": ", ", \"render_seconds\": ", ", \"encode_seconds\": ",
        ", \"peak_resident_mib\": "}},
  };
  for (const Case& c : cases) {
    const fs::path folder = ScratchFolder();
    // Two frames starting at 3 tell the frame's number apart from its position: the reports must
    // say 3 and 4, while the JSON total must say 2. The statistics must appear despite --quiet.
    const ToolRun run = RunTool({"--pattern", (folder / "f.%d.png").string(), "--size", "16x16", "--frames", "3-4",
                                 "--angle", "30", "--stats", c.format, "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    const std::string& stream = c.onStdout ? run.outputText : run.errorText;
    // Each piece is searched for from the start of the stream, so their order is not checked.
    for (const std::string& text : c.texts) EXPECT_NE(stream.find(text), std::string::npos) << c.format << ": " << text;
  }
}

TEST(HostSettings, CompareShowsInputAndResultSideBySide) {
  const fs::path folder = ScratchFolder();
  WriteInputPicture(folder / "in.png", 20, 10, 4, OIIO::TypeDesc::UINT8);
  const ToolRun run = RunTool({(folder / "in.png").string(), (folder / "out.png").string(), "--compare",
                               (folder / "both.png").string(), "--angle", "90", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  const Picture input = ReadPicture(folder / "in.png");
  const Picture output = ReadPicture(folder / "out.png");
  const Picture both = ReadPicture(folder / "both.png");
  // Fatal checks, since the offsets in the loop below rely on a picture of exactly 40 x 10.
  ASSERT_EQ(both.spec.width, 40);
  ASSERT_EQ(both.spec.height, 10);
  // Bytes in one row of a single picture: 20 pixels of four 8-bit channels, 80 in all.
  const size_t rowBytes = 20 * 4;
  for (size_t y = 0; y < 10; ++y) {
    // A row of the joined picture is twice as long, the input on the left and the result on the
    // right. Row 3 starts at byte 480 with the input's bytes from 240, and the result's follow at
    // 560.
    EXPECT_EQ(std::memcmp(both.bytes.data() + y * 2 * rowBytes, input.bytes.data() + y * rowBytes, rowBytes), 0);
    EXPECT_EQ(
        std::memcmp(both.bytes.data() + y * 2 * rowBytes + rowBytes, output.bytes.data() + y * rowBytes, rowBytes), 0);
  }
}

TEST(Help, ListsTheOptionsWithUnitsAndAnExample) {
  const ToolRun run = RunTool({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  // Looks for option names, units and the examples heading one by one, so the help can be reworded
  // or reordered as long as these words remain.
  for (const char* text :
       {"--angle", "degrees", "--radius", "percent", "--center", "pixels", "--frames", "--downsample", "--pixel-aspect",
        "--smart", "--threads", "--stats", "--compare", "Examples"}) {
    EXPECT_NE(run.outputText.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velko::cli::testing
