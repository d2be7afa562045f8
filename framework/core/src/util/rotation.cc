#include "util/rotation.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace zul {

std::string add_extension(std::string_view path, std::string_view suffix) {
  // With or without an extension the result is the path, a dot and the suffix.
  std::string out(path);
  out.push_back('.');
  out.append(suffix);
  return out;
}

void rotate_counter_suffix(const std::string &path, std::uint64_t max) {
  if (max == 0) {
    ::unlink(path.c_str());
    return;
  }
  for (std::uint64_t n = std::min(max, kMaxCounterRotations); n >= 1; --n) {
    const std::string source = n == 1 ? path : add_extension(path, std::to_string(n - 1));
    std::rename(source.c_str(), add_extension(path, std::to_string(n)).c_str());
  }
}

int write_all(int fd, std::string_view bytes, std::size_t &written) noexcept {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace zul
