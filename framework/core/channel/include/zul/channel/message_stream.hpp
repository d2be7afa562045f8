// Per-channel message streams: once a channel's setup handshake succeeded,
// three tasks on the thread-default main context carry its messages.
//
//   reader    transport -> decode as the channel's server message -> event queue
//   writer    outgoing queue -> transport, one write in flight, queue order
//   dispatch  event queue -> the channel's callbacks (on_message, on_error, ...)
//
// Both queues are the runtime's unbounded queues: queuing never waits and is
// never refused for length (a producer may wait for room, `poll_room`); a
// long outgoing queue is logged (above 10000
// messages, at most every 30 s) and its length is the gauge
// "outgoing_queue_length" (label "channel").
#pragma once

#include <glib-object.h>
#include <protobuf-c/protobuf-c.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <wuk/capi/errors.hpp>
#include <wuk/runtime/bytes.h>
#include <wuk/runtime/task.h>
#include <zul/zul-channel-enums.h>

namespace zul::channel {

// The one owning GError pointer.
using ErrorPtr = wuk::capi::GErrorPtr;

// When the input channel's writer last took an input message and how long it
// had waited; read by the display's responsiveness estimate on another
// thread (each field is one atomic value).
class InputSignals {
 public:
  void record(std::uint32_t delay_us, std::int64_t time_us) noexcept {
    delay_us_.store(delay_us, std::memory_order_relaxed);
    last_input_us_.store(time_us, std::memory_order_relaxed);
  }
  std::int64_t last_input_us() const noexcept { return last_input_us_.load(std::memory_order_relaxed); }
  std::uint32_t delay_us() const noexcept { return delay_us_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> last_input_us_{0};
  std::atomic<std::uint32_t> delay_us_{0};
};

// One message as the transport carries it: the header body (the encoded
// protocol message), the payload, and how it travels (strategy 0 reliable,
// 1 unreliable) or travelled (status 0 complete, 1 incomplete, 2 lost).
struct TransportMessage {
  wuk::Bytes body;
  wuk::Bytes payload;
  int strategy = 0;
  int status = 0;
};

// What a message stream needs of the channel's transport stream.
class TransportPort {
 public:
  virtual ~TransportPort() = default;
  // The next message, or the error that ended reading.
  virtual wuk::rt::Task<std::variant<TransportMessage, ErrorPtr>> read_message() = 0;
  // Null once written, else the error.
  virtual wuk::rt::Task<ErrorPtr> write_message(TransportMessage message) = 0;
};

// The channel's side of the contract; called on the main context.
struct MessageStreamCallbacks {
  // `message` (null for a raw channel) lives for the call only; `payload`
  // (empty when the message carried none) may be kept: a copy of the view
  // shares the received bytes.
  std::function<void(const ProtobufCMessage *message, const wuk::Bytes &payload, ZulReliabilityFlags reliability)>
      on_message;
  // A transport failure, with a ready-made description.
  std::function<void(const GError *error, const std::string &text)> on_error;
  // A message that does not decode is logged and skipped, and reading goes
  // on. A channel whose own rule ends it there instead (the main channel)
  // sets this: it gets the error, and the stream stops delivering.
  std::function<void(const GError *error, const std::string &text)> on_protocol_error;
  std::function<void(std::size_t count)> on_bytes_read;
};

struct StreamConfig {
  // The channel object: the dispatch task keeps a reference until it ends,
  // and a "disconnected" signal of it (when the class has one) stops the
  // delivery of further messages.
  GObject *channel = nullptr;
  // The server messages' type; null for a raw channel (no header message).
  const ProtobufCMessageDescriptor *server_messages = nullptr;
  std::function<std::string()> remote_description;
  std::shared_ptr<InputSignals> input_signals;  // the input channel's own
  std::string metric_channel;                   // the gauge's "channel" label
  std::int64_t (*now_us)() = g_get_monotonic_time;
  // A channel whose protocol checks more than protobuf-c does (the display's
  // and the input's own decoders) decodes the body itself: the message (freed
  // with free_message, or with protobuf-c's default allocator when that is
  // null) or the decoder's text, which the decode error carries after
  // "Decode error: ". Empty: protobuf-c with server_messages.
  std::function<ProtobufCMessage *(const std::uint8_t *body, std::size_t size, std::string &error)> decode;
  void (*free_message)(ProtobufCMessage *message) = nullptr;
};

namespace detail {
struct TaskState;
struct StreamShared;
}  // namespace detail

// A task running on the main context: it can tell whether it has ended, and
// aborting it drops what it holds (its queue ends, the operation it waited on).
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  bool is_finished() const;
  void abort();

 private:
  std::shared_ptr<detail::TaskState> state_;
};

class MessageStreamHandles {
 public:
  MessageStreamHandles(std::shared_ptr<detail::StreamShared> shared, TaskHandle writer, TaskHandle reader);
  MessageStreamHandles(const MessageStreamHandles &) = delete;
  MessageStreamHandles &operator=(const MessageStreamHandles &) = delete;
  // Aborts the writer and the reader when they still run, then releases the
  // outgoing queue.
  ~MessageStreamHandles();

  // Queues one message without waiting; `message` is encoded now (null for a
  // raw channel), `payload` goes out as it is (shared, not copied). Null on
  // success, else a new error the caller owns.
  GError *enqueue_inner(ZulReliabilityFlags reliability, const ProtobufCMessage *message, wuk::Bytes payload = {},
                        std::optional<std::int64_t> enqueued_at_us = std::nullopt);
  // Queues a message that is encoded when the writer takes it: `encode`
  // receives the time it waited in the queue (microseconds, cut to 32 bits)
  // when it carries an enqueue time and that time is not in the future, else
  // nothing; it returns the body. Null on success, else a new error.
  using DeferredEncoder = std::function<wuk::Bytes(std::optional<std::uint32_t> delay_us)>;
  GError *enqueue_deferred(ZulReliabilityFlags reliability, DeferredEncoder encode,
                           std::optional<std::int64_t> enqueued_at_us = std::nullopt);
  std::size_t queue_length() const;
  // Ready with true once the outgoing queue holds at most `max_length`
  // messages, with false once the writer has ended (the queue will not drain
  // any more); otherwise the task is woken when the writer takes a message
  // or ends. A producer that must not outrun its queue waits on this.
  wuk::rt::Poll<bool> poll_room(wuk::rt::Context &cx, std::size_t max_length);
  bool writer_finished() const { return writer_.is_finished(); }
  bool reader_finished() const { return reader_.is_finished(); }

 private:
  std::shared_ptr<detail::StreamShared> shared_;
  TaskHandle writer_;
  TaskHandle reader_;
  std::int64_t last_warning_;
};

// Starts the reader, the writer and the dispatch task on the thread-default
// main context (call on its thread).
std::unique_ptr<MessageStreamHandles> start_stream(std::shared_ptr<TransportPort> transport, StreamConfig config,
                                                   MessageStreamCallbacks callbacks);

}  // namespace zul::channel
