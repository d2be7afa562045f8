// An object built once in static storage and never destroyed. Workers may
// still close or start a connection while the process exits, after the
// static objects made since the runtime started are gone; keeping such an
// object in static storage rather than on the heap leaves the first use's
// allocations what they were (the fuzz targets' memory budgets count them).
#pragma once

#include <new>
#include <utility>

namespace quic::detail {

template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args &&...args) {
    ::new (static_cast<void *>(storage_)) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal &) = delete;
  Immortal &operator=(const Immortal &) = delete;

  const T &get() const { return *std::launder(reinterpret_cast<const T *>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace quic::detail
