#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velko::cli {
namespace {

constexpr int widestBar = 30;
// Redrawing more often than this only costs terminal time.
constexpr auto redrawInterval = std::chrono::milliseconds(100);
// Whether a bar line without its end of line is on the terminal.
std::atomic<bool> barOnScreen = false;

std::string Clock(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e7) return "--:--";
  const auto whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

// The terminal's width; a line one column short of it never wraps.
int TerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int value = std::atoi(columns);
    if (value > 0) return value;
  }
  return 80;
}

double Elapsed(const ProgressBar& bar) { return SecondsSince(bar.start); }

void Draw(ProgressBar& bar, bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - bar.lastDrawn < redrawInterval) return;
  bar.lastDrawn = now;
  // "\x1b[K" clears what a longer earlier line left behind.
  const std::string line = "\r" + ProgressLine(bar, Elapsed(bar), TerminalColumns()) + "\x1b[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  barOnScreen = true;
}

}  // namespace

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ProgressLine(const ProgressBar& bar, double elapsedSeconds, int columns) {
  const double framesPerSecond = elapsedSeconds > 0 ? static_cast<double>(bar.framesDone) / elapsedSeconds : 0;
  char rate[48];
  std::snprintf(rate, sizeof rate, "%.1f fps", framesPerSecond);
  const size_t room = static_cast<size_t>(std::max(columns - 1, 1));
  if (!bar.totalFrames || *bar.totalFrames <= 0) {
    std::string line = std::to_string(bar.framesDone) + " frames  " + rate;
    return line.substr(0, room);
  }
  const int64_t total = *bar.totalFrames;
  const std::string count = std::to_string(bar.framesDone) + "/" + std::to_string(total);
  const double left = framesPerSecond > 0 ? static_cast<double>(total - bar.framesDone) / framesPerSecond : NAN;
  // The longest form that fits: all of it, then without "frames", then without the rate.
  const std::string forms[] = {count + " frames  " + rate + "  " + Clock(left) + " left",
                               count + "  " + rate + "  " + Clock(left) + " left", count + "  " + Clock(left), count};
  // A bar of 10 to 30 columns beside the longest form it leaves room for; on a
  // terminal too narrow for any bar, the longest form that fits alone.
  for (const std::string& text : forms) {
    if (text.size() + 3 + 10 > room) continue;
    const int barWidth = std::min<int>(widestBar, static_cast<int>(room - text.size() - 3));
    // More frames done than announced (a sequence that grew) still draws a full bar.
    const int64_t filled = std::clamp<int64_t>(barWidth * bar.framesDone / total, 0, barWidth);
    std::string line = "[";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(barWidth - filled), ' ');
    return line + "] " + text;
  }
  for (const std::string& text : forms) {
    if (text.size() <= room) return text;
  }
  return count.substr(0, room);
}

bool ProgressWanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1; }

void StartProgress(ProgressBar& bar) {
  bar.start = std::chrono::steady_clock::now();
  if (bar.enabled) Draw(bar, true);
}

void AdvanceProgress(ProgressBar& bar) {
  ++bar.framesDone;
  if (bar.enabled) Draw(bar, false);
}

void FinishProgress(ProgressBar& bar) {
  if (bar.enabled) {
    // The last line shows the count as it ended, also when the stated length was off.
    bar.totalFrames = bar.framesDone;
    Draw(bar, true);
    std::fputc('\n', stderr);
    bar.enabled = false;
    barOnScreen = false;
  }
}

void PrintSummary(const ProgressBar& bar) {
  const double seconds = SecondsSince(bar.start);
  std::fprintf(stderr, "velko-apply: %lld frame%s in %.2f s (%.1f fps)\n", static_cast<long long>(bar.framesDone),
               bar.framesDone == 1 ? "" : "s", seconds,
               seconds > 0 ? static_cast<double>(bar.framesDone) / seconds : 0.0);
}

void Warn(const std::string& text) {
  std::fprintf(stderr, "%svelko-apply: warning: %s\n", barOnScreen.exchange(false) ? "\r\x1b[K" : "", text.c_str());
}

void FrameWarnings::Warn(const std::string& text, const std::string& file, const std::string& pattern, int64_t frame) {
  // Warnings quote the file's name.
  std::string general = text;
  const std::string quotedFile = "\"" + file + "\"", quotedPattern = "\"" + pattern + "\"";
  if (file != pattern) {
    for (size_t at = general.find(quotedFile); at != std::string::npos;
         at = general.find(quotedFile, at + quotedPattern.size())) {
      general.replace(at, quotedFile.size(), quotedPattern);
    }
  }
  const std::lock_guard lock(mutex_);
  for (auto& [said, frames] : said_) {
    if (said == general) {
      frames.push_back(frame);
      return;
    }
  }
  said_.emplace_back(std::move(general), std::vector<int64_t>{});
  cli::Warn(text);
}

void FrameWarnings::WarnOfRepeats() {
  const std::lock_guard lock(mutex_);
  for (auto& [said, frames] : said_) {
    if (!frames.empty()) cli::Warn((frames.size() == 1 ? "frame " : "frames ") + FrameRanges(frames) + " too: " + said);
  }
  said_.clear();
}

std::string FrameRanges(std::vector<int64_t> frames) {
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  constexpr int mostRuns = 8;
  std::string text;
  int runs = 0;
  for (size_t first = 0; first < frames.size();) {
    size_t last = first;
    while (last + 1 < frames.size() && frames[last + 1] == frames[last] + 1) ++last;
    if (runs == mostRuns) {
      const size_t left = frames.size() - first;
      text += " and " + std::to_string(left) + " more frame" + (left == 1 ? "" : "s");
      break;
    }
    if (runs > 0) text += ", ";
    text += std::to_string(frames[first]);
    if (last > first) text += "-" + std::to_string(frames[last]);
    ++runs;
    first = last + 1;
  }
  return text;
}

}  // namespace velko::cli
