// A user's files when the machine turns on the tool: a run killed outright, a
// second run onto the same output, a folder that turns read-only mid-run.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ScratchNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const std::string& name : FolderListing(folder)) {
    if (IsToolScratchName(name)) names.push_back(name);
  }
  return names;
}

// Starts a program in the background, its stderr to log.
pid_t Start(const std::vector<std::string>& arguments, const fs::path& log) {
  const pid_t pid = StartProgram(arguments, log);
  EXPECT_GT(pid, 0) << arguments.front();
  return pid;
}

// Waits until ready() or the run ends; false when it ended first.
// A run that neither gets ready nor ends within a few minutes counts as ended.
template <class Ready>
bool WaitWhileRunning(pid_t pid, Ready ready) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!ready()) {
    if (waitpid(pid, &status, WNOHANG) != 0 || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int ExitStatus(pid_t pid) { return WaitForExit(pid); }

// A process still running whose command line names text.
bool ProcessMentions(const std::string& text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command = FileBytes(entry.path() / "cmdline");
    if (command.find(text) != std::string::npos) return true;
  }
  return false;
}

struct KilledCase {
  const char* name;
  std::vector<std::string> arguments;  // after the tool; "@" stands for the folder
  std::string extension;               // of the temporary file to wait for
};

void PrintTo(const KilledCase& c, std::ostream* out) { *out << c.name; }

class KilledRun : public ::testing::TestWithParam<KilledCase> {};

// kill -9 leaves temporary files (and, for a video, no encoder behind the
// dead run); the next run onto the folder knows them for a dead run's and
// removes them.
TEST_P(KilledRun, LeavesNothingTheNextRunDoesNotRemove) {
  const fs::path folder = ScratchFolder();
  std::vector<std::string> arguments = {VELKO_APPLY_PATH};
  for (const std::string& argument : GetParam().arguments) {
    arguments.push_back(argument.rfind("@", 0) == 0 ? folder.string() + argument.substr(1) : argument);
  }
  arguments.push_back("--quiet");
  const pid_t pid = Start(arguments, folder.parent_path() / (folder.filename().string() + ".log"));
  const KillWhenDone pidGuard{pid};
  std::string temporary;
  const bool running = WaitWhileRunning(pid, [&] {
    for (const std::string& name : ScratchNames(folder)) {
      // A temporary file may be renamed between the listing and this look.
      std::error_code gone;
      if (name.size() > GetParam().extension.size() &&
          name.compare(name.size() - GetParam().extension.size(), std::string::npos, GetParam().extension) == 0 &&
          fs::file_size(folder / name, gone) > 0 && !gone) {
        temporary = name;
        return true;
      }
    }
    return false;
  });
  ASSERT_TRUE(running) << "the run ended before it was killed";
  kill(pid, SIGKILL);
  ExitStatus(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ProcessMentions(temporary)) << "a helper of the killed run is still writing " << temporary;
  EXPECT_NE(temporary.find(".velko-apply-" + std::to_string(pid) + "-"), std::string::npos)
      << "the temporary name does not say whose it is: " << temporary;
  ASSERT_FALSE(ScratchNames(folder).empty());

  const ToolRun next = RunTool({"--pattern", (folder / "next.png").string(), "--size", "8x8", "--quiet"});
  ASSERT_EQ(next.exitCode, 0) << next.errorText;
  EXPECT_NE(next.errorText.find("removed"), std::string::npos) << next.errorText;
  EXPECT_EQ(ScratchNames(folder), std::vector<std::string>{});
  for (const std::string& name : FolderListing(folder)) ReadPicture(folder / name);
}

INSTANTIATE_TEST_SUITE_P(Outputs, KilledRun,
                         ::testing::Values(KilledCase{"Sequence",
                                                      {"--pattern", "@/out.%d.tif", "--size", "512x512", "--depth",
                                                       "32", "--frames", "0-100000", "--angle", "0@0,360@100"},
                                                      ".tif"},
                                           KilledCase{"Video",
                                                      {"--pattern", "@/out.mp4", "--size", "320x240", "--frames",
                                                       "0-100000", "--angle", "0@0,360@100"},
                                                      ".mp4"}),
                         [](const ::testing::TestParamInfo<KilledCase>& param) {
                           return std::string(param.param.name);
                         });

// A second run onto outputs a live run is writing is refused, whatever the
// spelling of the sequence's name; the first run's frames stay its own.
TEST(TwoRuns, TheSecondOntoTheSameOutputIsRefused) {
  const fs::path folder = ScratchFolder();
  const pid_t first = Start({VELKO_APPLY_PATH, "--pattern", (folder / "out.%d.tif").string(), "--size", "256x256",
                             "--depth", "32", "--frames", "0-100000", "--quiet"},
                            folder.parent_path() / (folder.filename().string() + ".log"));
  const KillWhenDone firstGuard{first};
  ASSERT_TRUE(WaitWhileRunning(first, [&] { return fs::exists(folder / "out.1.tif"); }));
  for (const char* spelling : {"out.%d.tif", "out.%01d.tif"}) {
    const ToolRun second = RunTool(
        {"--pattern", (folder / spelling).string(), "--size", "8x8", "--frames", "0-1", "--angle", "90", "--quiet"});
    EXPECT_EQ(second.exitCode, 1) << spelling;
    EXPECT_NE(second.errorText.find("is being written by another velko-apply run"), std::string::npos)
        << second.errorText;
  }
  // Runs on other frames of the same sequence, as a render farm's tasks are, go ahead.
  const ToolRun other = RunTool(
      {"--pattern", (folder / "out.%d.tif").string(), "--size", "256x256", "--frames", "200000-200001", "--quiet"});
  EXPECT_EQ(other.exitCode, 0) << other.errorText;
  kill(first, SIGINT);
  ExitStatus(first);
  for (const std::string& name : FolderListing(folder)) {
    ASSERT_FALSE(IsToolScratchName(name)) << name;
    EXPECT_EQ(ReadPicture(folder / name).spec.width, 256) << name;
  }
}

// True when the process has the file open.
bool ProcessHoldsOpen(pid_t pid, const fs::path& file) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(entry.path(), error) == file) return true;
  }
  return false;
}

