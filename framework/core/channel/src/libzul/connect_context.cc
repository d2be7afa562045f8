/*
 * Stops an asynchronous connect when the calling thread neither owns nor can acquire its
 * thread-default main context. It then reports the failure through the caller's callback and
 * returns true, which tells the caller not to start the operation.
 */
#include <zul/channel/connect_context.hpp>

namespace zul::channel {

bool refuse_connect_off_context(ZulChannel *channel, GCancellable *cancellable, GAsyncReadyCallback callback,
                                gpointer user_data) {
  GMainContext *context = g_main_context_ref_thread_default();
  bool owner = g_main_context_is_owner(context);
  // Acquiring is only a probe for a context nobody owns, so it is released at once.
  if (!owner && g_main_context_acquire(context)) {
    owner = true;
    g_main_context_release(context);
  }
  g_main_context_unref(context);
  if (owner) return false;
  GTask *task = g_task_new(channel, cancellable, callback, user_data);
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED,
                          "Async operations only allowed if the thread is owning the MainContext");
  g_object_unref(task);
  return true;
}

}  // namespace zul::channel
