#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

namespace velko::cli {
namespace {

constexpr int barWidth = 30;
// Whether a bar line without its end of line is on the terminal.
std::atomic<bool> barOnScreen = false;
// Redrawing more often than this only costs terminal time.
constexpr auto redrawInterval = std::chrono::milliseconds(100);

std::string Clock(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  const auto whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

void Draw(ProgressBar& bar, bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - bar.lastDrawn < redrawInterval) return;
  bar.lastDrawn = now;
  const double elapsed = std::chrono::duration<double>(now - bar.start).count();
  const double framesPerSecond = elapsed > 0 ? static_cast<double>(bar.framesDone) / elapsed : 0;
  std::string line = "\r";
  if (bar.totalFrames && *bar.totalFrames > 0) {
    const int64_t total = *bar.totalFrames;
    // More frames done than announced (a sequence that grew) still draws a full bar.
    const int64_t filled = std::clamp<int64_t>(barWidth * bar.framesDone / total, 0, barWidth);
    line += '[';
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(barWidth - filled), ' ');
    line += "] ";
    line += std::to_string(bar.framesDone) + "/" + std::to_string(total) + " frames";
    const double left = framesPerSecond > 0 ? static_cast<double>(total - bar.framesDone) / framesPerSecond : NAN;
    char rate[64];
    std::snprintf(rate, sizeof rate, "  %.1f fps  %s left", framesPerSecond, Clock(left).c_str());
    line += rate;
  } else {
    char rate[64];
    std::snprintf(rate, sizeof rate, "%lld frames  %.1f fps", static_cast<long long>(bar.framesDone), framesPerSecond);
    line += rate;
  }
  line += "\x1b[K";  // clear what a longer earlier line left behind
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  barOnScreen = true;
}

}  // namespace

bool ProgressWanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1; }

void AdvanceProgress(ProgressBar& bar) {
  ++bar.framesDone;
  if (bar.enabled) Draw(bar, false);
}

void FinishProgress(ProgressBar& bar) {
  if (!bar.enabled) return;
  Draw(bar, true);
  std::fputc('\n', stderr);
  bar.enabled = false;
  barOnScreen = false;
}

void Warn(const std::string& text) {
  std::fprintf(stderr, "%svelko-apply: warning: %s\n", barOnScreen.exchange(false) ? "\r\x1b[K" : "", text.c_str());
}

}  // namespace velko::cli
