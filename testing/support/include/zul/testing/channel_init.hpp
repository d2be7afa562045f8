// A data channel's life in a test: its asynchronous initialisation (its
// set-up with the server's end) started and waited for, and its release
// waited for until the object is gone, for the tests and benchmarks that set
// a channel up on a loopback pair.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>

#include <zul/testing/main_loop.hpp>

namespace zul::testing {

struct ChannelInit {
  bool done = false, ok = false;
};

// Starts the initialisation of `channel` (a GAsyncInitable); its result
// comes on the thread-default context. The record is held by the callback
// too, so one that comes after a caller gave up writes into what is there.
inline std::shared_ptr<ChannelInit> start_channel_init(gpointer channel) {
  auto init = std::make_shared<ChannelInit>();
  g_async_initable_init_async(G_ASYNC_INITABLE(channel), G_PRIORITY_DEFAULT, nullptr,
                              +[](GObject *source, GAsyncResult *result, gpointer data) {
                                std::unique_ptr<std::shared_ptr<ChannelInit>> held(
                                    static_cast<std::shared_ptr<ChannelInit> *>(data));
                                (*held)->ok = g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, nullptr);
                                (*held)->done = true;
                              },
                              new std::shared_ptr<ChannelInit>(init));
  return init;
}

// Pumps `context` (the default one when null) until the initialisation
// ended or the limit passed; whether it succeeded.
inline bool finish_channel_init(const std::shared_ptr<ChannelInit> &init,
                                std::chrono::milliseconds limit = std::chrono::seconds(10),
                                GMainContext *context = nullptr) {
  return iterate_until([&] { return init->done; }, limit, context) && init->ok;
}

// Drops the test's reference to `object` (set to null), runs `then` (the
// peer's end dropped, typically: the stream's tasks hold the channel until
// they see their end) and pumps `context` until the object is finalised or
// the limit passed; whether it went. A channel that outlives its test holds
// a reference it should not.
template <typename T>
bool release_until_freed(T *&object, const std::function<void()> &then = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(10), GMainContext *context = nullptr) {
  GObject *alive = G_OBJECT(object);
  g_object_add_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
  g_clear_object(&object);
  if (then) then();
  const bool gone = iterate_until([&] { return alive == nullptr; }, limit, context);
  if (alive != nullptr) g_object_remove_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
  return gone;
}

}  // namespace zul::testing
