// Videos in and out through ffmpeg.
#include <gtest/gtest.h>

#include <string>

#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

// "key=value" lines of ffprobe about the first video stream.
std::string ProbeStream(const fs::path& video) {
  const ToolRun probe = RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=width,height,r_frame_rate,nb_read_frames", "-of",
                                    "default=noprint_wrappers=1", "file:" + video.string()});
  EXPECT_EQ(probe.exitCode, 0) << probe.errorText;
  return probe.outputText;
}

// A name a shell would split and run: it must reach ffmpeg as one argument.
TEST(Video, RoundTripsFrameCountSizeAndRateWhateverTheName) {
  const fs::path folder = ScratchFolder();
  const fs::path input = folder / "clip; touch injected $(touch injected2).mp4";
  const ToolRun made = RunProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                   "testsrc=size=48x32:rate=12:duration=0.5", "-pix_fmt", "yuv420p",
                                   "file:" + input.string()});
  ASSERT_EQ(made.exitCode, 0) << made.errorText;
  const fs::path output = folder / "swirled 'out'.mov";
  const ToolRun run = RunTool({input.string(), output.string(), "--angle", "0@0,180@0.25s", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  EXPECT_EQ(ProbeStream(output), "width=48\nheight=32\nr_frame_rate=12/1\nnb_read_frames=6\n");
  EXPECT_FALSE(fs::exists(folder / "injected"));
  EXPECT_FALSE(fs::exists("injected2"));
}

TEST(Video, AFileThatIsNoVideoFailsWithoutOutput) {
  const fs::path folder = ScratchFolder();
  const ToolRun made = RunProgram({"sh", "-c", "echo not a video > \"$0\"", (folder / "fake.mp4").string()});
  ASSERT_EQ(made.exitCode, 0);
  const ToolRun run = RunTool({(folder / "fake.mp4").string(), (folder / "out.mp4").string(), "--quiet"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errorText.find("cannot read"), std::string::npos) << run.errorText;
  EXPECT_FALSE(fs::exists(folder / "out.mp4"));
}

}  // namespace
}  // namespace velko::cli::testing
