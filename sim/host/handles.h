// The host's memory handles: a HostHandle points at a master pointer that
// points at a block of exactly the size asked for (no rounding, so the address
// sanitizer catches the first byte past the end). Blocks start zeroed. The
// most recent RememberedDisposals disposed handles keep their master pointer,
// so a second disposal is recognised and never hits memory that was handed out
// again; older ones are forgotten, so a long run's memory stays bounded.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/types.h"
#include "sim/host/problems.h"

namespace velko::sim {

class HandleRegistry {
 public:
  explicit HandleRegistry(Problems& problems) : problems_(problems) {}

  // Null for a size above the limit or when memory runs out.
  HostHandle New(uint64_t size);
  // 0, or ErrBadHostCall for a null, unknown or disposed handle (recorded as a
  // problem). Unlocking a handle that is not locked is allowed: the protocol
  // unlocks every table handle, locked or not.
  int32_t Lock(HostHandle handle);
  int32_t Unlock(HostHandle handle);
  int32_t Dispose(HostHandle handle);

  void SetSizeLimit(uint64_t bytes);

  static constexpr size_t RememberedDisposals = size_t{1} << 16;

  bool IsLive(HostHandle handle) const;
  size_t LiveCount() const;
  size_t LockedCount() const;
  uint64_t AllocatedCount() const;
  uint64_t DisposedCount() const;
  // Live handles other than except.
  std::vector<HostHandle> LiveHandlesExcept(HostHandle except) const;
  uint64_t SizeOf(HostHandle handle) const;

 private:
  struct Entry {
    std::unique_ptr<void*> master;
    std::unique_ptr<std::byte[]> block;
    uint64_t size = 0;
    uint32_t lockCount = 0;
  };
  // The live entry for handle, or null after recording why it is not one.
  Entry* Find(HostHandle handle, const char* operation);

  Problems& problems_;
  mutable std::mutex mutex_;
  std::unordered_map<HostHandle, Entry> live_;
  std::deque<std::pair<std::unique_ptr<void*>, uint64_t>> disposed_;  // master pointer and size, oldest first
  std::unordered_set<HostHandle> disposedHandles_;
  uint64_t sizeLimit_ = uint64_t{256} << 20;
  uint64_t allocatedCount_ = 0;
  uint64_t disposedCount_ = 0;
};

}  // namespace velko::sim
