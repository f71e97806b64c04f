// Sequences found from the files on disk, names with #### and @ padding, stills
// animated over --frames, and keys in seconds counted from the first frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

// Runs the tool once per number, with the name already filled in. The angle is the number modulo
// 7, so neighbouring frames get different pictures: 1001, 1002 and 1003 are turned by 0, 1 and 2
// degrees. A failed ASSERT here leaves only this helper, and the calling test goes on. The
// filled-in name must fit in 64 characters.
void MakePatternFrames(const fs::path& folder, const std::string& name, const std::vector<int>& frames) {
  for (const int frame : frames) {
    char file[64];
    std::snprintf(file, sizeof file, name.c_str(), frame);
    const ToolRun made = RunTool(
        {"--pattern", (folder / file).string(), "--size", "24x16", "--angle", std::to_string(frame % 7), "--quiet"});
    ASSERT_EQ(made.exitCode, 0) << made.errorText;
  }
}

// Without --frames the range is what is on disk, in any of the name forms.
TEST(SequenceNames, FindsTheRangeOnDiskInEveryNameForm) {
  // Each form stands for four digits, so all three must find the same files, which are written
  // with %04d.
  for (const char* form : {"%04d", "####", "@@@@"}) {
    const fs::path folder = ScratchFolder();
    MakePatternFrames(folder, "shot.%04d.png", {1001, 1002, 1003});
    // A folder of its own for the results keeps the input frames out of the listing compared
    // below.
    fs::create_directory(folder / "out");
    const ToolRun run =
        RunTool({(folder / (std::string("shot.") + form + ".png")).string(),
                 (folder / "out" / (std::string("o.") + form + ".png")).string(), "--angle", "30", "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << form << ": " << run.errorText;
    EXPECT_EQ(FolderListing(folder / "out"), (std::vector<std::string>{"o.1001.png", "o.1002.png", "o.1003.png"}))
        << form;
  }
}

TEST(SequenceNames, AGapOnDiskIsNamedAndNothingIsWritten) {
  const fs::path folder = ScratchFolder();
  // Frames 3 and 4 are absent between the lowest and highest number, hence "1 to 5" and "2
  // missing" in the error.
  MakePatternFrames(folder, "shot.%04d.png", {1, 2, 5});
  fs::create_directory(folder / "out");
  const ToolRun run = RunTool(
      {(folder / "shot.####.png").string(), (folder / "out" / "o.####.png").string(), "--angle", "30", "--quiet"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errorText.find("has frames 1 to 5 on disk but 2 missing"), std::string::npos) << run.errorText;
  // The comma and blank after the name show that the list goes on after the first missing file.
  EXPECT_NE(run.errorText.find("shot.0003.png, "), std::string::npos) << run.errorText;
  // Frames 1 and 2 could have been rendered, so an empty folder means the gap stopped the run
  // before any output.
  EXPECT_TRUE(FolderListing(folder / "out").empty());
}

// One picture, one output per frame: the first frame at angle 0 is the picture itself.
TEST(SequenceNames, AStillIsAnimatedOverTheFrames) {
  const fs::path folder = ScratchFolder();
  ASSERT_EQ(RunTool({"--pattern", (folder / "photo.png").string(), "--size", "32x24", "--quiet"}).exitCode, 0);
  // The keys put frame 2 halfway, at 180 degrees, so its picture must differ from the still.
  const ToolRun run = RunTool({(folder / "photo.png").string(), (folder / "out.%04d.png").string(), "--frames", "1-3",
                               "--angle", "0@1,360@3", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  const Picture photo = ReadPicture(folder / "photo.png");
  EXPECT_TRUE(ReadPicture(folder / "out.0001.png").bytes == photo.bytes);
  EXPECT_FALSE(ReadPicture(folder / "out.0002.png").bytes == photo.bytes);
  const ToolRun toVideo = RunTool({(folder / "photo.png").string(), (folder / "spin.mp4").string(), "--frames", "1-5",
                                   "--angle", "0@1,360@5", "--quiet"});
  ASSERT_EQ(toVideo.exitCode, 0) << toVideo.errorText;
  // With -count_frames ffprobe decodes the stream and counts what it gets, so the 5 does not rest
  // on a number in the file's header. No --fps was given, so 24/1 is the rate the tool takes by
  // itself.
  const ToolRun probe =
      RunProgram({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames,r_frame_rate",
                  "-of", "default=noprint_wrappers=1", "file:" + (folder / "spin.mp4").string()});
  EXPECT_EQ(probe.outputText, "r_frame_rate=24/1\nnb_read_frames=5\n");
}

// A sequence numbered from 1001: 0 s is its first file, not frame 0.
TEST(SequenceNames, KeysInSecondsCountFromTheFirstFrame) {
  const fs::path folder = ScratchFolder();
  MakePatternFrames(folder, "in.%04d.png", {1001, 1002});
  // At one frame per second, 0 s is frame 1001 and 1 s is frame 1002. Counted from frame 0, both
  // files would lie far past the last key.
  const ToolRun run = RunTool({(folder / "in.####.png").string(), (folder / "out.####.png").string(), "--fps", "1",
                               "--angle", "0@0s,90@1s", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  EXPECT_EQ(run.errorText, "");
  EXPECT_TRUE(ReadPicture(folder / "out.1001.png").bytes == ReadPicture(folder / "in.1001.png").bytes);
  EXPECT_FALSE(ReadPicture(folder / "out.1002.png").bytes == ReadPicture(folder / "in.1002.png").bytes);
  // A part of the sequence keeps the sequence's 0 s, so parts rendered apart agree.
  fs::create_directory(folder / "part");
  // If 0 s moved to the first frame asked for, 1002 would be rendered at 0 degrees here and at 90
  // in the whole run.
  const ToolRun part = RunTool({(folder / "in.####.png").string(), (folder / "part" / "out.####.png").string(),
                                "--frames", "1002", "--fps", "1", "--angle", "0@0s,90@1s", "--quiet"});
  ASSERT_EQ(part.exitCode, 0) << part.errorText;
  EXPECT_TRUE(ReadPicture(folder / "part" / "out.1002.png").bytes == ReadPicture(folder / "out.1002.png").bytes);
}

}  // namespace
}  // namespace velko::cli::testing
