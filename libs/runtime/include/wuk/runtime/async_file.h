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
#include <string>
#include <utility>
#include <vector>

#include "wuk/runtime/bytes.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"

namespace wuk::rt {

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
  // and a short read of the system may give fewer still): exactly the bytes
  // the read returned. An empty buffer
  // means the end of the file or of the limit. Call inside a runtime's
  // context (a task, or a local task of a main context).
  Task<Result<BytesMut, FileReadError>> read(std::size_t max);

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
