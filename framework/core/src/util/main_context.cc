#include <zul/core/main-context.hpp>

#include <mutex>

namespace zul {

namespace {
std::mutex g_mutex;
GMainContext *g_context = nullptr;
}  // namespace

GMainContext *main_context() noexcept {
  std::lock_guard lock(g_mutex);
  return g_context != nullptr ? g_context : g_main_context_default();
}

void set_main_context(GMainContext *context) noexcept {
  if (context != nullptr) g_main_context_ref(context);
  GMainContext *old;
  {
    std::lock_guard lock(g_mutex);
    old = g_context;
    g_context = context;
  }
  if (old != nullptr) g_main_context_unref(old);
}

}  // namespace zul
