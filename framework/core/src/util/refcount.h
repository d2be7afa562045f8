// The atomic reference count of the framework's shared C values (channel
// names, software descriptions, snapshots, throttlers): each embeds a
// `RefCount refs` starting at 1 and is deleted when the last reference goes.
#pragma once

#include <atomic>

namespace zul {

using RefCount = std::atomic<unsigned>;

template <class T>
T *ref_shared(T *value) noexcept {
  value->refs.fetch_add(1, std::memory_order_relaxed);
  return value;
}

template <class T>
void unref_shared(T *value) noexcept {
  if (value->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete value;
}

}  // namespace zul
