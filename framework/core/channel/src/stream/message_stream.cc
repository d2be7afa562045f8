// The reader, writer and dispatch tasks of a channel's message stream.
#include <zul/channel/message_stream.hpp>

// GCC 12 warns about optionals of small types inside the runtime's Poll
// (-Wmaybe-uninitialized, a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include <wuk/runtime/combinators.h>
#include <wuk/runtime/main_context.h>
#include <wuk/runtime/sync.h>
#include <wuk/wuk-errors.h>
#include <zul/log.hpp>
#include <zul/metrics/facade.h>
#include <zul/zul-channel-utils.h>

namespace zul::channel {

namespace {

constexpr std::string_view kStreamTarget = "ZUL:message-streamer";
constexpr std::string_view kModule = "zulrust::client::message_stream";
constexpr std::size_t kLongQueue = 10000;
constexpr std::int64_t kWarningIntervalUs = 30'000'000;

struct UnpackedFree {
  void (*free_message)(ProtobufCMessage *) = nullptr;
  void operator()(ProtobufCMessage *message) const noexcept {
    if (free_message != nullptr)
      free_message(message);
    else
      protobuf_c_message_free_unpacked(message, zul_protobuf_c_allocator_get_default());
  }
};
using UnpackedPtr = std::unique_ptr<ProtobufCMessage, UnpackedFree>;

struct ChannelMessage {
  wuk::Bytes body;
  wuk::Bytes payload;
  ZulReliabilityFlags reliability = ZUL_RELIABILITY_FLAGS_RELIABLE;
  std::optional<std::int64_t> enqueued_at_us;
  // Set: the body is made by the writer (see enqueue_deferred).
  MessageStreamHandles::DeferredEncoder deferred;
};

struct Event {
  enum class Kind { Message, TransportReadError, DecodeError, TransportWriteError };
  Kind kind = Kind::Message;
  UnpackedPtr message;
  wuk::Bytes payload;
  std::size_t size = 0;
  ZulReliabilityFlags reliability = ZUL_RELIABILITY_FLAGS_RELIABLE;
  ErrorPtr error;
};

std::string error_debug(const GError *error) {
  return fmt::format("GError {{ domain: {}, code: {}, message: \"{}\" }}", g_quark_to_string(error->domain),
                     error->code, error->message);
}

// A raw channel has no header message: any well-formed field sequence (the
// empty one included) is accepted and ignored.
bool well_formed_fields(const guint8 *data, gsize size) {
  gsize i = 0;
  auto varint = [&](guint64 &value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i >= size) return false;
      const guint8 b = data[i++];
      value |= static_cast<guint64>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  while (i < size) {
    guint64 key = 0;
    if (!varint(key) || (key >> 3) == 0) return false;
    guint64 value = 0;
    switch (key & 7) {
      case 0:
        if (!varint(value)) return false;
        break;
      case 1:
        if (size - i < 8) return false;
        i += 8;
        break;
      case 2:
        if (!varint(value) || value > size - i) return false;
        i += value;
        break;
      case 5:
        if (size - i < 4) return false;
        i += 4;
        break;
      default:
        return false;
    }
  }
  return true;
}

ZulReliabilityFlags received_reliability(int strategy, int status) {
  guint flags = strategy == 1 ? ZUL_RELIABILITY_FLAGS_UNRELIABLE : 0;
  if (status == 1) flags |= ZUL_RELIABILITY_FLAGS_RECEIVED_INCOMPLETE;
  if (status == 2) flags |= ZUL_RELIABILITY_FLAGS_RECEIVED_LOST;
  return static_cast<ZulReliabilityFlags>(flags);
}

// The channel's own decoder, when it has one.
struct CustomDecoder {
  std::function<ProtobufCMessage *(const std::uint8_t *, std::size_t, std::string &)> decode;
  void (*free_message)(ProtobufCMessage *) = nullptr;
};

Event decode(TransportMessage received, const ProtobufCMessageDescriptor *descriptor, const CustomDecoder &custom) {
  Event event;
  const gsize body_size = received.body.size();
  const guint8 *body = received.body.data();
  bool ok = true;
  if (custom.decode) {
    std::string text;
    ProtobufCMessage *message = custom.decode(body, body_size, text);
    event.message = UnpackedPtr(message, UnpackedFree{custom.free_message});
    if (message == nullptr) {
      event.kind = Event::Kind::DecodeError;
      event.error.reset(g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Decode error: %s", text.c_str()));
      return event;
    }
  } else if (descriptor != nullptr) {
    ProtobufCMessage *message =
        protobuf_c_message_unpack(descriptor, zul_protobuf_c_allocator_get_default(), body_size, body);
    ok = message != nullptr;
    event.message.reset(message);
  } else {
    ok = well_formed_fields(body, body_size);
  }
  if (!ok) {
    event.kind = Event::Kind::DecodeError;
    event.error.reset(g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Decode error: malformed %s message",
                                  descriptor != nullptr ? descriptor->name : "raw header"));
    return event;
  }
  event.size = body_size + received.payload.size();
  event.payload = std::move(received.payload);
  event.reliability = received_reliability(received.strategy, received.status);
  return event;
}

}  // namespace

namespace detail {

struct TaskState {
  wuk::rt::Event abort;
  std::atomic<bool> finished{false};
};

// The tasks waiting for room in the outgoing queue, woken by the writer each
// time it takes a message and when it ends (also when it is dropped).
struct RoomSignal {
  std::mutex mutex;
  std::vector<wuk::rt::Waker> waiters;
  bool writer_ended = false;
  void wake_all(bool ended) {
    std::vector<wuk::rt::Waker> woken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (ended) writer_ended = true;
      woken.swap(waiters);
    }
    for (const wuk::rt::Waker &w : woken) w.wake();
  }
};

// What the handles share with the writer: the queue's sending end and its
// length.
struct StreamShared {
  std::optional<wuk::rt::UnboundedSender<ChannelMessage>> queue;
  std::shared_ptr<std::atomic<std::size_t>> length = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<RoomSignal> room = std::make_shared<RoomSignal>();
  zul::metrics::Gauge length_gauge;
  std::int64_t (*now_us)() = g_get_monotonic_time;
};

}  // namespace detail

