#include "wuk/runtime/main_context.h"

namespace wuk::rt {

namespace {
// The function travels to the context's thread through GLib's own queue. The
// release/acquire pair makes that hand-over visible to ThreadSanitizer too
// (GLib's locking is not instrumented).
struct Job {
  std::function<void()> fn;
  std::atomic<bool> published{false};
};
}  // namespace

void invoke_on(GMainContext *ctx, std::function<void()> fn) { invoke_on_at(ctx, G_PRIORITY_DEFAULT, std::move(fn)); }

void invoke_on_at(GMainContext *ctx, int priority, std::function<void()> fn) {
  GSource *src = g_idle_source_new();
  g_source_set_priority(src, priority);
  auto *job = new Job{std::move(fn)};
  job->published.store(true, std::memory_order_release);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        auto *j = static_cast<Job *>(data);
        if (j->published.load(std::memory_order_acquire)) j->fn();
        return G_SOURCE_REMOVE;
      },
      job,
      [](gpointer data) {
        auto *j = static_cast<Job *>(data);
        (void)j->published.load(std::memory_order_acquire);
        delete j;
      });
  g_source_attach(src, ctx);
  g_source_unref(src);
}

}  // namespace wuk::rt
