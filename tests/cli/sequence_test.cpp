// Sequences: every frame goes through the reading, rendering and writing threads.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/cli/tool_runner.h"

extern char** environ;

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

// Each frame of a keyframed sequence equals a single render at the angle
// interpolated for that frame; keys in frames and in seconds agree.
TEST(Sequence, RendersTheInterpolatedAngleAtEveryFrame) {
  const fs::path folder = ScratchFolder();
  const std::vector<std::string> picture = {"--size", "40x30", "--radius", "45", "--quiet"};
  auto run = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--pattern");
    arguments.insert(arguments.end(), picture.begin(), picture.end());
    const ToolRun result = RunTool(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.errorText;
  };
  run({(folder / "frames.%02d.png").string(), "--frames", "0-5", "--angle", "30@1,110@5"});
  run({(folder / "seconds.%02d.png").string(), "--frames", "0-5", "--fps", "2", "--angle", "30@0.5s,110@2.5s"});
  // Held before the first key, then 20 degrees per frame.
  const double angles[] = {30, 30, 50, 70, 90, 110};
  for (int frame = 0; frame < 6; ++frame) {
    const std::string single = (folder / ("single." + std::to_string(frame) + ".png")).string();
    run({single, "--angle", std::to_string(angles[frame])});
    char name[32];
    std::snprintf(name, sizeof name, "%02d.png", frame);
    const Picture expected = ReadPicture(single);
    EXPECT_TRUE(ReadPicture(folder / (std::string("frames.") + name)).bytes == expected.bytes) << "frame " << frame;
    EXPECT_TRUE(ReadPicture(folder / (std::string("seconds.") + name)).bytes == expected.bytes) << "frame " << frame;
  }
}

// Frame numbers of a file sequence are the files' own.
TEST(Sequence, KeepsTheFileNumbersOfTheInput) {
  const fs::path folder = ScratchFolder();
  for (int frame = 10; frame <= 12; ++frame) {
    WriteInputPicture(folder / ("in." + std::to_string(frame) + ".png"), 16, 12, 4, OIIO::TypeDesc::UINT8);
  }
  const ToolRun run = RunTool({(folder / "in.%d.png").string(), (folder / "out.%04d.png").string(), "--frames", "10-12",
                               "--angle", "0@10,90@12", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  const std::vector<std::string> expected = {"in.10.png",    "in.11.png",    "in.12.png",
                                             "out.0010.png", "out.0011.png", "out.0012.png"};
  EXPECT_EQ(FolderListing(folder), expected);
}

// One frame of a sequence is written under that frame's name, and so is its
// comparison; a folder's '%' is written "%%" in a sequence name.
TEST(Sequence, AOneFrameRangeWritesThatFramesFile) {
  const fs::path folder = ScratchFolder() / "100%";
  fs::create_directory(folder);
  for (int frame = 10; frame <= 12; ++frame) {
    WriteInputPicture(folder / ("in." + std::to_string(frame) + ".png"), 16, 12, 4, OIIO::TypeDesc::UINT8);
  }
  const std::string escaped = folder.string() + "%/";
  const ToolRun run = RunTool({escaped + "in.%d.png", escaped + "out.%04d.png", "--frames", "11", "--compare",
                               escaped + "cmp.%04d.png", "--angle", "30", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  const std::vector<std::string> expected = {"cmp.0011.png", "in.10.png", "in.11.png", "in.12.png", "out.0011.png"};
  EXPECT_EQ(FolderListing(folder), expected);
}

// A frame missing in the middle stops the run with its error; every file
// written is complete (no temporary file stays behind).
TEST(Sequence, AMissingFrameStopsTheRunCleanly) {
  const fs::path folder = ScratchFolder();
  for (int frame : {1, 2, 3, 5, 6}) {
    WriteInputPicture(folder / ("in." + std::to_string(frame) + ".png"), 16, 12, 4, OIIO::TypeDesc::UINT8);
  }
  const ToolRun run = RunTool({(folder / "in.%d.png").string(), (folder / "out.%d.png").string(), "--frames", "1-6",
                               "--angle", "45", "--quiet"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errorText.find("in.4.png\": no such file"), std::string::npos) << run.errorText;
  for (const std::string& name : FolderListing(folder)) {
    EXPECT_TRUE(name.rfind("in.", 0) == 0 || name.rfind("out.", 0) == 0) << name;
    if (name.rfind("out.", 0) == 0) ReadPicture(folder / name);
  }
}

// Frames finished before their turn keep their files open until it comes: a
// large frame among small ones must not let the small ones pile up until the
// run has no descriptors left (it failed at 40 with "Too many open files").
TEST(Sequence, FramesFinishedBeforeTheirTurnStayFewWhileAFrameLags) {
  const fs::path folder = ScratchFolder();
  constexpr int frames = 300;
  WriteInputPicture(folder / "small.png", 16, 12, 4, OIIO::TypeDesc::UINT8);
  WriteInputPicture(folder / "in.1.png", 4000, 4000, 4, OIIO::TypeDesc::UINT8);
  for (int frame = 0; frame < frames; ++frame) {
    if (frame != 1) fs::create_hard_link(folder / "small.png", folder / ("in." + std::to_string(frame) + ".png"));
  }
  fs::create_directory(folder / "out");
  // Six threads whatever the machine: several readers and writers.
  const ToolRun run =
      RunProgram({"sh", "-c", "ulimit -n 40 && exec \"$0\" \"$@\"", VELKO_APPLY_PATH, (folder / "in.%d.png").string(),
                  (folder / "out" / "%d.png").string(), "--angle", "90", "--threads", "6", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  EXPECT_EQ(FolderListing(folder / "out").size(), static_cast<size_t>(frames));
}

// An interrupted run removes the file it was writing; the frames done stay.
TEST(Sequence, AnInterruptLeavesOnlyCompleteFiles) {
  const fs::path folder = ScratchFolder();
  const std::string tool = VELKO_APPLY_PATH;
  const std::string pattern = (folder / "out.%d.tif").string();
  std::vector<char*> argv;
  std::vector<std::string> arguments = {tool, "--pattern", pattern,    "--size",  "512x512",     "--depth",
                                        "32", "--frames",  "0-100000", "--angle", "0@0,360@100", "--quiet"};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const KillWhenDone guard{pid};
  // Wait until the run is well under way: two frames done.
  int status = 0;
  while (!fs::exists(folder / "out.1.tif")) {
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the run ended before it was interrupted";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGINT);
  status = WaitForExit(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  for (const std::string& name : FolderListing(folder)) {
    EXPECT_EQ(name.find("partial"), std::string::npos) << name;
    ReadPicture(folder / name);
  }
}

}  // namespace
}  // namespace velko::cli::testing
