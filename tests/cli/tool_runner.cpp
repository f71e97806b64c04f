/*
 * Starts child programs with an empty stdin and their output sent to files, and writes and reads
 * the test pictures through OpenImageIO. RunTool puts the built tool's path in front and goes
 * through RunProgram, which blocks until the child ends and then reads both logs. StartProgram
 * returns at once, so its caller must reap the pid through WaitForExit or KillWhenDone. Either way
 * the child gets ChildEnvironment. ScratchFolder enters each folder in one shared list, which a
 * gtest listener empties after each test.
 */
#include "tests/cli/tool_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velko::cli::testing {
namespace {

// Scratch folders of the running test: removed when it passes, kept for a look
// when it fails.
std::vector<std::filesystem::path>& ScratchFolders() {
  static std::vector<std::filesystem::path> folders;
  return folders;
}

struct ScratchCleaner : ::testing::EmptyTestEventListener {
  // gtest calls this after the fixture's TearDown, so a file system mounted inside a scratch
  // folder can be unmounted before the folder is removed.
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (test.result()->Passed()) {
      for (const std::filesystem::path& folder : ScratchFolders()) std::filesystem::remove_all(folder);
    }
    // Cleared after a failure too, or the next test that passes would delete the folders kept for
    // a look.
    ScratchFolders().clear();
  }
};

// The initializer runs before main, so the listener is in place for the first test. The listener
// list owns the object and deletes it.
const bool scratchCleanerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchCleaner);
  return true;
}();

}  // namespace

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> variables;
  std::string leakOptions = "LSAN_OPTIONS=suppressions=" VELKO_CLI_LSAN_SUPPRESSIONS ":print_suppressions=0";
  std::string threadOptions = "TSAN_OPTIONS=suppressions=" VELKO_CLI_TSAN_SUPPRESSIONS ":print_suppressions=0";
  for (char** variable = environ; *variable; ++variable) {
    const std::string text = *variable;
    // Both variables are held back from the copy and added once at the end, so the child does not
    // see two entries of one name. 13 is the length of "LSAN_OPTIONS=" and of "TSAN_OPTIONS="; the
    // caller's own options follow ours after a colon.
    if (text.rfind("LSAN_OPTIONS=", 0) == 0) {
      leakOptions += ":" + text.substr(13);
    } else if (text.rfind("TSAN_OPTIONS=", 0) == 0) {
      threadOptions += ":" + text.substr(13);
    } else {
      variables.push_back(text);
    }
  }
  variables.push_back(leakOptions);
  variables.push_back(threadOptions);
  return variables;
}

