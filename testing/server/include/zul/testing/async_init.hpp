// Small helpers of tests that run the client's channels against this
// server: an object's asynchronous initialisation watched to its end, and
// the two ends of a loopback stream pair released together.
#pragma once

#include <gio/gio.h>

#include <wuk/wuk-network-stream.h>

namespace zul::testing {

// The outcome of g_async_initable_init_async, once `done`.
struct AsyncInit {
  bool done = false;
  bool ok = false;
  GError *error = nullptr;
  AsyncInit() = default;
  AsyncInit(const AsyncInit &) = delete;
  AsyncInit &operator=(const AsyncInit &) = delete;
  ~AsyncInit() {
    if (error != nullptr) g_error_free(error);
  }
};

// Starts the object's initialisation; `init` must outlive it.
inline void start_async_init(GObject *object, AsyncInit *init) {
  g_async_initable_init_async(G_ASYNC_INITABLE(object), G_PRIORITY_DEFAULT, nullptr,
                              +[](GObject *source, GAsyncResult *result, gpointer data) {
                                auto *i = static_cast<AsyncInit *>(data);
                                i->ok = g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, &i->error);
                                i->done = true;
                              },
                              init);
}

// Both ends of a stream pair, released together.
struct StreamPair {
  WukNetworkStream *client = nullptr;
  WukNetworkStream *server = nullptr;
  StreamPair() = default;
  StreamPair(const StreamPair &) = delete;
  StreamPair &operator=(const StreamPair &) = delete;
  ~StreamPair() {
    g_clear_object(&client);
    g_clear_object(&server);
  }
};

}  // namespace zul::testing
