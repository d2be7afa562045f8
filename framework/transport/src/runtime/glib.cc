#include "wuk/runtime/glib.h"

namespace wuk::rt {

void invoke_on(GMainContext *ctx, std::function<void()> fn) {
  GSource *src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  auto *boxed = new std::function<void()>(std::move(fn));
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()> *>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
  g_source_attach(src, ctx);
  g_source_unref(src);
}

}  // namespace wuk::rt
