/*
 * Reads a stream message by message into callbacks, and writes single messages to it. Each read is
 * asynchronous and starts the next one from its own completion, so messages are handled one at a
 * time and in order. The loop's state passes from one read to the next as a single owned object,
 * which is freed when the reading stops.
 */
#include <zul/testing/channel_reader.hpp>

#include <memory>

#include <wuk/wuk-message.h>

namespace zul::testing {

namespace {

// Owns one reference to the stream and one to the cancellable; never
// copied or moved (a copy's destructor would drop the references twice).
struct ChannelReaderLoop {
  ChannelReaderLoop() = default;
  ChannelReaderLoop(const ChannelReaderLoop &) = delete;
  ChannelReaderLoop &operator=(const ChannelReaderLoop &) = delete;
  WukStream *stream = nullptr;
  GCancellable *cancellable = nullptr;
  // Called without a check, so it must be set; on_end may be empty.
  std::function<bool(std::string, std::optional<std::string>)> on_message;
  std::function<void()> on_end;
  ~ChannelReaderLoop() {
    if (cancellable != nullptr) g_object_unref(cancellable);
    if (stream != nullptr) g_object_unref(stream);
  }
};

std::string channel_reader_text(GBytes *bytes) {
  gsize n = 0;
  const char *p = bytes != nullptr ? static_cast<const char *>(g_bytes_get_data(bytes, &n)) : nullptr;
  return p != nullptr ? std::string(p, n) : std::string();
}

void channel_reader_next(std::unique_ptr<ChannelReaderLoop> loop);

void channel_reader_on_read(GObject *source, GAsyncResult *result, gpointer data) {
  // Takes back the ownership that channel_reader_next released, so each return below frees the
  // loop and its references.
  std::unique_ptr<ChannelReaderLoop> loop(static_cast<ChannelReaderLoop *>(data));
  GError *error = nullptr;
  WukMessage *message = wuk_stream_read_finish(WUK_STREAM(source), result, &error);
  // Failure, cancellation and the end of the stream all come here; the error is dropped and on_end
  // is not told which it was.
  if (message == nullptr) {
    if (error != nullptr) g_error_free(error);
    if (loop->on_end) loop->on_end();
    return;
  }
  GBytes *body = wuk_message_body(message);
  GBytes *payload = wuk_message_payload(message);
  std::string body_text = channel_reader_text(body);
  std::optional<std::string> payload_text;
  // No payload stays nullopt, while a payload of zero bytes becomes an empty string, so the
  // callback can tell them apart.
  if (payload != nullptr) payload_text = channel_reader_text(payload);
  if (body != nullptr) g_bytes_unref(body);
  if (payload != nullptr) g_bytes_unref(payload);
  g_object_unref(message);
  // Returning false stops the reading and also calls on_end, but leaves the stream open.
  if (!loop->on_message(std::move(body_text), std::move(payload_text))) {
    if (loop->on_end) loop->on_end();
    return;
  }
  channel_reader_next(std::move(loop));
}

void channel_reader_next(std::unique_ptr<ChannelReaderLoop> loop) {
  // Both pointers are read before the call, because arguments are evaluated in no fixed order and
  // release() empties loop.
  WukStream *stream = loop->stream;
  GCancellable *cancellable = loop->cancellable;
  wuk_stream_read_async(stream, cancellable, channel_reader_on_read, loop.release());
}

}  // namespace

void read_channel_messages(WukStream *stream, GCancellable *cancellable,
                           std::function<bool(std::string body, std::optional<std::string> payload)> on_message,
                           std::function<void()> on_end) {
  auto loop = std::make_unique<ChannelReaderLoop>();
  loop->stream = WUK_STREAM(g_object_ref(stream));
  loop->cancellable = cancellable != nullptr ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr;
  loop->on_message = std::move(on_message);
  loop->on_end = std::move(on_end);
  channel_reader_next(std::move(loop));
}

void write_channel_message(WukStream *stream, GCancellable *cancellable, const std::string &body,
                           const std::optional<std::string> &payload, bool unreliable) {
  // g_bytes_new copies, so neither string has to outlive this call.
  GBytes *p = payload ? g_bytes_new(payload->data(), payload->size()) : nullptr;
  WukMessage *out = wuk_message_new(g_bytes_new(body.data(), body.size()), p,
                                    unreliable ? WUK_DELIVERY_STRATEGY_UNRELIABLE : WUK_DELIVERY_STRATEGY_RELIABLE);
  // Nobody waits for the write: the callback only finishes it and drops the outcome, so a failed
  // write goes unreported here.
  wuk_stream_write_async(
      stream, out, cancellable,
      +[](GObject *s, GAsyncResult *r, gpointer) { wuk_stream_write_finish(WUK_STREAM(s), r, nullptr); }, nullptr);
}

std::string pack_channel_message(const ProtobufCMessage &message) {
  // The string gets its exact packed size first, since the pack call writes into it without a
  // bound.
  std::string out(protobuf_c_message_get_packed_size(&message), '\0');
  protobuf_c_message_pack(&message, reinterpret_cast<uint8_t *>(out.data()));
  return out;
}

}  // namespace zul::testing
