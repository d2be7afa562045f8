// The setup confirm of a data channel on a bare stream pair.
#include <zul/testing/data_channel_setup.hpp>

#include <wuk/wuk-message.h>
#include <zul/setup.pb-c.h>
#include <zul/testing/main_loop.hpp>

#include <memory>

namespace zul::testing {

namespace {

// What one asynchronous call hands back. The caller may give up waiting (a
// time-out) before the call finishes, so the state lives on the heap and is
// shared with the callback, which always runs once, and the call is
// cancelled so that it does finish.
template <typename T> struct Pending {
  T value{};
  bool done = false;
  GCancellable *cancellable = g_cancellable_new();
  ~Pending() { g_object_unref(cancellable); }
};

template <typename T> gpointer hold(const std::shared_ptr<Pending<T>> &p) { return new std::shared_ptr<Pending<T>>(p); }

template <typename T> std::shared_ptr<Pending<T>> take(gpointer data) {
  auto *held = static_cast<std::shared_ptr<Pending<T>> *>(data);
  auto p = std::move(*held);
  delete held;
  return p;
}

}  // namespace

std::string confirm_data_channel_setup(WukStream *server_stream, std::uint32_t minor, int seconds) {
  // The caller's own context, if it pushed one.
  const auto wait = [&](const auto &pending) {
    if (iterate_until([&] { return pending->done; }, std::chrono::seconds(seconds),
                      g_main_context_get_thread_default()))
      return true;
    g_cancellable_cancel(pending->cancellable);
    return false;
  };
  auto read = std::make_shared<Pending<WukMessage *>>();
  wuk_stream_read_async(server_stream, read->cancellable,
                        +[](GObject *source, GAsyncResult *result, gpointer data) {
                          auto p = take<WukMessage *>(data);
                          p->value = wuk_stream_read_finish(WUK_STREAM(source), result, nullptr);
                          p->done = true;
                          // Nobody waits for it any more.
                          if (p.use_count() == 1 && p->value != nullptr) g_object_unref(p->value);
                        },
                        hold(read));
  if (!wait(read) || read->value == nullptr) return {};
  GBytes *body = wuk_message_body(read->value);
  gsize n = 0;
  const char *d = static_cast<const char *>(g_bytes_get_data(body, &n));
  std::string request(d != nullptr ? d : "", n);
  g_bytes_unref(body);
  g_object_unref(read->value);
  read->value = nullptr;

  Zul__Setup__ProtocolVersionNumber version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
  version.major = 1;
  version.minor = minor;
  Zul__Setup__ChannelConnectionConfirm c = ZUL__SETUP__CHANNEL_CONNECTION_CONFIRM__INIT;
  c.channel_connection_id = 77;
  c.protocol_version = &version;
  Zul__Setup__ServerMessage m = ZUL__SETUP__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CHANNEL_CONNECTION_CONFIRM;
  m.channel_connection_confirm = &c;
  std::string out(zul__setup__server_message__get_packed_size(&m), '\0');
  zul__setup__server_message__pack(&m, reinterpret_cast<uint8_t *>(out.data()));
  WukMessage *message = wuk_message_new(g_bytes_new(out.data(), out.size()), nullptr, WUK_DELIVERY_STRATEGY_RELIABLE);
  auto write = std::make_shared<Pending<bool>>();
  wuk_stream_write_async(server_stream, message, write->cancellable,
                         +[](GObject *source, GAsyncResult *result, gpointer data) {
                           auto p = take<bool>(data);
                           p->value = wuk_stream_write_finish(WUK_STREAM(source), result, nullptr);
                           p->done = true;
                         },
                         hold(write));
  if (!wait(write) || !write->value) return {};
  return request;
}

}  // namespace zul::testing
