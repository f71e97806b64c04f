// End-to-end runs of velko-apply on what its pictures look like: the edges.
#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <cstddef>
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

TEST(EdgeModes, UnknownModeIsAUsageError) {
  const fs::path folder = ScratchFolder();
  const ToolRun run = RunTool({"--pattern", (folder / "out.png").string(), "--edge", "wrap", "--quiet"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.errorText.find("--edge"), std::string::npos) << run.errorText;
}

}  // namespace
}  // namespace velko::cli::testing
