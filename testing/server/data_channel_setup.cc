// The setup confirm of a data channel on a bare stream pair.
#include <zul/testing/data_channel_setup.hpp>

#include <wuk/wuk-message.h>
#include <zul/setup.pb-c.h>
#include <zul/testing/main_loop.hpp>

namespace zul::testing {

std::string confirm_data_channel_setup(WukStream *server_stream, std::uint32_t minor, int seconds) {
  struct ReadCtx {
    WukMessage *message = nullptr;
    bool done = false;
  } read;
  wuk_stream_read_async(server_stream, nullptr,
                        +[](GObject *source, GAsyncResult *result, gpointer data) {
                          auto *c = static_cast<ReadCtx *>(data);
                          c->message = wuk_stream_read_finish(WUK_STREAM(source), result, nullptr);
                          c->done = true;
                        },
                        &read);
  // The caller's own context, if it pushed one.
  const auto wait = [&](const bool &done) {
    return iterate_until([&] { return done; }, std::chrono::seconds(seconds), g_main_context_get_thread_default());
  };
  if (!wait(read.done) || read.message == nullptr) return {};
  GBytes *body = wuk_message_body(read.message);
  gsize n = 0;
  const char *d = static_cast<const char *>(g_bytes_get_data(body, &n));
  std::string request(d != nullptr ? d : "", n);
  g_bytes_unref(body);
  g_object_unref(read.message);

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
  struct WriteCtx {
    bool ok = false;
    bool done = false;
  } write;
  wuk_stream_write_async(server_stream, message, nullptr,
                         +[](GObject *source, GAsyncResult *result, gpointer data) {
                           auto *c = static_cast<WriteCtx *>(data);
                           c->ok = wuk_stream_write_finish(WUK_STREAM(source), result, nullptr);
                           c->done = true;
                         },
                         &write);
  if (!wait(write.done) || !write.ok) return {};
  return request;
}

}  // namespace zul::testing
