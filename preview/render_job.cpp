#include "preview/render_job.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string_view>

#include "frontend/text_parse.h"

namespace velko::preview {
namespace {

// velko-apply --stats reports each finished frame on a line "frame N: ...".
int64_t FramesReported(int errorLog) {
  static constexpr std::string_view marker = "frame ";
  int64_t frames = 0;
  std::string line;
  char chunk[8192];
  off_t offset = 0;
  // pread: the child writes through the same open file, whose offset must stay its own.
  for (ssize_t got; (got = pread(errorLog, chunk, sizeof chunk, offset)) > 0; offset += got) {
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        line.clear();
      } else if (line.size() < marker.size()) {
        line += chunk[i];
        if (line == marker) ++frames;
      }
    }
  }
  return frames;
}

}  // namespace

RenderJob::~RenderJob() {
  {
    std::lock_guard lock(mutex_);
    // Before the watcher reaps it the child's id cannot have been reused.
    if (status_.state == RenderState::Running && !reaping_) kill(runningPid_, SIGTERM);
  }
  if (watcher_.joinable()) watcher_.join();
}

bool RenderJob::Start(const std::vector<std::string>& arguments, int64_t totalFrames) {
  std::lock_guard lock(mutex_);
  if (status_.state == RenderState::Running) return false;
  if (watcher_.joinable()) watcher_.join();  // the last run has ended: its watcher is done or nearly
  auto child = std::make_unique<frontend::ChildProcess>();
  std::vector<std::string> withStats = arguments;
  withStats.insert(withStats.end(), {"--quiet", "--stats"});
  frontend::StartChild(*child, withStats, frontend::PipeEnd::ChildWrites);
  runningPid_ = child->pid;
  reaping_ = false;
  child_ = std::move(child);
  status_ = RenderStatus{RenderState::Running, 0, totalFrames, {}};
  watcher_ = std::thread([this] { Watch(); });
  return true;
}

void RenderJob::Watch() {
  frontend::ChildProcess& child = *child_;
  // velko-apply prints nothing on stdout: the pipe closes when it ends.
  char ignored[256];
  for (;;) {
    const ssize_t got = read(child.pipe, ignored, sizeof ignored);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  {
    std::lock_guard lock(mutex_);
    reaping_ = true;
  }
  RenderStatus finished;
  try {
    frontend::FinishChild(child);
    finished.state = RenderState::Done;
  } catch (const std::exception& error) {
    finished.state = RenderState::Failed;
    finished.message = error.what();
  }
  std::lock_guard lock(mutex_);
  finished.totalFrames = status_.totalFrames;
  finished.framesDone = finished.state == RenderState::Done ? status_.totalFrames : FramesReported(child.errorLog);
  status_ = finished;
}

RenderStatus RenderJob::Status() {
  std::lock_guard lock(mutex_);
  if (status_.state == RenderState::Running && child_) status_.framesDone = FramesReported(child_->errorLog);
  return status_;
}

}  // namespace velko::preview
