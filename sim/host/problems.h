// The host's list of contract breaches seen so far (double disposal, unknown
// handles, unbalanced releases, leaks after a command, ...). Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace velko::sim {

class Problems {
 public:
  void Add(std::string problem) {
    std::lock_guard lock(mutex_);
    problems_.push_back(std::move(problem));
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mutex_);
    return problems_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    problems_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> problems_;
};

}  // namespace velko::sim
