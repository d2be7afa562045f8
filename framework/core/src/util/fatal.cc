#include "util/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zul {

namespace {
std::atomic<FatalHook> g_hook{nullptr};
}

void set_fatal_hook(FatalHook hook) noexcept { g_hook.store(hook); }

void fatal(std::string_view message, std::source_location where) noexcept {
  if (FatalHook hook = g_hook.load()) hook(message, where);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void fatal_null(std::string_view name, std::source_location where) noexcept {
  std::string text = "assertion failed: !";
  text.append(name);
  text.append(".is_null()");
  fatal(text, where);
}

}  // namespace zul
