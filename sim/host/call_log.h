// Counting, logging and failing the host's operations. Thread-safe: the
// per-pixel operations call in from the pool's threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/host/calls.h"

namespace velko::sim {

class CallRecorder {
 public:
  // What one call is to do. fault is set when an injected fault hits this call.
  struct Ticket {
    size_t logIndex = NotLogged;
    std::optional<Fault> fault;
  };
  static constexpr size_t NotLogged = static_cast<size_t>(-1);

  // Counts the call, decides whether a fault hits it, and logs entry (with
  // faulted set) unless op is per-pixel and tracing is off.
  Ticket Begin(const CallEntry& entry);
  // Records the result in the call's log entry.
  void Finish(const Ticket& ticket, int32_t result);

  // Whether a call of op is counted or logged at all: false for per-pixel
  // operations unless tracing is on or a fault is armed for op.
  bool Watching(Op op) const {
    return !IsPerPixelOp(op) || tracePerPixel_.load(std::memory_order_relaxed) ||
           armed_[Slot(op)].load(std::memory_order_acquire);
  }

  void InjectFault(const Fault& fault);
  void ClearFaults();
  void SetTracePerPixel(bool on) { tracePerPixel_.store(on, std::memory_order_relaxed); }
  std::vector<CallEntry> Log() const;
  void Clear();
  // Entries beyond the limit are counted but not kept.
  void SetLimit(size_t entries);
  uint64_t Dropped() const;
  uint64_t Count(Op op) const { return counts_[Slot(op)].load(std::memory_order_relaxed); }

 private:
  static size_t Slot(Op op) { return static_cast<size_t>(op); }

  std::array<std::atomic<uint64_t>, OpCount> counts_{};
  std::array<std::atomic<bool>, OpCount> armed_{};
  std::atomic<bool> tracePerPixel_{false};
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::vector<CallEntry> log_;
  size_t limit_ = DefaultCallLogLimit;
  uint64_t dropped_ = 0;
};

}  // namespace velko::sim
