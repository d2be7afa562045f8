// The transport-independent layer between a stream's reader and writer
// workers and the transport's own reader and writer: the message reader keeps
// the transport's control traffic away from the application (peer close
// notices become stream errors, intermediate round-trip reports go to the
// estimator, transport events are forwarded to the writer, a local protocol
// failure is told to the peer first); the message writer hands items to the
// transport's writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "wuk/runtime/bi.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/runtime.h"
#include "wuk/stream/end_to_end_rtt.h"
#include "wuk/stream/error.h"
#include "wuk/stream/features.h"
#include "wuk/transport/log.h"
#include "wuk/wire/message.h"

namespace wuk::transport {

// The event type of streams that have no transport events (Unix sockets).
struct NoEvent {
  std::string debug_text() const { return "NoEvent"; }
};

// What a stream's reader half hands on: a transport message or an event.
template <class Event>
class MessageOrEvent {
 public:
  MessageOrEvent(wire::TransportMessage m) : value_(std::move(m)) {}
  MessageOrEvent(wire::ApplicationMessage m) : value_(wire::TransportMessage(std::move(m))) {}
  MessageOrEvent(wire::ControlMessage m) : value_(wire::TransportMessage(std::move(m))) {}
  static MessageOrEvent event(Event e) { return MessageOrEvent(std::move(e), 0); }

  bool is_message() const { return value_.index() == 0; }
  bool is_event() const { return value_.index() == 1; }
  wire::TransportMessage *message() { return std::get_if<wire::TransportMessage>(&value_); }
  const wire::TransportMessage *message() const { return std::get_if<wire::TransportMessage>(&value_); }
  Event *event_ptr() { return std::get_if<Event>(&value_); }
  std::string debug_text() const {
    if (auto *m = message()) return "Message(" + m->debug_text() + ")";
    return "Event(" + std::get<Event>(value_).debug_text() + ")";
  }

 private:
  MessageOrEvent(Event e, int) : value_(std::move(e)) {}
  std::variant<wire::TransportMessage, Event> value_;
};

// One read step of the reader half, as the reader worker sees it.
template <class Event>
using ReadOutcome = worker::BiRead<MessageOrEvent<Event>, StreamError>;

// What a transport's own reader yields on each poll.
template <class Event>
using InnerRead = std::variant<wire::TransportMessage, Event, StreamError>;

// `Inner` has `rt::Poll<InnerRead<Event>> poll_read(rt::Context &)`.
template <class Inner, class Event>
class MessageReader {
 public:
  MessageReader(Inner inner, std::shared_ptr<const Features> features,
                std::shared_ptr<EndToEndRttEstimator> estimator, std::shared_ptr<Span> span = nullptr)
      : inner_(std::move(inner)),
        features_(std::move(features)),
        estimator_(std::move(estimator)),
        span_(std::move(span)) {}

  rt::Poll<ReadOutcome<Event>> poll_read(rt::Context &cx) {
    if (closing_error_) return ReadOutcome<Event>::failed(*closing_error_);
    for (;;) {
      auto polled = inner_.poll_read(cx);
      if (polled.is_pending()) return rt::pending;
      InnerRead<Event> item = polled.take();
      if (auto *err = std::get_if<StreamError>(&item)) {
        auto *proto = err->template get_if<StreamError::ProtocolClosed>();
        if (proto && proto->origin == Origin::Local && features_->is_control_message_v2_enabled()) {
          closing_error_ = *err;
          return ReadOutcome<Event>::forward(wire::ControlMessage::protocol_closed(proto->code));
        }
        return ReadOutcome<Event>::failed(std::move(*err));
      }
      if (auto *ev = std::get_if<Event>(&item)) {
        return ReadOutcome<Event>::forward(MessageOrEvent<Event>::event(std::move(*ev)));
      }
      auto &msg = std::get<wire::TransportMessage>(item);
      if (msg.is_application()) return ReadOutcome<Event>::deliver(std::move(msg));
      if (auto e = handle_control_message(*msg.control())) return ReadOutcome<Event>::failed(std::move(*e));
    }
  }

