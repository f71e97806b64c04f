/*
 * Names host operations and records calls to them. A caller pairs Begin, which numbers the call,
 * looks for an injected fault and may append a log entry, with Finish, which writes the result
 * into that entry through the ticket. The counters and armed flags are atomics so that a per-pixel
 * call nobody watches takes no lock, while mutex_ guards the faults, the log and its limit.
 */
#include "sim/host/call_log.h"

#include <iterator>

namespace velko::sim {
namespace {

// In columns, in the order of Op.
// clang-format off
constexpr const char* OpNames[] = {
    "CheckoutParam",    "CheckinParam",   "AddParam",           "RegisterStringTable",
    "GetString",        "ReleaseStringTable", "PointSample8",   "AreaSample8",
    "CopyWorld",        "Iterate8",       "NewHandle",          "LockHandle",
    "UnlockHandle",     "DisposeHandle",  "GetCallbackAddress", "Cos",
    "Sin",              "Sqrt",           "FormatText",         "CopyText",
    "PointSample16",    "AreaSample16",   "Iterate16",          "AcquireService",
    "ReleaseService",   "GetPixelFormat", "IterateFloat",       "PointSampleFloat",
    "AreaSampleFloat",  "CheckoutLayer",  "CheckoutLayerPixels", "CheckoutOutput",
    "WeightFunction",   "PixelCall",
};
// clang-format on
static_assert(std::size(OpNames) == OpCount);

}  // namespace

const char* OpName(Op op) {
  const auto slot = static_cast<size_t>(op);
  // Op::Count and larger values have no name in the table and must not index it.
  return slot < OpCount ? OpNames[slot] : "unknown operation";
}

CallRecorder::Ticket CallRecorder::Begin(const CallEntry& entry) {
  Ticket ticket;
  const size_t slot = Slot(entry.op);
  const bool traced = !IsPerPixelOp(entry.op) || tracePerPixel_.load(std::memory_order_relaxed);
  const bool armed = armed_[slot].load(std::memory_order_acquire);
  // An untraced per-pixel call costs one load or two: no counter shared between threads.
  if (!traced && !armed) return ticket;
  // fetch_add returns the old count, so the first call is number 1. With nthCall 3, the third
  // counted call reads 2, becomes 3 and matches.
  const uint64_t number = counts_[slot].fetch_add(1, std::memory_order_relaxed) + 1;

  std::lock_guard lock(mutex_);
  if (armed) {
    for (const Fault& fault : faults_) {
      // There is no break, so when several faults name the same call, the one injected last wins.
      if (fault.op == entry.op && fault.nthCall == number) ticket.fault = fault;
    }
  }
  if (traced && log_.size() < limit_) {
    ticket.logIndex = log_.size();
    log_.push_back(entry);
    log_.back().faulted = ticket.fault.has_value();
  } else if (traced) {
    ++dropped_;
  }
  return ticket;
}

void CallRecorder::Finish(const Ticket& ticket, int32_t result) {
  if (ticket.logIndex == NotLogged) return;
  std::lock_guard lock(mutex_);
  // Clear may have emptied the log since Begin, which would leave the index past the end.
  if (ticket.logIndex < log_.size()) log_[ticket.logIndex].result = result;
}

void CallRecorder::InjectFault(const Fault& fault) {
  // Slot(Op::Count) would index one past the end of armed_.
  if (fault.op >= Op::Count) return;
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
  armed_[Slot(fault.op)].store(true, std::memory_order_release);
}

void CallRecorder::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  for (auto& armed : armed_) armed.store(false, std::memory_order_release);
}

std::vector<CallEntry> CallRecorder::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void CallRecorder::SetLimit(size_t entries) {
  std::lock_guard lock(mutex_);
  limit_ = entries;
}

uint64_t CallRecorder::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void CallRecorder::Clear() {
  std::lock_guard lock(mutex_);
  log_.clear();
  dropped_ = 0;
  // Faults stay armed, and restarting the counts lets the same nthCall hit again.
  for (auto& count : counts_) count.store(0, std::memory_order_relaxed);
}

}  // namespace velko::sim
