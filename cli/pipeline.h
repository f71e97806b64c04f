// The run's stages on threads of their own: frames are read, rendered,
// finished and written at once, each stage handing its frames to the next
// through a bounded queue, and a failure stops what it must.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "cli/frame_queue.h"
#include "cli/progress.h"

namespace velko::cli {

// A failure that belongs to one frame.
struct FrameFailure {
  int64_t number = 0;
  std::exception_ptr error;
};

// What went wrong in a run. A frame's failure stops the frames after it, while
// the frames before it are still finished, so a failed run leaves the same
// files every time; a failure of the run as a whole stops everything.
struct RunFailure {
  static constexpr int64_t none = std::numeric_limits<int64_t>::max();
  std::mutex mutex;
  std::exception_ptr error;
  int64_t frame = none;
  bool wholeRun = false;
  std::atomic<int64_t> stopAt = none;  // frames from this one on are dropped
  FrameWindow* window = nullptr;       // woken: its waiting frames may be dropped now

  void RecordFrame(const FrameFailure& failure) {
    {
      std::lock_guard lock(mutex);
      if (wholeRun || failure.number >= frame) return;
      frame = failure.number;
      error = failure.error;
      stopAt = std::min(stopAt.load(), frame);
    }
    if (window) window->Wake();
  }
  void RecordRun(std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex);
      if (!wholeRun) error = std::move(failure);
      wholeRun = true;
      stopAt = std::numeric_limits<int64_t>::min();
    }
    if (window) window->Wake();
  }
  bool Drops(int64_t number) const { return number >= stopAt.load(); }
};

// Runs one frame's step; its failure is the frame's.
template <class Step>
void FrameStep(RunFailure& failure, int64_t number, Step&& step) {
  try {
    step();
  } catch (const FrameFailure& frameFailure) {
    failure.RecordFrame(frameFailure);
  } catch (...) {
    failure.RecordFrame(FrameFailure{number, std::current_exception()});
  }
}

// How many threads the stages around the render take.
struct StageThreads {
  unsigned readers = 1;
  unsigned writers = 1;
  unsigned waiting = 0;  // finished frames the writers' queue holds beyond one per writer
};

// Frames read ahead of the oldest one not yet written: as many as the stages
// hold when all is well (each reader, writer and the finisher one in hand and
// one queued, each renderer one, those waiting for a writer), and one more per
// writer, finished before its turn. Only a frame that lags behind that many
// stops the reading until it is written.
inline int64_t FramesAheadFor(StageThreads threads, size_t renderers, bool finishing) {
  return int64_t{2} * threads.readers + int64_t{3} * threads.writers + static_cast<int64_t>(renderers) +
         threads.waiting + (finishing ? 2 : 0);
}

template <class Frame>
using FrameSource = std::function<std::optional<Frame>()>;
// A renderer drives one host, from one thread.
template <class Frame, class Rendered>
using FrameRenderer = std::function<Rendered(Frame)>;
template <class Rendered>
using FrameSink = std::function<void(Rendered&)>;

// Reading, rendering and writing overlap: the next frames decode and the last
// ones encode while the current one renders. Each renderer is called from a
// thread of its own, the first from this one. With several readers the source is called from all of them at
// once and frames may reach the host out of order; with several writers the sink
// is too. Frames are numbered one after the other from firstFrame. A frame may
// be finished (a video's packed) on a thread of its own between the renderers
// and the writers, beside the render of the next frame, before it waits for a
// writer.
// A frame counts in the progress once its writer has taken it (a video's
// encoder has it), never before: a bar at its end means every frame written.
// Frame and Rendered carry their number in `number`.
template <class Frame, class Rendered>
void RunPipeline(const FrameSource<Frame>& source, std::span<const FrameRenderer<Frame, Rendered>> renderers,
                 const FrameSink<Rendered>& finish, const FrameSink<Rendered>& sink, ProgressBar& progress,
                 StageThreads threads, int64_t firstFrame) {
  FrameQueue<Frame> decoded(threads.readers);
  FrameQueue<Rendered> toFinish(1);
  FrameQueue<Rendered> finished(threads.writers + threads.waiting);
  FrameQueue<Rendered>& renderedFrames = finish ? toFinish : finished;
  FrameWindow window(firstFrame, FramesAheadFor(threads, renderers.size(), finish != nullptr));
  RunFailure failure;
  failure.window = &window;
  auto abortAll = [&](std::exception_ptr error) {
    failure.RecordRun(std::move(error));
    decoded.Abort();
    toFinish.Abort();
    finished.Abort();
  };
  std::atomic<unsigned> readersLeft = threads.readers;
  std::vector<std::thread> stages;
  for (unsigned i = 0; i < threads.readers; ++i) {
    stages.emplace_back([&] {
      try {
        // A reader takes ever later frames: after a failed one it has nothing left to read.
        for (;;) {
          std::optional<Frame> frame;
          try {
            frame = source();
          } catch (const FrameFailure& frameFailure) {
            failure.RecordFrame(frameFailure);
          }
          if (!frame || failure.Drops(frame->number)) break;
          const int64_t number = frame->number;
          if (!window.AwaitRoom(number, [&] { return failure.Drops(number); })) break;
          if (!decoded.Push(std::move(*frame))) return;
        }
        if (--readersLeft == 0) decoded.Close();
      } catch (...) {
        abortAll(std::current_exception());
      }
    });
  }
  // The writers take turns at the bar.
  std::mutex progressMutex;
  for (unsigned i = 0; i < threads.writers; ++i) {
    stages.emplace_back([&] {
      while (std::optional<Rendered> rendered = finished.Pop()) {
        bool written = false;
        if (!failure.Drops(rendered->number)) {
          FrameStep(failure, rendered->number, [&] {
            sink(*rendered);
            written = true;
          });
        }
        window.Done(rendered->number);
        if (written) {
          const std::lock_guard lock(progressMutex);
          AdvanceProgress(progress);
        }
      }
    });
  }
  if (finish) {
    // A frame that fails here still goes on, for its writer to drop.
    stages.emplace_back([&] {
      try {
        while (std::optional<Rendered> rendered = toFinish.Pop()) {
          if (!failure.Drops(rendered->number)) FrameStep(failure, rendered->number, [&] { finish(*rendered); });
          if (!finished.Push(std::move(*rendered))) return;
        }
        finished.Close();
      } catch (...) {
        abortAll(std::current_exception());
      }
    });
  }
  // Each renderer drives its own host from its own thread, this one the first's.
  std::atomic<size_t> renderersLeft = renderers.size();
  auto renderLoop = [&](const FrameRenderer<Frame, Rendered>& render) {
    try {
      while (std::optional<Frame> frame = decoded.Pop()) {
        if (failure.Drops(frame->number)) continue;
        std::optional<Rendered> rendered;
        const int64_t number = frame->number;
        FrameStep(failure, number, [&] { rendered = render(std::move(*frame)); });
        if (rendered && !renderedFrames.Push(std::move(*rendered))) break;
      }
      if (--renderersLeft == 0) renderedFrames.Close();
    } catch (...) {
      abortAll(std::current_exception());
    }
  };
  for (size_t i = 1; i < renderers.size(); ++i) stages.emplace_back([&, i] { renderLoop(renderers[i]); });
  renderLoop(renderers.front());
  for (std::thread& stage : stages) stage.join();
  FinishProgress(progress);
  if (failure.error) std::rethrow_exception(failure.error);
}

}  // namespace velko::cli