  // The writer's queue was full for an item this reader asked to forward.
  void on_forward_dropped(MessageOrEvent<Event> item) {
    if (auto *ev = item.event_ptr()) {
      ZUL_LOG_WARN(wuk::transport::log_target(span_.get()), "Forward-to-sink event ({}) discarded: writer full", ev->debug_text());
      return;
    }
    const wire::TransportMessage *m = item.message();
    if (m && m->control() && m->control()->template get_if<wire::ControlMessage::ProtocolClosed>()) {
      ZUL_LOG_INFO(wuk::transport::log_target(span_.get()), "Forward-to-sink control message (ProtocolClose) discarded: writer full");
      return;
    }
    panic("internal error: entered unreachable code: not forward this type");
  }

  std::optional<StreamError> handle_control_message(const wire::ControlMessage &control) {
    ZUL_LOG_DEBUG(wuk::transport::log_target(span_.get()), "Received control message: {}", control.debug_text());
    if (auto *a = control.get_if<wire::ControlMessage::ApplicationClosed>()) {
      warn_if_control_messages_v2_disabled();
      return StreamError::application_closed(Origin::Remote, a->code);
    }
    if (auto *p = control.get_if<wire::ControlMessage::ProtocolClosed>()) {
      warn_if_control_messages_v2_disabled();
      return StreamError::protocol_closed(Origin::Remote, p->code);
    }
    const auto &stats = *control.get_if<wire::IntermediateNetworkStats>();
    handle_intermediate_network_stats(stats.intermediate_id, stats.rtt);
    return std::nullopt;
  }

  void handle_intermediate_network_stats(std::uint64_t intermediate_id, wire::Duration rtt) {
    std::uint64_t micros = rtt.as_micros_saturating();
    if (micros > EndToEndRttEstimator::UNREPORTED - 1) micros = EndToEndRttEstimator::UNREPORTED - 1;
    if (auto e = estimator_->record_intermediate_segment_micros(intermediate_id, micros)) {
      ZUL_LOG_DEBUG(wuk::transport::log_target(span_.get()), "{}", e->text());
    }
  }

  void warn_if_control_messages_v2_disabled() {
    if (!features_->is_control_message_v2_enabled()) {
      ZUL_LOG_WARN(wuk::transport::log_target(span_.get()), "Control message received, but corresponding feature is locally disabled");
    }
  }

  Inner &inner() { return inner_; }

 private:
  Inner inner_;
  std::optional<StreamError> closing_error_;
  std::shared_ptr<const Features> features_;
  std::shared_ptr<EndToEndRttEstimator> estimator_;
  std::shared_ptr<Span> span_;
};

using WriteResult = Result<Ok, StreamError>;

// The application messages that callers have queued for a stream's writer
// and that it has not taken yet. A caller counts its message once the queue
// holds it, the writer uncounts it when it takes it: a positive count means
// a message is waiting in the queue (the count may read low for a moment,
// never high), so the writer may leave the one it just wrote in the
// transport's buffer for the next one to flush.
class WriteBacklog {
 public:
  void queued() noexcept { n_.fetch_add(1, std::memory_order_relaxed); }
  void taken() noexcept { n_.fetch_sub(1, std::memory_order_relaxed); }
  bool more_queued() const noexcept { return n_.load(std::memory_order_relaxed) > 0; }

 private:
  std::atomic<std::int64_t> n_{0};
};

// `Inner` has poll_ready, start_write (MessageOrEvent), poll_write and
// poll_finish, each completing with a WriteResult. An inner writer that
// buffers may also have poll_write_unflushed: the item written into its
// buffer, the flush left to a later write (while the backlog shows another
// message queued, the writer uses it, so that a drained batch is flushed
// once instead of once per message).
template <class Inner, class Event>
class MessageWriter {
 public:
  explicit MessageWriter(Inner inner, std::shared_ptr<Span> span = nullptr,
                         std::shared_ptr<WriteBacklog> backlog = nullptr)
      : inner_(std::move(inner)), span_(std::move(span)), backlog_(std::move(backlog)) {}

