/*
 * Reads a descriptor piece by piece, up to a total limit, with the blocking read(2) moved off the
 * awaiting task through spawn_blocking.
 */
#include "wuk/runtime/async_file.h"

#include <cerrno>
#include <unistd.h>

#include <algorithm>

namespace wuk::rt {

// Closes the descriptor with its last owner. A running read holds a share, so destroying the
// AsyncFile cannot close the number under it.
struct AsyncFile::Fd {
  explicit Fd(int n) : fd(n) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int fd;
};

AsyncFile::AsyncFile(int fd, std::uint64_t limit) : fd_(std::make_shared<Fd>(fd)), limit_(limit) {}

Task<Result<BytesMut, FileReadError>> AsyncFile::read(std::size_t max) {
  using Out = Result<BytesMut, FileReadError>;
  // The subtraction cannot wrap, since consumed_ grows by no more than room. With limit 100,
  // consumed 90 and max 64, room is 10.
  const std::uint64_t room = std::min<std::uint64_t>(max, limit_ - consumed_);
  if (room == 0 || !fd_) co_return Out(BytesMut{});
  auto handle = spawn_blocking([fd = fd_, room]() -> Out {
    // Not cleared: read(2) fills what it returns, and the buffer is cut to
    // that before anyone sees it.
    BytesMut buffer;
    buffer.resize_uninit(static_cast<std::size_t>(room));
    for (;;) {
      const ssize_t n = ::read(fd->fd, buffer.data(), buffer.size());
      if (n >= 0) {
        buffer.resize_uninit(static_cast<std::size_t>(n));
        return Out(std::move(buffer));
      }
      if (errno != EINTR) return err(FileReadError{errno, {}});
    }
  });
  Out result = err(FileReadError{0, "background task failed"});
  try {
    result = co_await std::move(handle);
  } catch (const JoinError &) {
    co_return Out(err(FileReadError{0, "background task failed"}));
  }
  // A failed read leaves the allowance untouched, and a short read uses up just what it returned.
  if (result.is_ok()) consumed_ += result.value().size();
  co_return result;
}

}  // namespace wuk::rt