namespace {

wuk::rt::Task<void> abortable(wuk::rt::Task<void> work, std::shared_ptr<detail::TaskState> state) {
  // The abort branch comes first: an aborted task is dropped before it can
  // take one more step.
  auto aborted = state->abort.wait();
  auto either = wuk::rt::select(std::move(aborted), std::move(work));
  co_await std::move(either);
  state->finished.store(true);
}

TaskHandle spawn_task(GMainContext *context, wuk::rt::Task<void> work) {
  auto state = std::make_shared<detail::TaskState>();
  wuk::rt::spawn_local(context, abortable(std::move(work), state));
  return TaskHandle(state);
}

wuk::rt::Task<void> receiver(std::shared_ptr<TransportPort> transport, wuk::rt::UnboundedSender<Event> events,
                             const ProtobufCMessageDescriptor *descriptor, CustomDecoder custom) {
  for (;;) {
    auto read = transport->read_message();
    std::variant<TransportMessage, ErrorPtr> result = co_await std::move(read);
    Event event;
    bool last = false;
    if (auto *error = std::get_if<ErrorPtr>(&result)) {
      ZUL_LOG_AT(zul::log::Level::Debug, kStreamTarget, kModule, "receiver transport error: {}", error_debug(error->get()));
      event.kind = Event::Kind::TransportReadError;
      event.error = std::move(*error);
      last = true;
    } else {
      event = decode(std::move(std::get<TransportMessage>(result)), descriptor, custom);
    }
    if (events.send(std::move(event)).is_err()) {
      ZUL_LOG_AT(zul::log::Level::Warn, kStreamTarget, kModule, "Can't send received message: channel closed.");
      co_return;
    }
    if (last) co_return;
  }
}

wuk::rt::Task<void> sender(std::shared_ptr<TransportPort> transport, wuk::rt::Receiver<ChannelMessage> outgoing,
                           wuk::rt::UnboundedSender<Event> events, std::shared_ptr<InputSignals> signals,
                           std::shared_ptr<std::atomic<std::size_t>> length,
                           std::shared_ptr<detail::RoomSignal> room, zul::metrics::Gauge gauge,
                           std::int64_t (*now_us)()) {
  // However the writer ends (its queue closed, a write error, dropped by an
  // abort), those waiting for room learn that none will come.
  struct EndsRoom {
    std::shared_ptr<detail::RoomSignal> room;
    ~EndsRoom() { room->wake_all(true); }
  } ends_room{room};
  zul::metrics::Histogram delay_histogram = zul::metrics::register_histogram(
      zul::metrics::Key("input_queue_delay"), zul::metrics::Metadata{kModule, kModule});
  for (;;) {
    auto next = outgoing.recv();
    std::optional<ChannelMessage> message = co_await std::move(next);
    if (!message) {
      ZUL_LOG_AT(zul::log::Level::Debug, kStreamTarget, kModule, "writer: channel closed");
      break;
    }
    gauge.set(static_cast<double>(--*length));
    room->wake_all(false);
    std::optional<std::uint32_t> waited;
    if (message->enqueued_at_us) {
      const std::int64_t delay = now_us() - *message->enqueued_at_us;
      if (delay >= 0) {
        delay_histogram.record(static_cast<double>(delay));
        if (signals) signals->record(static_cast<std::uint32_t>(delay), now_us());
        waited = static_cast<std::uint32_t>(delay);
      }
    }
    if (message->deferred) message->body = message->deferred(waited);
    TransportMessage out;
    out.body = std::move(message->body);
    out.payload = std::move(message->payload);
    out.strategy = (message->reliability & ZUL_RELIABILITY_FLAGS_UNRELIABLE) != 0 ? 1 : 0;
    auto write = transport->write_message(std::move(out));
    ErrorPtr error = co_await std::move(write);
    if (error) {
      Event event;
      event.kind = Event::Kind::TransportWriteError;
      // A write that met the stream's end keeps how it ended: closed by the
      // protocol or interrupted by the peer in the stream's own terms, which
      // the channel weighs as the read side's (the session's loss or its
      // close); closed by this side as G_IO_ERROR_CLOSED, a write left
      // over from its own close. Anything else is a failure.
      const bool stream_ended = g_error_matches(error.get(), WUK_STREAM_ERROR, 1) ||
                                g_error_matches(error.get(), WUK_STREAM_ERROR, 2);
      const bool closed_here = g_error_matches(error.get(), WUK_STREAM_ERROR, 0);
      event.error.reset(g_error_new(stream_ended ? error->domain : G_IO_ERROR,
                                    stream_ended  ? error->code
                                    : closed_here ? G_IO_ERROR_CLOSED
                                                  : G_IO_ERROR_FAILED,
                                    "TransportWriteError: %s", error->message));
      if (events.send(std::move(event)).is_err())
        ZUL_LOG_AT(zul::log::Level::Warn, kStreamTarget, kModule, "Received a TransportWriteError: 'SendError(..)' but can't propagate it");
      break;
    }
  }
  ZUL_LOG_AT(zul::log::Level::Debug, kStreamTarget, kModule, "closing writer loop");
}

void on_disconnected(GObject *, gint, gpointer data) { *static_cast<std::shared_ptr<bool> *>(data)->get() = true; }

wuk::rt::Task<void> dispatch(GObject *channel, wuk::rt::Receiver<Event> events, std::shared_ptr<bool> disconnected,
                             MessageStreamCallbacks callbacks, std::function<std::string()> remote_description) {
  for (;;) {
    auto next = events.recv();
    std::optional<Event> event = co_await std::move(next);
    if (!event) break;
    if (event->kind == Event::Kind::Message) {
      if (*disconnected) {
        ZUL_LOG_AT(zul::log::Level::Debug, kStreamTarget, kModule, "reader_loop: dropping message received after disconnection");
        continue;
      }
      if (callbacks.on_bytes_read) callbacks.on_bytes_read(event->size);
      if (callbacks.on_message) callbacks.on_message(event->message.get(), event->payload, event->reliability);
      continue;
    }
    const std::string peer = remote_description ? remote_description() : std::string("Unknown");
    if (event->kind == Event::Kind::DecodeError) {
      const std::string text = "Failed to deserialize message from server " + peer + ": " + event->error->message;
      if (callbacks.on_protocol_error) {
        // A channel whose own rule ends it here; nothing more is delivered.
        callbacks.on_protocol_error(event->error.get(), text);
        break;
      }
      // One message the channel cannot read: it is logged and skipped, and
      // the next one is read. Only a broken stream ends the channel.
      ZUL_LOG_AT(zul::log::Level::Warn, kStreamTarget, kModule, "{}", text);
      continue;
    }
    const char *prefix = event->kind == Event::Kind::TransportReadError ? "Failed to receive message from server "
                                                                        : "Failed to send message to server ";
    if (callbacks.on_error) callbacks.on_error(event->error.get(), prefix + peer + ": " + event->error->message);
    break;
  }
  ZUL_LOG_AT(zul::log::Level::Debug, kStreamTarget, kModule, "reader_loop: channel closed");
  events.close();
  if (channel != nullptr) g_object_unref(channel);
}

}  // namespace

