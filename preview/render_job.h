// "Render" on the page: velko-apply run on the server with the page's command
// line, one run at a time, its progress read from the frames it reports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/child_process.h"

namespace velko::preview {

enum class RenderState { Idle, Running, Done, Failed };

struct RenderStatus {
  RenderState state = RenderState::Idle;
  int64_t framesDone = 0;
  int64_t totalFrames = 0;
  std::string message;  // the failure, or what was written
};

class RenderJob {
 public:
  RenderJob() = default;
  // Stops a run still going (velko-apply then removes its partial output).
  ~RenderJob();
  RenderJob(const RenderJob&) = delete;
  RenderJob& operator=(const RenderJob&) = delete;

  // Starts velko-apply with arguments (program first); false when a run is
  // going. Throws UsageError when the program cannot be started.
  bool Start(const std::vector<std::string>& arguments, int64_t totalFrames);
  RenderStatus Status();

 private:
  void Watch();

  std::mutex mutex_;
  RenderStatus status_;
  std::unique_ptr<frontend::ChildProcess> child_;
  pid_t runningPid_ = -1;
  bool reaping_ = false;
  std::thread watcher_;
};

}  // namespace velko::preview