// A run that ends removes the lock file, and a run starting looks for stale
// ones: each holds the lock file whole for a moment. A run that comes then
// waits for it, instead of taking it for a live run writing its frames.
TEST(TwoRuns, ALockFileHeldWholeForAMomentIsWaitedFor) {
  const fs::path folder = fs::canonical(ScratchFolder());
  const std::string frames = (folder / "out.%d.tif").string();
  // A run killed outright leaves its lock file, held by nobody.
  const pid_t killed = Start(
      {VELKO_APPLY_PATH, "--pattern", frames, "--size", "256x256", "--depth", "32", "--frames", "0-100000", "--quiet"},
      folder.parent_path() / (folder.filename().string() + ".log"));
  {
    const KillWhenDone guard{killed};
    ASSERT_TRUE(WaitWhileRunning(killed, [&] { return fs::exists(folder / "out.1.tif"); }));
  }
  fs::path lockFile;
  for (const std::string& name : ScratchNames(folder)) {
    if (name.ends_with(".lock")) lockFile = folder / name;
  }
  ASSERT_FALSE(lockFile.empty());
  const int held = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(held, F_OFD_SETLK, &whole), 0);

  const fs::path log = folder.parent_path() / (folder.filename().string() + ".next.log");
  const pid_t next = Start({VELKO_APPLY_PATH, "--pattern", frames, "--size", "8x8", "--frames", "0-1", "--quiet"}, log);
  const KillWhenDone guard{next};
  // Let go once the run is at the lock (or has given up).
  int status = 0;
  pid_t ended = 0;
  while (!ProcessHoldsOpen(next, lockFile) && (ended = waitpid(next, &status, WNOHANG)) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  close(held);
  if (ended == 0) status = ExitStatus(next);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << FileBytes(log);
  EXPECT_EQ(ReadPicture(folder / "out.1.tif").spec.width, 8);
  EXPECT_EQ(ScratchNames(folder), std::vector<std::string>{});
}

// A folder that turns read-only under a run: the error says so, and names
// every file it could not remove; nothing else is left.
TEST(ReadOnlyFolder, TheErrorNamesWhatCouldNotBeRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "running the tool as another user needs root; skipped";
  const fs::path folder = ScratchFolder() / "shared";
  fs::create_directory(folder);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  const fs::path log = folder.parent_path() / "run.log";
  const pid_t pid =
      Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VELKO_APPLY_PATH, "--pattern",
             (folder / "out.%d.tif").string(), "--size", "512x512", "--depth", "32", "--frames", "0-100000", "--quiet"},
            log);
  const KillWhenDone pidGuard{pid};
  ASSERT_TRUE(WaitWhileRunning(pid, [&] { return fs::exists(folder / "out.1.tif"); }));
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const int status = ExitStatus(pid);
  chmod(folder.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string report = FileBytes(log);
  EXPECT_NE(report.find("Permission denied"), std::string::npos) << report;
  const std::vector<std::string> left = ScratchNames(folder);
  ASSERT_FALSE(left.empty());
  EXPECT_NE(report.find("could not remove"), std::string::npos) << report;
  for (const std::string& name : left) EXPECT_NE(report.find(name), std::string::npos) << name << ": " << report;
  for (const std::string& name : FolderListing(folder)) {
    if (!IsToolScratchName(name)) ReadPicture(folder / name);
  }
}

}  // namespace
}  // namespace velko::cli::testing
