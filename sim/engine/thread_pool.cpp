#include "sim/engine/thread_pool.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace velko::sim {
namespace {

// Set on pool threads, and on the calling thread while its Run lasts, so that a
// nested Run does not wait for threads that are busy running its caller.
thread_local bool insidePoolJob = false;

}  // namespace

// One per core this process may run on: a container or taskset may allow
// fewer cores than the machine has.
unsigned ThreadPool::DefaultThreadCount() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
#endif
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

ThreadPool::ThreadPool(unsigned threadCount) : threadCount_(ThreadCountFor(threadCount)) {
  threads_.reserve(threadCount_ - 1);
  for (unsigned worker = 1; worker < threadCount_; ++worker) {
    threads_.emplace_back([this, worker] { WorkerLoop(worker); });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(stateMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ThreadPool::Run(Job job, void* context) {
  if (insidePoolJob || threads_.empty()) {
    job(context, 0);
    return;
  }
  std::lock_guard runLock(runMutex_);
  {
    std::lock_guard lock(stateMutex_);
    job_ = job;
    context_ = context;
    running_ = static_cast<unsigned>(threads_.size());
    ++generation_;
  }
  wake_.notify_all();
  insidePoolJob = true;
  job(context, 0);
  insidePoolJob = false;
  std::unique_lock lock(stateMutex_);
  done_.wait(lock, [this] { return running_ == 0; });
}

void ThreadPool::WorkerLoop(unsigned worker) {
  insidePoolJob = true;
  uint64_t seen = 0;
  for (;;) {
    Job job = nullptr;
    void* context = nullptr;
    {
      std::unique_lock lock(stateMutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      job = job_;
      context = context_;
    }
    job(context, worker);
    bool last = false;
    {
      std::lock_guard lock(stateMutex_);
      last = --running_ == 0;
    }
    if (last) done_.notify_one();
  }
}

}  // namespace velko::sim
