// End-to-end runs of velko-apply on what its pictures look like: the edges.
#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

// Pixels of an 8-bit RGB picture that are black in after but not in before.
int NewBlackPixels(const Picture& before, const Picture& after) {
  int count = 0;
  for (size_t i = 0; i + 2 < after.bytes.size(); i += 3) {
    auto black = [&](const Picture& p) {
      return p.bytes[i] == std::byte{0} && p.bytes[i + 1] == std::byte{0} && p.bytes[i + 2] == std::byte{0};
    };
    if (black(after) && !black(before)) ++count;
  }
  return count;
}

// An opaque picture swirled with its centre near the top edge: by default (and
// with mirror) the edge pixels extend and no black comes in from beyond the
// picture; transparent shows what lies beyond, which a picture without alpha
// writes as black.
TEST(EdgeModes, OpaquePicturesGetNoHolesByDefault) {
  const fs::path folder = ScratchFolder();
  const fs::path input = folder / "in.png";
  WriteInputPicture(input, 60, 40, 3, OIIO::TypeDesc::UINT8);
  const Picture original = ReadPicture(input);
  struct Case {
    std::vector<std::string> edge;
    bool holes;
  };
  for (const Case& c : {Case{{}, false}, Case{{"--edge", "clamp"}, false}, Case{{"--edge", "mirror"}, false},
                        Case{{"--edge", "transparent"}, true}}) {
    const std::string name = c.edge.empty() ? "default" : c.edge[1];
    SCOPED_TRACE(name);
    std::vector<std::string> arguments = {
        input.string(), (folder / (name + ".png")).string(), "--angle", "90", "--radius", "40", "--center", "30,2",
        "--quiet"};
    arguments.insert(arguments.end(), c.edge.begin(), c.edge.end());
    const ToolRun run = RunTool(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    const int holes = NewBlackPixels(original, ReadPicture(folder / (name + ".png")));
    if (c.holes) {
      EXPECT_GT(holes, 0);
    } else {
      EXPECT_EQ(holes, 0);
    }
  }
}

// A float OpenEXR whose colour is premultiplied, as the format holds it:
// bright pixels of partial alpha beside dim transparent ones. Angle 0 writes
// back exactly what was read; a swirl keeps a straight colour that is the same
// everywhere (premultiplied read as straight would mix it with alpha), and
// every written colour within what its alpha allows (no colour above 4.0 from
// a picture whose largest is 4.0).
TEST(Alpha, OpenExrColourIsPremultipliedOnReadAndWrite) {
  const fs::path folder = ScratchFolder();
  const fs::path input = folder / "in.exr";
  constexpr int width = 48, height = 32;
  std::vector<float> pixels(width * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float* pixel = &pixels[static_cast<size_t>((y * width + x) * 4)];
      const float alpha =
          ((x / 3 + y / 2) % 3 == 0) ? 0.05f : 0.25f + 0.75f * static_cast<float>((x * 7 + y * 3) % 11) / 10.0f;
      const float straight = ((x + y) % 5 == 0) ? 4.0f : 0.5f;
      pixel[0] = 2.0f * alpha;  // straight red 2.0 everywhere
      pixel[1] = straight * alpha;
      pixel[2] = (x % 2 == 0 ? 4.0f : 1.0f) * alpha;
      pixel[3] = alpha;
    }
  }
  {
    OIIO::ImageSpec spec(width, height, 4, OIIO::TypeDesc::FLOAT);
    auto out = OIIO::ImageOutput::create(input.string());
    ASSERT_TRUE(out && out->open(input.string(), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
    ASSERT_TRUE(out->close());
  }
  const ToolRun zero = RunTool({input.string(), (folder / "zero.exr").string(), "--angle", "0", "--quiet"});
  ASSERT_EQ(zero.exitCode, 0) << zero.errorText;
  EXPECT_TRUE(ReadPicture(folder / "zero.exr").bytes == ReadPicture(input).bytes);

  const ToolRun swirl =
      RunTool({input.string(), (folder / "swirl.exr").string(), "--angle", "90", "--radius", "60", "--quiet"});
  ASSERT_EQ(swirl.exitCode, 0) << swirl.errorText;
  const Picture result = ReadPicture(folder / "swirl.exr");
  ASSERT_EQ(result.bytes.size(), pixels.size() * sizeof(float));
  std::vector<float> written(pixels.size());
  std::memcpy(written.data(), result.bytes.data(), result.bytes.size());
  float largest = 0;
  for (size_t i = 0; i < written.size(); i += 4) {
    EXPECT_NEAR(written[i], 2.0f * written[i + 3], 1e-5f) << i / 4;
    for (size_t c = 0; c < 3; ++c) {
      largest = std::max(largest, written[i + c]);
      EXPECT_LE(written[i + c], 4.0f * written[i + 3] * 1.0001f + 1e-6f) << i / 4;
    }
  }
  EXPECT_LE(largest, 4.0f);
}

TEST(EdgeModes, UnknownModeIsAUsageError) {
  const fs::path folder = ScratchFolder();
  const ToolRun run = RunTool({"--pattern", (folder / "out.png").string(), "--edge", "wrap", "--quiet"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.errorText.find("--edge"), std::string::npos) << run.errorText;
}

}  // namespace
}  // namespace velko::cli::testing
