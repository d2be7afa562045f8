// The client follows the focus changes of its session's windows.
//
// GCC 12 reports the runtime's optional<bool> poll result as maybe
// uninitialised once it is inlined into the coroutine below; it is always
// constructed before it is read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <memory>

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/task.h>
#include <zul/log.hpp>

#include "client_private.h"

namespace zul::session::client {

using detail::kClientTarget;

namespace {
wuk::rt::Task<void> follow_focus_changes(std::shared_ptr<GWeakRef> weak, FocusChangeStream stream) {
  for (;;) {
    auto next_value = stream.recv();
    std::optional<bool> focused = co_await std::move(next_value);
    if (!focused) break;
    auto *client = static_cast<ZulClient *>(g_weak_ref_get(weak.get()));
    if (client == nullptr) break;
    set_user_active(client, *focused);
    g_object_unref(client);
  }
  ZUL_LOG_DEBUG(kClientTarget, "focus_change_events task exiting...");
}
}  // namespace

void track_user_active(ZulClient *client, FocusChangeStream stream) {
  std::shared_ptr<GWeakRef> weak(g_new0(GWeakRef, 1), [](GWeakRef *w) {
    g_weak_ref_clear(w);
    g_free(w);
  });
  g_weak_ref_init(weak.get(), client);
  GMainContext *context = g_main_context_ref_thread_default();
  wuk::rt::spawn_local(context, follow_focus_changes(std::move(weak), std::move(stream)));
  g_main_context_unref(context);
}

}  // namespace zul::session::client
