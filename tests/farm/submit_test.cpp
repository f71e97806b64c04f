// velko-farm submit refuses what velko-apply would refuse on every frame
// before anything is queued or written, in velko-apply's own words. No
// cluster is needed: a submit that got past the check would write the job
// folder, which is looked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "farm/process.h"
#include "tests/farm/test_support.h"

namespace velko::farm::testing {
namespace {

namespace fs = std::filesystem;

TEST(FarmSubmit, RefusesWhatVelkoApplyRefusesBeforeWritingAnything) {
  const Scratch scratch;
  fs::create_directories(scratch.path / "in");
  fs::create_directories(scratch.path / "out");
  for (const char* frame : {"1", "2", "3"}) {
    const RunResult made = velko::farm::Run({VELKO_APPLY_PATH, "--pattern",
                                             (scratch.path / "in" / ("in.000" + std::string(frame) + ".png")).string(),
                                             "--size", "16x12", "--quiet"});
    ASSERT_TRUE(made.ok()) << Describe(made);
  }
  const std::string sequence = (scratch.path / "in" / "in.%04d.png").string();
  const std::string output = (scratch.path / "out" / "o.%04d.png").string();
  const struct {
    std::string input;
    std::vector<std::string> options;
    int exitCode;
  } cases[] = {
      {sequence, {"--angel", "30"}, 2},                           // a misspelt option
      {sequence, {"--radius", "200"}, 2},                         // a value out of range
      {sequence, {"--center", "50%"}, 2},                         // a malformed value
      {sequence, {"--codec", "h264"}, 2},                         // a video's option for pictures
      {sequence, {"--angle", "10@3,20@1"}, 2},                    // keys out of order
      {(scratch.path / "in" / "gone.%04d.png").string(), {}, 1},  // input frames not there
  };
  for (const auto& mistake : cases) {
    std::vector<std::string> apply = {VELKO_APPLY_PATH, mistake.input, output, "--frames", "1-3"};
    apply.insert(apply.end(), mistake.options.begin(), mistake.options.end());
    const RunResult applied = velko::farm::Run(apply);
    EXPECT_EQ(applied.exitCode, mistake.exitCode) << Describe(applied);
    ASSERT_FALSE(applied.LastErrorLine().empty());

    std::vector<std::string> submit = {VELKO_FARM_PATH, "submit", mistake.input, output, "--frames", "1-3"};
    submit.insert(submit.end(), mistake.options.begin(), mistake.options.end());
    const RunResult submitted = velko::farm::Run(submit);
    EXPECT_EQ(submitted.exitCode, mistake.exitCode) << Describe(submitted);
    EXPECT_EQ(submitted.errors, "velko-farm: " + applied.LastErrorLine() + "\n") << Describe(submitted);
    EXPECT_TRUE(fs::is_empty(scratch.path / "out")) << Describe(submitted);
  }
  // An OUTPUT folder that is there but takes no file: the check probes it as every task would.
  const std::string blocked = (scratch.path / "in" / "in.0001.png" / "o.%04d.png").string();
  const RunResult applied = velko::farm::Run({VELKO_APPLY_PATH, sequence, blocked, "--frames", "1-3"});
  EXPECT_EQ(applied.exitCode, 1) << Describe(applied);
  const RunResult submitted = velko::farm::Run({VELKO_FARM_PATH, "submit", sequence, blocked, "--frames", "1-3",
                                                "--job-folder", (scratch.path / "job").string()});
  EXPECT_EQ(submitted.exitCode, 1) << Describe(submitted);
  EXPECT_EQ(submitted.errors, "velko-farm: " + applied.LastErrorLine() + "\n") << Describe(submitted);
  EXPECT_FALSE(fs::exists(scratch.path / "job")) << Describe(submitted);
  // A video output is checked as the run writing the video: what it refuses
  // is refused, though the tasks would write pictures.
  const std::string video = (scratch.path / "out" / "o.mp4").string();
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--compression", "9"},
        std::vector<std::string>{"--compare", (scratch.path / "out" / "c.%04d.png").string()}}) {
    std::vector<std::string> apply = {VELKO_APPLY_PATH, sequence, video, "--frames", "1-3"};
    apply.insert(apply.end(), options.begin(), options.end());
    const RunResult run = velko::farm::Run(apply);
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    std::vector<std::string> submit = {VELKO_FARM_PATH, "submit", sequence, video, "--frames", "1-3"};
    submit.insert(submit.end(), options.begin(), options.end());
    const RunResult refused = velko::farm::Run(submit);
    EXPECT_EQ(refused.exitCode, 2) << Describe(refused);
    EXPECT_EQ(refused.errors, "velko-farm: " + run.LastErrorLine() + "\n") << Describe(refused);
    EXPECT_TRUE(fs::is_empty(scratch.path / "out")) << Describe(refused);
  }
}

}  // namespace
}  // namespace velko::farm::testing