bool TaskHandle::is_finished() const { return !state_ || state_->finished.load(); }

void TaskHandle::abort() {
  if (state_) state_->abort.set();
}

MessageStreamHandles::MessageStreamHandles(std::shared_ptr<detail::StreamShared> shared, TaskHandle writer,
                                           TaskHandle reader)
    : shared_(std::move(shared)),
      writer_(std::move(writer)),
      reader_(std::move(reader)),
      last_warning_(shared_->now_us() - kWarningIntervalUs) {}

MessageStreamHandles::~MessageStreamHandles() {
  if (!writer_.is_finished()) {
    ZUL_LOG_AT(zul::log::Level::Debug, kStreamTarget, kModule, "Forcibly terminating the outgoing task");
    writer_.abort();
  }
  if (!reader_.is_finished()) {
    ZUL_LOG_AT(zul::log::Level::Debug, kStreamTarget, kModule, "Forcibly terminating the sender task");
    reader_.abort();
  }
  shared_->queue.reset();
}

std::size_t MessageStreamHandles::queue_length() const { return shared_->length->load(); }

wuk::rt::Poll<bool> MessageStreamHandles::poll_room(wuk::rt::Context &cx, std::size_t max_length) {
  detail::RoomSignal &room = *shared_->room;
  // The writer lowers the length before it takes the lock to wake: a length
  // read here under the lock that is still too long is woken after.
  std::lock_guard<std::mutex> lock(room.mutex);
  if (room.writer_ended) return wuk::rt::Poll<bool>(false);
  if (queue_length() <= max_length) return wuk::rt::Poll<bool>(true);
  const wuk::rt::Waker &w = cx.waker();
  if (std::none_of(room.waiters.begin(), room.waiters.end(), [&](const wuk::rt::Waker &x) { return x.will_wake(w); }))
    room.waiters.push_back(w);
  return wuk::rt::pending;
}

