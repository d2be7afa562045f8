// The tests' stand-in API processor.
#include <string>
#include <vector>

#include "extension_test_support.hpp"

// Implements the extensions API processor interface in memory, so that the host can be tested
// without a real service. Setup and close requests first write the channel's full name to a list
// and then answer through a GTask, whose result the matching finish function hands out. Two flags
// steer setups: one makes them fail, the other parks their tasks until the test releases them. The
// flags, the name lists and the parked tasks are reached through the plain functions at the end.
struct _ZulTestApiProcessor {
  GObject parent_instance;
  std::vector<std::string> *setups;
  std::vector<std::string> *closes;
  std::vector<GTask *> *held;
  bool fail;
  bool hold;
};

static void test_processor_iface_init(ZulExtensionsApiProcessorInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(ZulTestApiProcessor, zul_test_api_processor, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(ZUL_TYPE_EXTENSIONS_API_PROCESSOR, test_processor_iface_init))

namespace {

// Gives the relay's typed unref the signature GTask wants for freeing a result that is not
// collected.
void tp_relay_unref(gpointer p) { zul_extension_relay_info_unref(static_cast<ZulExtensionRelayInfo *>(p)); }

// Takes over the caller's task reference and drops it at the end. The fail flag is read here and
// not at the request, so a held setup gets the outcome in force when it is released.
void tp_complete(ZulTestApiProcessor *self, GTask *task) {
  if (self->fail) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "setup refused by the test");
  } else {
    guint8 token[32];
    // The token is the bytes 0 to 31, the same on each run, so a test can compare it.
    for (int i = 0; i < 32; ++i) token[i] = guint8(i);
    GBytes *bytes = g_bytes_new(token, sizeof token);
    g_task_return_pointer(task, zul_extension_relay_info_new("/tmp/test-relay", 4242, bytes), tp_relay_unref);
    g_bytes_unref(bytes);
  }
  g_object_unref(task);
}

void tp_setup(ZulExtensionsApiProcessor *p, guint32, guint32, ZulChannelName *name, gint64, GCancellable *c,
              GAsyncReadyCallback cb, gpointer data) {
  auto *self = ZUL_TEST_API_PROCESSOR(p);
  // Recorded before the flags are looked at, so refused and held setups are listed too.
  self->setups->push_back(zul_channel_name_get_representation(name));
  GTask *task = g_task_new(self, c, cb, data);
  // A held task keeps its reference in the list; otherwise tp_complete uses it up at once.
  if (self->hold)
    self->held->push_back(task);
  else
    tp_complete(self, task);
}

ZulExtensionRelayInfo *tp_setup_finish(ZulExtensionsApiProcessor *, GAsyncResult *r, GError **error) {
  // Ownership of the relay passes to the caller; after a failure this is null and the error is
  // set.
  return static_cast<ZulExtensionRelayInfo *>(g_task_propagate_pointer(G_TASK(r), error));
}

void tp_close(ZulExtensionsApiProcessor *p, guint32, guint32, ZulChannelName *name, GCancellable *c,
              GAsyncReadyCallback cb, gpointer data) {
  auto *self = ZUL_TEST_API_PROCESSOR(p);
  self->closes->push_back(zul_channel_name_get_representation(name));
  GTask *task = g_task_new(self, c, cb, data);
  // The task is answered in the same turn of the main loop that created it, so GTask puts the
  // callback off to a later turn.
  g_task_return_boolean(task, TRUE);
  g_object_unref(task);
}

gboolean tp_close_finish(ZulExtensionsApiProcessor *, GAsyncResult *r, GError **error) {
  return g_task_propagate_boolean(G_TASK(r), error);
}

GPtrArray *tp_views(ZulExtensionsApiProcessor *, guint32, guint32, GError **) {
  // The free function makes the array own its views, so the caller's last unref frees them as
  // well.
  GPtrArray *a = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(zul_extensions_streaming_view_free));
  ZulExtensionsRect area{1, 2, 300, 200};
  ZulExtensionsPoint offset{-5, 7};
  g_ptr_array_add(a, zul_extensions_streaming_view_new(9, &area, &offset, TRUE, nullptr, 1.5));
  return a;
}

void tp_finalize(GObject *o) {
  // The vectors are C++ objects that GObject knows nothing about, so they are deleted by hand
  // before chaining up.
  auto *self = ZUL_TEST_API_PROCESSOR(o);
  delete self->setups;
  delete self->closes;
  delete self->held;
  G_OBJECT_CLASS(zul_test_api_processor_parent_class)->finalize(o);
}

}  // namespace

static void test_processor_iface_init(ZulExtensionsApiProcessorInterface *iface) {
  iface->setup_virtual_channel_async = tp_setup;
  iface->setup_virtual_channel_finish = tp_setup_finish;
  iface->close_virtual_channel_async = tp_close;
  iface->close_virtual_channel_finish = tp_close_finish;
  iface->get_streaming_views = tp_views;
}

static void zul_test_api_processor_class_init(ZulTestApiProcessorClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = tp_finalize;
}

static void zul_test_api_processor_init(ZulTestApiProcessor *self) {
  // GObject hands over zero-filled memory and runs no C++ constructors. That is why the vectors
  // are pointers made here, and why both flags start out false.
  self->setups = new std::vector<std::string>();
  self->closes = new std::vector<std::string>();
  self->held = new std::vector<GTask *>();
}

ZulTestApiProcessor *zul_test_api_processor_new(void) {
  return ZUL_TEST_API_PROCESSOR(g_object_new(zul_test_api_processor_get_type(), nullptr));
}
const std::vector<std::string> &zul_test_api_processor_setups(ZulTestApiProcessor *self) { return *self->setups; }
const std::vector<std::string> &zul_test_api_processor_closes(ZulTestApiProcessor *self) { return *self->closes; }
void zul_test_api_processor_fail_setups(ZulTestApiProcessor *self, bool fail) { self->fail = fail; }
void zul_test_api_processor_hold_setups(ZulTestApiProcessor *self, bool hold) { self->hold = hold; }
void zul_test_api_processor_release_setups(ZulTestApiProcessor *self) {
  // The list is emptied before the first completion, because a callback may run inside it and ask
  // for another setup. With hold still on, that task lands in the fresh list and waits for the
  // next release.
  for (GTask *t : std::exchange(*self->held, {})) tp_complete(self, t);
}

void zul_test_api_processor_emit(ZulTestApiProcessor *self, const char *signal, guint connection_id,
                                 guint extension_id, const char *ns, const char *name) {
  ZulChannelName *n = zul_channel_name_new(ns, name);
  // Emission is synchronous: the handlers have run when it returns, so the name can then be
  // dropped.
  g_signal_emit_by_name(self, signal, connection_id, extension_id, n);
  zul_channel_name_unref(n);
}