int WaitForExit(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With WNOHANG, 0 means still running, so the loop ends when the child is reaped. The pid must
  // be a child nobody has reaped yet.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "process " << pid << " still running after " << limit.count() << " s; killed";
      kill(pid, SIGKILL);
      // Blocks until the killed child is collected, so that no zombie stays and status tells how
      // it ended.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

KillWhenDone::~KillWhenDone() {
  // Reaped already (or never started): waitpid fails and nothing is sent.
  if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

pid_t StartProgram(const std::vector<std::string>& arguments, const std::filesystem::path& errorLog,
                   const std::filesystem::path& outputLog) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!outputLog.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = ChildEnvironment();
  std::vector<char*> envp;
  // envp points into environment, and argv into the caller's strings, so both must live until the
  // spawn call returns.
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // Searches PATH when the name has no slash, which is how ffmpeg and oiiotool are found. The pid
  // is set back to -1 because a failed spawn leaves it unspecified.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

ToolRun RunProgram(const std::vector<std::string>& arguments) {
  const std::filesystem::path folder = ScratchFolder();
  const std::filesystem::path log = folder / "stderr.txt";
  const std::filesystem::path printed = folder / "stdout.txt";
  ToolRun run;
  const pid_t pid = StartProgram(arguments, log, printed);
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is reported as a shell does: SIGKILL, 9, gives 137. When the program did
    // not start, exitCode stays -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.errorText = FileBytes(log);
  run.outputText = FileBytes(printed);
  // The path stays in the shared list; removing it again at the end of the test does nothing.
  std::filesystem::remove_all(folder);
  return run;
}

ToolRun RunTool(const std::vector<std::string>& arguments) {
  std::vector<std::string> full = {VELKO_APPLY_PATH};
  full.insert(full.end(), arguments.begin(), arguments.end());
  return RunProgram(full);
}

// A small picture with a gradient, a checker and, when it has alpha, a ramp of
// transparency, in the given sample type.
void WriteInputPicture(const std::filesystem::path& path, int width, int height, int channels, OIIO::TypeDesc type,
                       int tileSize) {
  std::vector<float> samples(static_cast<size_t>(width * height * channels));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float* pixel = &samples[static_cast<size_t>((y * width + x) * channels)];
      // Squares of 4 pixels: x=5, y=0 gives 1+0, odd, so 0.8; x=4, y=4 gives 1+1, even, so 0.2.
      const float checker = ((x / 4 + y / 4) % 2) != 0 ? 0.8f : 0.2f;
      const float values[4] = {checker * static_cast<float>(x) / static_cast<float>(width), checker,
                               static_cast<float>(y) / static_cast<float>(height),
                               0.25f + 0.75f * static_cast<float>(x + y) / static_cast<float>(width + height)};
      const bool hasAlpha = channels == 2 || channels == 4;
      // The last channel of two or four takes the alpha ramp, so a grey and alpha picture skips
      // values[1].
      for (int c = 0; c < channels; ++c) pixel[c] = hasAlpha && c == channels - 1 ? values[3] : values[c];
    }
  }
  OIIO::ImageSpec spec(width, height, channels, type);
  if (channels == 2 || channels == 4) spec.alpha_channel = channels - 1;
  spec.tile_width = spec.tile_height = tileSize;
  auto output = OIIO::ImageOutput::create(path.string());
  if (!output) {
    ADD_FAILURE() << OIIO::geterror();
    return;
  }
  EXPECT_TRUE(output->open(path.string(), spec)) << output->geterror();
  EXPECT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, samples.data())) << output->geterror();
  EXPECT_TRUE(output->close());
}

Picture ReadPicture(const std::filesystem::path& path) {
  Picture picture;
  // Straight colour, byte for byte as stored.
  OIIO::ImageSpec hints;
  hints.attribute("oiio:UnassociatedAlpha", 1);
  auto input = OIIO::ImageInput::open(path.string(), &hints);
  if (!input) {
    ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
    return picture;
  }
  picture.spec = input->spec();
  picture.bytes.resize(picture.spec.image_bytes());
  if (!input->read_image(0, 0, 0, picture.spec.nchannels, picture.spec.format, picture.bytes.data())) {
    ADD_FAILURE() << "cannot read the pixels of " << path << ": " << input->geterror();
  }
  return picture;
}

std::filesystem::path ScratchFolder() {
  static int serial = 0;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "velko";
  // Names of parameterized tests hold slashes, which would make nested folders. The pid keeps test
  // processes apart, and the serial keeps apart the folders of one test.
  std::replace(name.begin(), name.end(), '/', '_');
  const std::filesystem::path folder =
      std::filesystem::path(::testing::TempDir()) /
      ("velko-apply-" + std::to_string(getpid()) + "-" + name + "-" + std::to_string(serial++));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ScratchFolders().push_back(folder);
  return folder;
}

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  // A missing file gives an empty string, as an empty one does.
  text << file.rdbuf();
  return text.str();
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
}

bool IsToolScratchName(const std::string& name) { return name.find(".velko-apply-") != std::string::npos; }

std::vector<std::string> FolderListing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory order is unspecified; sorting lets callers compare listings directly.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velko::cli::testing

// The test process itself writes its fixtures with OpenImageIO: the same
// suppressions as the tool's (tsan.supp) apply to it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libOpenImageIO_Util.so\nrace:libOpenImageIO.so\n"
         "called_from_lib:libOpenImageIO_Util.so\ncalled_from_lib:libOpenImageIO.so\n";
}
