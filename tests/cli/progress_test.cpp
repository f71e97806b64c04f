// The progress bar as a terminal shows it: velko-apply runs under a
// pseudo-terminal of a given width, and every line it draws must fit.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

struct TerminalRun {
  int exitCode = -1;
  std::string screen;  // everything written to the terminal
};

TerminalRun RunOnTerminal(const std::vector<std::string>& arguments, unsigned short columns) {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, &size);
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  TerminalRun run;
  if (child < 0) return run;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(terminal, chunk, sizeof chunk);
    if (got > 0) {
      run.screen.append(chunk, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The lines the terminal shows, each drawing ("\r" starts one over) taken apart,
// with the clear-to-end-of-line sequence removed.
std::vector<std::string> Drawings(const std::string& screen) {
  std::vector<std::string> drawings;
  std::string current;
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen.compare(i, 3, "\x1b[K") == 0) {
      i += 2;
    } else if (screen[i] == '\r' || screen[i] == '\n') {
      if (!current.empty()) drawings.push_back(current);
      current.clear();
    } else {
      current += screen[i];
    }
  }
  if (!current.empty()) drawings.push_back(current);
  return drawings;
}

class ProgressOnTerminal : public ::testing::TestWithParam<unsigned short> {};

TEST_P(ProgressOnTerminal, FitsTheWidthShowsTheTotalAndEndsWithOneSummary) {
  const unsigned short columns = GetParam();
  const fs::path folder = ScratchFolder();
  const TerminalRun run = RunOnTerminal({VELKO_APPLY_PATH, "--pattern", (folder / "f.%03d.png").string(), "--size",
                                         "320x240", "--frames", "0-39", "--angle", "0@0,300@39"},
                                        columns);
  ASSERT_EQ(run.exitCode, 0) << run.screen;
  const std::vector<std::string> drawings = Drawings(run.screen);
  ASSERT_GE(drawings.size(), 2u) << run.screen;
  // The bar is there before the first frame is done.
  EXPECT_NE(drawings.front().find("0/40"), std::string::npos) << drawings.front();
  // Every drawing of the bar fits (a wrapped one could not be drawn over); the
  // summary after it is a line like any message.
  for (size_t i = 0; i + 1 < drawings.size(); ++i) {
    EXPECT_LT(drawings[i].size(), columns) << "wraps: " << drawings[i];
  }
  const std::string& last = drawings.back();
  EXPECT_EQ(last.rfind("velko-apply: 40 frames in ", 0), 0u) << last;
  EXPECT_NE(last.find(" fps)"), std::string::npos) << last;
  EXPECT_EQ(run.screen.find("velko-apply: ", run.screen.find("velko-apply: ") + 1), std::string::npos)
      << "one summary line only: " << run.screen;
  EXPECT_NE(drawings[drawings.size() - 2].find("40/40"), std::string::npos) << drawings[drawings.size() - 2];
  // On a wide terminal the bar carries everything: total, rate and time left.
  if (columns >= 80) {
    EXPECT_NE(drawings[drawings.size() - 2].find("] 40/40 frames "), std::string::npos);
    EXPECT_NE(drawings[drawings.size() - 2].find(" left"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ProgressOnTerminal, ::testing::Values(50, 120, 24));

// The line shortens by steps and never passes the width, down to a few columns.
TEST(ProgressLine, ShortensToTheWidth) {
  ProgressBar bar;
  bar.totalFrames = 123456;
  bar.framesDone = 1234;
  for (int columns = 1; columns <= 160; ++columns) {
    const std::string line = ProgressLine(bar, 10, columns);
    EXPECT_LT(static_cast<int>(line.size()), std::max(columns, 2)) << columns << ": " << line;
  }
  EXPECT_EQ(ProgressLine(bar, 10, 120), "[                              ] 1234/123456 frames  123.4 fps  16:30 left");
  // Narrower: the words go before the bar does, the time left before the count.
  EXPECT_EQ(ProgressLine(bar, 10, 40), "[" + std::string(18, ' ') + "] 1234/123456  16:30");
  EXPECT_EQ(ProgressLine(bar, 10, 20), "1234/123456  16:30");
  EXPECT_EQ(ProgressLine(bar, 10, 15), "1234/123456");
}

// Frame numbers as runs, in order, however they came; past eight runs, a count.
TEST(FrameRanges, RunsInOrder) {
  struct Case {
    std::vector<int64_t> frames;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{5}, "5"},
      {{3, 1, 2}, "1-3"},
      {{9, 1, 2, 4, 7, 8}, "1-2, 4, 7-9"},
      {{2, 2, 3}, "2-3"},
      {{0, 2, 4, 6, 8, 10, 12, 14, 16, 17, 18}, "0, 2, 4, 6, 8, 10, 12, 14 and 3 more frames"},
      {{0, 2, 4, 6, 8, 10, 12, 14, 16}, "0, 2, 4, 6, 8, 10, 12, 14 and 1 more frame"},
  };
  for (const Case& test : cases) EXPECT_EQ(FrameRanges(test.frames), test.text);
}

// A warning that later frames give again (their file's name aside) is said
// once, with those frames' numbers when the frames are done; any other
// warning of theirs is said as it comes.
TEST(FrameWarnings, SaysARepeatOnceWithItsFrames) {
  FrameWarnings warnings;
  ::testing::internal::CaptureStderr();
  warnings.Warn("\"in/3.png\": no alpha", "in/3.png", "in/%d.png", 3);
  warnings.Warn("\"in/4.png\": no alpha", "in/4.png", "in/%d.png", 4);
  warnings.Warn("\"in/4.png\": damaged at row 2", "in/4.png", "in/%d.png", 4);
  warnings.Warn("\"in/14.png\": no alpha", "in/14.png", "in/%d.png", 14);
  warnings.Warn("\"in/5.png\": no alpha", "in/5.png", "in/%d.png", 5);
  warnings.Warn("\"in/5.png\": damaged at row 3", "in/5.png", "in/%d.png", 5);
  warnings.WarnOfRepeats();
  warnings.WarnOfRepeats();  // said: nothing more
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "velko-apply: warning: \"in/3.png\": no alpha\n"
            "velko-apply: warning: \"in/4.png\": damaged at row 2\n"
            "velko-apply: warning: \"in/5.png\": damaged at row 3\n"
            "velko-apply: warning: frames 4-5, 14 too: \"in/%d.png\": no alpha\n");
}

// Through the tool: every frame of a JPEG sequence is written without the
// pattern's alpha; that is said of one frame, and then of the others at once.
TEST(FrameWarnings, ASequencesFramesSayTheirCommonWarningOnce) {
  const fs::path folder = ScratchFolder();
  const std::string pattern = (folder / "out.%02d.jpg").string();
  const ToolRun run = RunTool({"--pattern", pattern, "--frames", "0-5", "--size", "40x30", "--angle", "30", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = run.errorText.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(run.errorText.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 2u) << run.errorText;
  const std::string said = ": jpeg holds no alpha; the picture is written opaque";
  const std::string firstPrefix = "velko-apply: warning: \"" + (folder / "out.").string();
  ASSERT_EQ(lines[0].rfind(firstPrefix, 0), 0u) << lines[0];
  const int first = std::stoi(lines[0].substr(firstPrefix.size(), 2));
  std::vector<int64_t> others;
  for (int64_t frame = 0; frame <= 5; ++frame) {
    if (frame != first) others.push_back(frame);
  }
  EXPECT_EQ(lines[0], firstPrefix + lines[0].substr(firstPrefix.size(), 2) + ".jpg\"" + said);
  EXPECT_EQ(lines[1], "velko-apply: warning: frames " + FrameRanges(others) + " too: \"" + pattern + "\"" + said);
}

}  // namespace
}  // namespace velko::cli::testing
