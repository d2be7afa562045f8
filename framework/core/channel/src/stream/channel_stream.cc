// The message streams of ZulChannels over their WukStreams.
#include <zul/channel/channel_stream.hpp>

// GCC 12 warns about optionals of small types inside the runtime's Poll
// (-Wmaybe-uninitialized, a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <wuk/capi/bridge.hpp>
#include <wuk/capi/message.hpp>
#include <wuk/capi/stream.hpp>
#include <wuk/runtime/poll.h>

#include <algorithm>
#include <deque>
#include <optional>

namespace zul::channel {

namespace {

class WukStreamPort final : public TransportPort {
 public:
  WukStreamPort(WukStream *stream, std::size_t reads_ahead)
      : stream_(WUK_STREAM(g_object_ref(stream))), reads_ahead_(std::max<std::size_t>(1, reads_ahead)) {}
  ~WukStreamPort() override { g_object_unref(stream_); }

  wuk::rt::Task<std::variant<TransportMessage, ErrorPtr>> read_message() override {
    auto polled = wuk::rt::poll_fn([this](wuk::rt::Context &cx) { return poll_next(cx); });
    wuk::capi::TaskOutcome outcome = co_await std::move(polled);
    if (outcome.kind() != wuk::capi::TaskOutcome::Kind::Object) co_return ErrorPtr(outcome.take_error());
    // The C object's message is borrowed for its bytes, which the views
    // share: no copy, and no C byte object between the transport and the
    // channel.
    auto *message = static_cast<WukMessage *>(outcome.take_object());
    const wuk::wire::ApplicationMessage &held = wuk::capi::message_borrow(message);
    TransportMessage received;
    received.body = held.body().to_contiguous();
    received.payload = held.payload().to_contiguous();
    received.strategy = held.metadata().delivery_strategy == wuk::wire::DeliveryStrategy::Unreliable ? 1 : 0;
    received.status = static_cast<int>(held.metadata().delivery_status);
    g_object_unref(message);
    co_return std::move(received);
  }

  wuk::rt::Task<ErrorPtr> write_message(TransportMessage message) override {
    const wuk::wire::Metadata metadata{message.strategy == 1 ? wuk::wire::DeliveryStrategy::Unreliable
                                                             : wuk::wire::DeliveryStrategy::Reliable,
                                       wuk::wire::DeliveryStatus::Complete};
    WukMessage *out = wuk::capi::message_from_application(
        wuk::wire::ApplicationMessage(metadata, wuk::MemoryChunks::single(std::move(message.body)),
                                      wuk::MemoryChunks::single(std::move(message.payload))));
    wuk::capi::PendingOperationPtr operation = wuk::capi::WukStreamExt(stream_).write_message(out);
    auto polled = wuk::rt::poll_fn([&operation](wuk::rt::Context &cx) { return operation->poll(cx); });
    wuk::capi::TaskOutcome outcome = co_await std::move(polled);
    if (outcome.kind() == wuk::capi::TaskOutcome::Kind::Boolean) co_return ErrorPtr();
    co_return ErrorPtr(outcome.take_error());
  }

 private:
  // The reads asked for, oldest first: the one awaited and those asked
  // ahead of it. The stream's reader answers them in the order they were
  // asked, as its messages come, so a burst of messages reaches this
  // context in one wake-up instead of a round trip to the reader for each.
  // Only the reading task uses them; each is polled when it is made (that
  // sends its request) and again once it is the oldest.
  struct Read {
    wuk::capi::PendingOperationPtr op;
    std::optional<wuk::capi::TaskOutcome> outcome;
    bool asked = false;
  };

  wuk::rt::Poll<wuk::capi::TaskOutcome> poll_next(wuk::rt::Context &cx) {
    while (reads_.size() < reads_ahead_)
      reads_.push_back(Read{wuk::capi::WukStreamExt(stream_).read_message(), {}, false});
    // In the order they were made, so that the requests reach the reader
    // in that order.
    for (std::size_t i = 0; i < reads_.size(); ++i) {
      Read &r = reads_[i];
      if (r.outcome || (i > 0 && r.asked)) continue;
      r.asked = true;
      auto p = r.op->poll(cx);
      if (p.is_pending()) continue;
      r.outcome.emplace(p.take());
      r.op.reset();
    }
    if (!reads_.front().outcome) return wuk::rt::pending;
    wuk::capi::TaskOutcome out = std::move(*reads_.front().outcome);
    reads_.pop_front();
    return wuk::rt::Poll<wuk::capi::TaskOutcome>(std::move(out));
  }

