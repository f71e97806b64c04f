// The host stand-in's worker threads, started once per Host and reused by every
// iteration and table build.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace velko::sim {

class ThreadPool {
 public:
  // A job run by every thread of the pool at once; worker is 0 .. threadCount() - 1.
  using Job = void (*)(void* context, unsigned worker);

  // threadCount 0 means one thread per core. The calling thread of Run counts as
  // worker 0, so a pool of n threads starts n - 1 of its own.
  explicit ThreadPool(unsigned threadCount = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned threadCount() const { return threadCount_; }

  // Runs job(context, worker) once on each thread of the pool and returns when all
  // have finished. The job must not throw. Calls from several threads are served
  // one after another; a Run from inside a job runs the job on the calling
  // thread alone (worker 0), so nesting never deadlocks.
  void Run(Job job, void* context);

  // Any callable taking (unsigned worker).
  template <class Function>
  void RunEach(Function& function) {
    Run([](void* context, unsigned worker) { (*static_cast<Function*>(context))(worker); }, &function);
  }

  // Runs task(bandFirst, bandEnd) once on each thread, over bands of first ..
  // end-1 as even as can be (a thread with no rows is not called); the task
  // must not throw.
  template <class Task>
  void RunBands(int64_t first, int64_t end, const Task& task) {
    const int64_t count = end - first;
    const int64_t bands = threadCount_;
    auto band = [&](unsigned worker) {
      const int64_t bandFirst = first + count * worker / bands;
      const int64_t bandEnd = first + count * (int64_t{worker} + 1) / bands;
      if (bandFirst < bandEnd) task(bandFirst, bandEnd);
    };
    RunEach(band);
  }

  static unsigned DefaultThreadCount();
  // The threads asked for, or DefaultThreadCount() for 0.
  static unsigned ThreadCountFor(unsigned requested) { return requested != 0 ? requested : DefaultThreadCount(); }

 private:
  void WorkerLoop(unsigned worker);

  unsigned threadCount_;
  std::vector<std::thread> threads_;
  std::mutex runMutex_;  // one Run at a time
  std::mutex stateMutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job job_ = nullptr;
  void* context_ = nullptr;
  uint64_t generation_ = 0;
  unsigned running_ = 0;
  bool stopping_ = false;
};

}  // namespace velko::sim