  // The writer worker writes every queued message in one poll when the
  // sink never pends (a socket with room): a batch would keep its worker
  // from the runtime for milliseconds, with nobody serving the reactor, so
  // the peer's reads on the same runtime (or any other I/O) wait for the
  // whole batch. After kWriteSlice of back-to-back writes the writer yields
  // once, which lets the runtime hand the reactor to an idle worker.
  static constexpr rt::Duration kWriteSlice = std::chrono::microseconds(100);
  // A message asked for later than this after the last write completed is
  // not back to back (the worker waited for it).
  static constexpr rt::Duration kWriteGap = std::chrono::microseconds(50);

  rt::Poll<WriteResult> poll_ready(rt::Context &cx) {
    // A poll with a waker that wakes nobody is a caller outside the
    // runtime writing its own message while the worker is idle: it holds
    // no runtime thread. Where every message is a send of its own anyway,
    // yielding would only hand the rest of its batch to the worker, a
    // wake-up and a write on another thread per message; elsewhere the
    // worker sends the rest with fewer flushes, and the yield stays. The
    // worker's next run starts afresh.
    if (cx.waker().is_noop() && inner_sends_each_message_alone()) {
      fresh_run_ = true;
      own_write_ = true;
      return inner_.poll_ready(cx);
    }
    own_write_ = false;
    const rt::Instant now = rt::Clock::now();
    if (fresh_run_ || now - last_done_ > kWriteGap) {
      fresh_run_ = false;
      run_start_ = now;
    } else if (now - run_start_ > kWriteSlice) {
      fresh_run_ = true;
      cx.waker().wake();
      return rt::pending;
    }
    auto p = inner_.poll_ready(cx);
    if (p.is_pending()) fresh_run_ = true;
    return p;
  }
  WriteResult start_write(MessageOrEvent<Event> item) {
    if (const wire::TransportMessage *m = item.message(); m && m->control()) {
      ZUL_LOG_DEBUG(wuk::transport::log_target(span_.get()), "Sending control message: {}", m->control()->debug_text());
    }
    // Only callers' messages are counted (not forwarded events, control
    // messages or the close's last message).
    if (const wire::TransportMessage *m = item.message(); backlog_ && m && m->is_application()) backlog_->taken();
    return inner_.start_write(std::move(item));
  }
  rt::Poll<WriteResult> poll_write(rt::Context &cx) {
    auto p = poll_inner_write(cx);
    if (p.is_pending()) {
      fresh_run_ = true;
      return p;
    }
    // After a caller's own write the worker's next run starts afresh and
    // never reads the time of this one: no clock read per message there.
    if (!own_write_) last_done_ = rt::Clock::now();
    return p;
  }
  rt::Poll<WriteResult> poll_finish(rt::Context &cx) { return inner_.poll_finish(cx); }

  Inner &inner() { return inner_; }
  // True when the inner writer may keep a caller's small message for the
  // end of its poll (worker::InlineWriteGate).
  bool coalesces() const {
    if constexpr (requires(const Inner &i) { i.coalesces(); }) {
      return inner_.coalesces();
    } else {
      return false;
    }
  }

 private:
  bool inner_sends_each_message_alone() const {
    if constexpr (requires(const Inner &i) { i.sends_each_message_alone(); }) {
      return inner_.sends_each_message_alone();
    } else {
      return false;
    }
  }
  rt::Poll<WriteResult> poll_inner_write(rt::Context &cx) {
    if constexpr (requires(Inner &i) { i.poll_write_unflushed(cx); }) {
      if (backlog_ && backlog_->more_queued()) return inner_.poll_write_unflushed(cx);
    }
    return inner_.poll_write(cx);
  }

  Inner inner_;
  std::shared_ptr<Span> span_;
  std::shared_ptr<WriteBacklog> backlog_;
  rt::Instant run_start_{};
  rt::Instant last_done_{};
  bool fresh_run_ = true;
  bool own_write_ = false;  // the last poll_ready was a caller's own write
};

}  // namespace wuk::transport