  WukStream *stream_;
  std::size_t reads_ahead_;
  std::deque<Read> reads_;
};

}  // namespace

std::shared_ptr<TransportPort> wuk_stream_port(WukStream *stream, std::size_t reads_ahead) {
  return std::make_shared<WukStreamPort>(stream, reads_ahead);
}

namespace {
StreamConfig channel_stream_config(ZulChannel *channel);
MessageStreamCallbacks channel_stream_callbacks(
    ZulChannel *channel, std::function<void(const ProtobufCMessage *, const wuk::Bytes &, ZulReliabilityFlags)> on_message);
}  // namespace

std::unique_ptr<MessageStreamHandles> start_channel_stream(
    ZulChannel *channel, std::function<ProtobufCMessage *(const std::uint8_t *, std::size_t, std::string &)> decode,
    void (*free_message)(ProtobufCMessage *),
    std::function<void(const ProtobufCMessage *, const wuk::Bytes &, ZulReliabilityFlags)> on_message) {
  WukStream *stream = zul_message_stream_get_stream(ZUL_MESSAGE_STREAM(channel));
  zul::require_non_null(stream, "stream");
  StreamConfig config = channel_stream_config(channel);
  config.decode = std::move(decode);
  config.free_message = free_message;
  return start_stream(wuk_stream_port(stream), std::move(config),
                      channel_stream_callbacks(channel, std::move(on_message)));
}

namespace {

StreamConfig channel_stream_config(ZulChannel *channel) {
  StreamConfig config;
  config.channel = G_OBJECT(channel);
  config.remote_description = [channel] {
    return std::string(zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(channel)));
  };
  ZulChannelName *name = zul_channel_get_name(channel);
  config.metric_channel = name != nullptr ? zul_channel_name_get_representation(name) : "";
  return config;
}

MessageStreamCallbacks channel_stream_callbacks(
    ZulChannel *channel, std::function<void(const ProtobufCMessage *, const wuk::Bytes &, ZulReliabilityFlags)> on_message) {
  MessageStreamCallbacks callbacks;
  callbacks.on_message = std::move(on_message);
  callbacks.on_error = [channel](const GError *error, const std::string &text) {
    zul_channel_handle_stream_error(channel, error, "%s", text.c_str());
  };
  callbacks.on_bytes_read = bytes_read_forwarder(channel);
  return callbacks;
}

}  // namespace

std::function<void(std::size_t)> bytes_read_forwarder(ZulChannel *channel) {
  return [channel](std::size_t count) {
    ZulMessageStreamClass *klass = ZUL_MESSAGE_STREAM_GET_CLASS(channel);
    if (klass->bytes_read != nullptr) klass->bytes_read(ZUL_MESSAGE_STREAM(channel), count);
  };
}

std::unique_ptr<MessageStreamHandles> start_channel_stream(
    ZulChannel *channel, const ProtobufCMessageDescriptor *server_messages,
    std::function<void(const ProtobufCMessage *, const wuk::Bytes &, ZulReliabilityFlags)> on_message,
    std::shared_ptr<InputSignals> input_signals,
    std::function<ProtobufCMessage *(const std::uint8_t *, std::size_t, std::string &)> decode,
    std::size_t reads_ahead) {
  WukStream *stream = zul_message_stream_get_stream(ZUL_MESSAGE_STREAM(channel));
  zul::require_non_null(stream, "stream");
  StreamConfig config = channel_stream_config(channel);
  config.server_messages = server_messages;
  config.input_signals = std::move(input_signals);
  config.decode = std::move(decode);
  return start_stream(wuk_stream_port(stream, reads_ahead), std::move(config),
                      channel_stream_callbacks(channel, std::move(on_message)));
}

}  // namespace zul::channel
