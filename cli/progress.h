// A one-line progress bar on stderr: frames done, frames per second, time left.
// Drawn only when enabled (not --quiet and stderr is a terminal); one thread
// calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velko::cli {

struct ProgressBar {
  std::optional<int64_t> totalFrames;  // unknown for a video whose length is not stored
  bool enabled = false;
  int64_t framesDone = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDrawn{};
};

// True when stderr is a terminal and the user did not ask for quiet.
bool ProgressWanted(bool quiet);
void AdvanceProgress(ProgressBar& bar);
// Ends the line so later messages start on their own.
void FinishProgress(ProgressBar& bar);

// "velko-apply: warning: TEXT" on a line of its own, clearing a drawn bar first
// (the bar comes back at its next step).
void Warn(const std::string& text);

}  // namespace velko::cli