GError *MessageStreamHandles::enqueue_inner(ZulReliabilityFlags reliability, const ProtobufCMessage *message,
                                            wuk::Bytes payload, std::optional<std::int64_t> enqueued_at_us) {
  const std::int64_t now = shared_->now_us();
  if (queue_length() > kLongQueue && now - last_warning_ > kWarningIntervalUs) {
    ZUL_LOG_AT(zul::log::Level::Warn, kStreamTarget, kModule, "outgoing queue slowing down: current len: {}", queue_length());
    last_warning_ = now;
  }
  ChannelMessage item;
  if (message != nullptr) {
    wuk::BytesMut body;
    body.resize_uninit(protobuf_c_message_get_packed_size(message));
    protobuf_c_message_pack(message, body.data());
    item.body = std::move(body).freeze();
  }
  item.payload = std::move(payload);
  item.reliability = reliability;
  item.enqueued_at_us = enqueued_at_us;
  // Counted before it is queued: the writer may take it at once.
  shared_->length->fetch_add(1);
  if (!shared_->queue || shared_->queue->send(std::move(item)).is_err()) {
    shared_->length->fetch_sub(1);
    return g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to enqueue message: sending into a closed channel");
  }
  shared_->length_gauge.set(static_cast<double>(queue_length()));
  return nullptr;
}

