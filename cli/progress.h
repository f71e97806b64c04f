// A one-line progress bar on stderr: frames done of the total, frames per
// second, time left; fitted to the terminal's width so it never wraps. Drawn
// only when enabled (not --quiet and stderr is a terminal); called from one
// thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velko::cli {

struct ProgressBar {
  std::optional<int64_t> totalFrames;  // unknown for a video whose length is not stored
  bool enabled = false;
  bool summary = false;  // one line at the end: frames, time, frames per second
  int64_t framesDone = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDrawn{};
};

// True when stderr is a terminal and the user did not ask for quiet.
bool ProgressWanted(bool quiet);
// Draws the empty bar at once, before the first frame takes its time.
void StartProgress(ProgressBar& bar);
void AdvanceProgress(ProgressBar& bar);
// Ends the line so later messages start on their own.
void FinishProgress(ProgressBar& bar);
// "velko-apply: 150 frames in 12.30 s (12.2 fps)".
void PrintSummary(const ProgressBar& bar);
double SecondsSince(std::chrono::steady_clock::time_point start);

// The bar's line for a terminal of the given width, without control characters:
// "[####      ] 12/150 frames  3.4 fps  0:41 left", shortened to fit.
std::string ProgressLine(const ProgressBar& bar, double elapsedSeconds, int columns);

// "velko-apply: warning: TEXT" on a line of its own, clearing a drawn bar first
// (the bar comes back at its next step).
void Warn(const std::string& text);

// The warnings a run's frames give alike, said once: the first as it comes,
// the later frames that give it again (their file's name aside) listed once
// the frames are done, so that copies from a long sequence do not bury the
// rest. Called from many threads at once.
class FrameWarnings {
 public:
  // Warn(text) for frame, unless an earlier frame said the same: the text's
  // "file" (quoted, as warnings name files) read as "pattern", the name of
  // all the frames' files.
  void Warn(const std::string& text, const std::string& file, const std::string& pattern, int64_t frame);
  // "frames 1-4, 9 too: TEXT" for every warning that came again; then none is left.
  void WarnOfRepeats();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<int64_t>>> said_;  // as the pattern's, in the order first said
};

// Frame numbers as runs, in order: "1-4, 7, 9-12"; past eight runs, "and N
// more frames".
std::string FrameRanges(std::vector<int64_t> frames);

}  // namespace velko::cli
