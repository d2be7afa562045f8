// An asynchronous handle on an open local file: each read runs on the
// runtime's blocking pool and wakes the awaiting task wherever that task is
// driven (a main context's local task is woken on its context). Reads go
// from the file's current position and never past a total limit (the size
// a transfer announced), so a file that grows meanwhile is read only up to
// it.
//
// The descriptor is shared with the read in flight: dropping the handle or
// an awaiting task while a read runs is safe, the descriptor is closed when
// the last of them ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "wuk/runtime/result.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"

namespace wuk::rt {

// An allocator whose value-less construction leaves a byte as it is: a
// buffer grown for a read is not cleared first, the read fills it and is cut
// to what it returned.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() noexcept = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept {}
  template <class U>
  void construct(U *p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... A>
  void construct(U *p, A &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<A>(args)...);
  }
};

// The bytes of one read: exactly those the read returned.
using FileBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// A failed read: errno, or 0 with a text of its own ("background task
// failed" when the blocking pool could not deliver the result).
struct FileReadError {
  int os_error = 0;
  std::string message;
};

class AsyncFile {
 public:
  // Takes ownership of `fd` (opened for reading); at most `limit` bytes are
  // read in total.
  AsyncFile(int fd, std::uint64_t limit);
  AsyncFile(AsyncFile &&) noexcept = default;
  AsyncFile &operator=(AsyncFile &&) noexcept = default;
  ~AsyncFile() = default;

  // Reads at most `max` bytes (fewer at the end of the file or of the limit,
  // and a short read of the system may give fewer still). An empty buffer
  // means the end of the file or of the limit. Call inside a runtime's
  // context (a task, or a local task of a main context).
  Task<Result<FileBytes, FileReadError>> read(std::size_t max);

  // Bytes read so far and what is left under the limit.
  std::uint64_t consumed() const noexcept { return consumed_; }
  std::uint64_t remaining() const noexcept { return limit_ - consumed_; }
  bool valid() const noexcept { return static_cast<bool>(fd_); }

 private:
  struct Fd;
  std::shared_ptr<Fd> fd_;
  std::uint64_t limit_ = 0;
  std::uint64_t consumed_ = 0;
};

}  // namespace wuk::rt