GError *MessageStreamHandles::enqueue_deferred(ZulReliabilityFlags reliability, DeferredEncoder encode,
                                               std::optional<std::int64_t> enqueued_at_us) {
  const std::int64_t now = shared_->now_us();
  if (queue_length() > kLongQueue && now - last_warning_ > kWarningIntervalUs) {
    ZUL_LOG_AT(zul::log::Level::Warn, kStreamTarget, kModule, "outgoing queue slowing down: current len: {}", queue_length());
    last_warning_ = now;
  }
  ChannelMessage item;
  item.deferred = std::move(encode);
  item.reliability = reliability;
  item.enqueued_at_us = enqueued_at_us;
  shared_->length->fetch_add(1);
  if (!shared_->queue || shared_->queue->send(std::move(item)).is_err()) {
    shared_->length->fetch_sub(1);
    return g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to enqueue message: sending into a closed channel");
  }
  shared_->length_gauge.set(static_cast<double>(queue_length()));
  return nullptr;
}

std::unique_ptr<MessageStreamHandles> start_stream(std::shared_ptr<TransportPort> transport, StreamConfig config,
                                                   MessageStreamCallbacks callbacks) {
  GMainContext *context = g_main_context_ref_thread_default();

  auto [event_tx, event_rx] = wuk::rt::unbounded_channel<Event>();
  TaskHandle reader = spawn_task(
      context, receiver(transport, event_tx, config.server_messages, CustomDecoder{config.decode, config.free_message}));

  auto shared = std::make_shared<detail::StreamShared>();
  shared->now_us = config.now_us != nullptr ? config.now_us : g_get_monotonic_time;
  shared->length_gauge = zul::metrics::register_gauge(
      zul::metrics::Key("outgoing_queue_length", {{"channel", config.metric_channel}}),
      zul::metrics::Metadata{kStreamTarget, kModule});
  auto [out_tx, out_rx] = wuk::rt::unbounded_channel<ChannelMessage>();
  shared->queue.emplace(std::move(out_tx));
  TaskHandle writer =
      spawn_task(context, sender(transport, std::move(out_rx), event_tx, config.input_signals, shared->length,
                                 shared->room, shared->length_gauge, shared->now_us));

  auto disconnected = std::make_shared<bool>(false);
  if (config.channel != nullptr && g_signal_lookup("disconnected", G_OBJECT_TYPE(config.channel)) != 0) {
    g_signal_connect_data(config.channel, "disconnected", G_CALLBACK(on_disconnected),
                          new std::shared_ptr<bool>(disconnected),
                          [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<bool> *>(data); },
                          GConnectFlags(0));
  }
  GObject *channel = config.channel != nullptr ? G_OBJECT(g_object_ref(config.channel)) : nullptr;
  spawn_task(context, dispatch(channel, std::move(event_rx), disconnected, std::move(callbacks),
                               std::move(config.remote_description)));
  g_main_context_unref(context);
  // event_tx goes out of scope here: only the reader and the writer keep
  // sending ends of the event queue.
  return std::make_unique<MessageStreamHandles>(std::move(shared), std::move(writer), std::move(reader));
}

}  // namespace zul::channel
