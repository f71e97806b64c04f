/*
 * Allocates zeroed blocks behind master pointers and tracks each handle from New to Dispose. Live
 * entries sit in live_, while Dispose frees the block and moves the master pointer to a bounded
 * queue, with disposedHandles_ as an index of that queue. Find serves Lock, Unlock and Dispose,
 * and tells a disposed handle from an unknown one. The shared state is guarded by mutex_, which
 * Find expects its caller to hold.
 */
#include "sim/host/handles.h"

#include <new>

#include "host/codes.h"

namespace velko::sim {

HostHandle HandleRegistry::New(uint64_t size) {
  std::lock_guard lock(mutex_);
  if (size > sizeLimit_) return nullptr;
  Entry entry;
  try {
    entry.block.reset(new std::byte[static_cast<size_t>(size)]());
    entry.master = std::make_unique<void*>(entry.block.get());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  entry.size = size;
  // The handle is the heap address of the master pointer, which does not change when the entry
  // moves into the map. It must be read before the move leaves entry.master null.
  HostHandle handle = entry.master.get();
  live_.emplace(handle, std::move(entry));
  ++allocatedCount_;
  return handle;
}

HandleRegistry::Entry* HandleRegistry::Find(HostHandle handle, const char* operation) {
  if (handle == nullptr) {
    problems_.Add(std::string(operation) + " of a null handle");
    return nullptr;
  }
  auto found = live_.find(handle);
  if (found != live_.end()) return &found->second;
  if (disposedHandles_.count(handle) != 0) {
    uint64_t size = 0;
    // The set answers membership quickly; this linear search runs only while a bad call is being
    // reported, to find the size for its message.
    for (const auto& [master, disposedSize] : disposed_) {
      if (master.get() == handle) size = disposedSize;
    }
    problems_.Add(std::string(operation) + " of a disposed handle (" + std::to_string(size) + " bytes)");
  } else {
    problems_.Add(std::string(operation) + " of an unknown handle");
  }
  return nullptr;
}

int32_t HandleRegistry::Lock(HostHandle handle) {
  std::lock_guard lock(mutex_);
  Entry* entry = Find(handle, "LockHandle");
  if (entry == nullptr) return ErrBadHostCall;
  ++entry->lockCount;
  return ErrNone;
}

int32_t HandleRegistry::Unlock(HostHandle handle) {
  std::lock_guard lock(mutex_);
  Entry* entry = Find(handle, "UnlockHandle");
  if (entry == nullptr) return ErrBadHostCall;
  if (entry->lockCount > 0) --entry->lockCount;
  return ErrNone;
}

int32_t HandleRegistry::Dispose(HostHandle handle) {
  std::lock_guard lock(mutex_);
  if (Find(handle, "DisposeHandle") == nullptr) return ErrBadHostCall;
  // extract takes the entry out without destroying it, so its master pointer can move to the
  // queue. Keeping that pointer allocated stops New from getting the same address for another
  // handle.
  auto node = live_.extract(handle);
  // The master pointer keeps the freed address, so a use after disposal is a
  // use after free that the address sanitizer reports.
  disposed_.emplace_back(std::move(node.mapped().master), node.mapped().size);
  disposedHandles_.insert(handle);
  if (disposed_.size() > RememberedDisposals) {
    // Erase by address before pop_front frees the master pointer. With 65536 remembered, disposal
    // 65537 forgets the oldest, whose address New may then reuse.
    disposedHandles_.erase(disposed_.front().first.get());
    disposed_.pop_front();
  }
  ++disposedCount_;
  return ErrNone;  // the block goes with the extracted node
}

void HandleRegistry::SetSizeLimit(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  sizeLimit_ = bytes;
}

bool HandleRegistry::IsLive(HostHandle handle) const {
  std::lock_guard lock(mutex_);
  return live_.count(handle) != 0;
}

size_t HandleRegistry::LiveCount() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

size_t HandleRegistry::LockedCount() const {
  std::lock_guard lock(mutex_);
  size_t locked = 0;
  for (const auto& [handle, entry] : live_) {
    if (entry.lockCount > 0) ++locked;
  }
  return locked;
}

uint64_t HandleRegistry::AllocatedCount() const {
  std::lock_guard lock(mutex_);
  return allocatedCount_;
}

uint64_t HandleRegistry::DisposedCount() const {
  std::lock_guard lock(mutex_);
  return disposedCount_;
}

std::vector<HostHandle> HandleRegistry::LiveHandlesExcept(HostHandle except) const {
  std::lock_guard lock(mutex_);
  std::vector<HostHandle> live;
  for (const auto& [handle, entry] : live_) {
    if (handle != except) live.push_back(handle);
  }
  return live;
}

uint64_t HandleRegistry::SizeOf(HostHandle handle) const {
  std::lock_guard lock(mutex_);
  auto found = live_.find(handle);
  // A disposed handle gives 0 like an unknown one, since only live_ is searched.
  return found == live_.end() ? 0 : found->second.size;
}

}  // namespace velko::sim
