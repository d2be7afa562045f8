#include "util/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zul {

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void fatal_null(std::string_view name) noexcept {
  std::string text = "assertion failed: !";
  text.append(name);
  text.append(".is_null()");
  fatal(text);
}

}  // namespace zul
