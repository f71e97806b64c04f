/*
 * Hands out memory handles and keeps a ledger of them. New allocates a block and a master pointer
 * to it, and the address of that master pointer is both the handle and the map key. Lock, Unlock
 * and Dispose go through Find, which turns bad handles into recorded problems. A disposed entry
 * stays in the map with its block freed, so its address stays taken. Each method here except Find
 * takes mutex_ for its whole run.
 */
#include "sim/handles.h"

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
  // Read the address before the move empties entry.master. Moving a unique_ptr leaves its pointee
  // in place, so the handle stays valid once the entry is in the map.
  HostHandle handle = entry.master.get();
  entries_.emplace(handle, std::move(entry));
  ++allocated_;
  return handle;
}

// Takes no lock itself because its callers already hold mutex_; the returned entry may be used
// only while that lock is held.
HandleRegistry::Entry* HandleRegistry::Find(HostHandle handle, const char* operation) {
  if (handle == nullptr) {
    problems_.Add(std::string(operation) + " of a null handle");
    return nullptr;
  }
  auto found = entries_.find(handle);
  if (found == entries_.end()) {
    problems_.Add(std::string(operation) + " of an unknown handle");
    return nullptr;
  }
  if (found->second.disposed) {
    problems_.Add(std::string(operation) + " of a disposed handle (" + std::to_string(found->second.size) +
                  " bytes)");
    return nullptr;
  }
  return &found->second;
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
  Entry* entry = Find(handle, "DisposeHandle");
  if (entry == nullptr) return ErrBadHostCall;
  // The master pointer keeps the freed address, so a use after disposal is a
  // use after free that the address sanitizer reports.
  entry->block.reset();
  entry->disposed = true;
  // Find refuses this handle from now on, so no Unlock could bring the count down; without the
  // reset LockedCount would go on counting it.
  entry->lockCount = 0;
  ++disposed_;
  return ErrNone;
}

void HandleRegistry::SetSizeLimit(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  sizeLimit_ = bytes;
}

bool HandleRegistry::IsLive(HostHandle handle) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(handle);
  return found != entries_.end() && !found->second.disposed;
}

size_t HandleRegistry::LiveCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(allocated_ - disposed_);
}

size_t HandleRegistry::LockedCount() const {
  std::lock_guard lock(mutex_);
  size_t locked = 0;
  for (const auto& [handle, entry] : entries_) locked += entry.lockCount > 0 ? 1 : 0;
  return locked;
}

uint64_t HandleRegistry::AllocatedCount() const {
  std::lock_guard lock(mutex_);
  return allocated_;
}

uint64_t HandleRegistry::DisposedCount() const {
  std::lock_guard lock(mutex_);
  return disposed_;
}

std::vector<HostHandle> HandleRegistry::LiveHandlesExcept(HostHandle except) const {
  std::lock_guard lock(mutex_);
  std::vector<HostHandle> live;
  for (const auto& [handle, entry] : entries_) {
    if (!entry.disposed && handle != except) live.push_back(handle);
  }
  return live;
}

uint64_t HandleRegistry::SizeOf(HostHandle handle) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(handle);
  // A disposed handle still gives its size, since its entry is kept; 0 means an unknown handle or
  // a block of size zero.
  return found == entries_.end() ? 0 : found->second.size;
}

}  // namespace velko::sim
