// A bounded hand-over between the reading, rendering and writing threads.
// Abort empties it and wakes everyone, so one failing stage stops the others.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

namespace velko::cli {

template <class Item>
class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue was aborted; the item is dropped.
  bool Push(Item item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || items_.size() < capacity_; });
    if (aborted_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  // The next item; empty once the queue is closed and drained, or aborted.
  std::optional<Item> Pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || closed_ || !items_.empty(); });
    if (aborted_ || items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }

  // No more items will come.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  void Abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    items_.clear();
    changed_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  bool closed_ = false;
  bool aborted_ = false;
};

// How far reading may run ahead of writing, in frames numbered one after the
// other: a frame is let through only within `frames` of the oldest frame not
// yet written. Frames finished out of order wait for their turn holding their
// open files, so this bounds how many do. The oldest frame has been read
// already (frames are read in order), so it never waits here: the run always
// goes on.
class FrameWindow {
 public:
  FrameWindow(int64_t first, int64_t frames) : oldest_(first), frames_(frames) {}

  // Waits until number lies within the window; false when stopped() turns
  // true first (call Wake() when it may have).
  template <class Stopped>
  bool AwaitRoom(int64_t number, Stopped&& stopped) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return number - oldest_ < frames_ || stopped(); });
    return number - oldest_ < frames_;
  }

  // The frame is written, or will never be.
  void Done(int64_t number) {
    std::lock_guard lock(mutex_);
    done_.insert(number);
    while (!done_.empty() && *done_.begin() == oldest_) {
      done_.erase(done_.begin());
      ++oldest_;
    }
    changed_.notify_all();
  }

  void Wake() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t oldest_;
  const int64_t frames_;
  std::set<int64_t> done_;  // written after frames before them that are not yet
};

}  // namespace velko::cli
