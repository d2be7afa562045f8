// The stream object's side of a stream's reader and writer workers: starts
// them, and offers reads, writes, non-waiting writes, naming, trust marking
// and closing. Dropping it closes the stream without waiting.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wuk/runtime/bi.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"
#include "wuk/stream/end_to_end_rtt.h"
#include "wuk/stream/error.h"
#include "wuk/stream/features.h"
#include "wuk/transport/log.h"
#include "wuk/stream/message_stream.h"
#include "wuk/stream/stream_utils.h"
#include "wuk/wire/decoder.h"

namespace wuk::transport {

// Writer queue: 1024 writes plus the slot reserved for the finish request.
inline constexpr std::size_t WRITER_QUEUE_SIZE = 1025;

// The runtime's stream subscriber: logs the first error and the final close
// of a stream inside its span.
using StreamSubscriber = worker::StreamSubscriber<StreamError>;

std::string features_debug_text(const std::vector<wire::EndpointFeature> &list);
std::string features_debug_text(const std::vector<wire::IntermediateFeature> &list);

// A transport's own reading half, behind an interface: the workers are
// compiled once per event type (in the stream layer's sources), not in every
// file that starts a stream. `Event` is the transport's event type.
template <class Event>
class StreamReaderHalf {
 public:
  virtual ~StreamReaderHalf() = default;
  virtual rt::Poll<InnerRead<Event>> poll_read(rt::Context &cx) = 0;
  // True for a half that may be polled from any thread, one poller at a
  // time: a caller's read then reads it itself while the reader worker has
  // nothing for anybody (no hand-off between the worker and the caller).
  virtual bool may_be_read_by_callers() const { return false; }
};

// A transport's own writing half, behind an interface.
template <class Event>
class StreamWriterHalf {
 public:
  virtual ~StreamWriterHalf() = default;
  virtual rt::Poll<WriteResult> poll_ready(rt::Context &cx) = 0;
  virtual WriteResult start_write(MessageOrEvent<Event> item) = 0;
  virtual rt::Poll<WriteResult> poll_write(rt::Context &cx) = 0;
  // The item written into the transport's buffer, its flush left to a
  // later write; a half that does not buffer flushes.
  virtual rt::Poll<WriteResult> poll_write_unflushed(rt::Context &cx) { return poll_write(cx); }
  virtual rt::Poll<WriteResult> poll_finish(rt::Context &cx) = 0;
  // True for a half that sends every message alone whoever writes it (the
  // writer worker would send a caller's batch no better than the caller).
  virtual bool sends_each_message_alone() const { return false; }
  // True for a half that may keep a caller's small message in its buffer
  // while rt::PollEnd::may_coalesce() says the caller's poll sends it at its
  // end, and sends what it kept before anything else it writes.
  virtual bool coalesces() const { return false; }
};

// Messages that one request took from a stream's reader worker (every one it
// held), handed out oldest first. Until a message is taken it still counts
// as read ahead of the stream's consumer (the worker's bound in messages,
// the local socket's in bytes); dropping the batch drops the messages not
// taken, as dropping an answered read drops its message.
template <class Event>
class MessageBatch {
 public:
  MessageBatch() = default;
  explicit MessageBatch(worker::ReadBatch<MessageOrEvent<Event>> items) : items_(std::move(items)) {}

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  // The oldest message not taken yet; the batch must not be empty.
  wire::ApplicationMessage take() {
    MessageOrEvent<Event> item = items_.take();
    wire::TransportMessage *m = item.message();
    // The message reader keeps control messages and events to itself.
    if (!m || !m->application()) panic("internal error: entered unreachable code");
    return std::move(*m->application());
  }

 private:
  worker::ReadBatch<MessageOrEvent<Event>> items_;
};

// The member functions that touch the workers are defined in
// worker_handle_impl.h and instantiated once for each event type: for
// NoEvent in the stream layer, for a transport's own event in its sources.
template <class Event>
class WorkerHandle {
 public:
  using Item = MessageOrEvent<Event>;
  using Bi = worker::WorkerBiHandle<Item, StreamError>;

  struct Settings {
    std::shared_ptr<wire::DecoderLimits> limits;
    Capabilities capabilities;
    std::vector<wire::EndpointFeature> endpoint_features;
    std::vector<wire::IntermediateFeature> intermediate_features;
    std::optional<rt::Duration> close_timeout;
    std::shared_ptr<Span> span;
    // Where the transport's reader counts the bytes it has read ahead, if
    // it bounds them: each read_message counts a message asked for.
    std::shared_ptr<ReadAhead> read_ahead = nullptr;
  };

  // Wraps the transport's halves into the message reader and writer and
  // starts both workers on the shared runtime.
  template <class InnerReader, class InnerWriter>
  static std::unique_ptr<WorkerHandle> spawn_worker(InnerReader reader, InnerWriter writer, Settings s) {
    return spawn_halves(std::make_unique<ReaderOf<InnerReader>>(std::move(reader)),
                        std::make_unique<WriterOf<InnerWriter>>(std::move(writer)), std::move(s));
  }
  static std::unique_ptr<WorkerHandle> spawn_halves(std::unique_ptr<StreamReaderHalf<Event>> reader,
                                                    std::unique_ptr<StreamWriterHalf<Event>> writer, Settings s);

  ~WorkerHandle();
  WorkerHandle(const WorkerHandle &) = delete;
  WorkerHandle &operator=(const WorkerHandle &) = delete;

  // The non-waiting part of a close: the final ApplicationClosed goes out
  // only when the peer agreed to ControlMessagesV2; the first reason stays.
  void commit_close() const;

  std::optional<std::string> name() const {
    std::shared_lock lock(name_mutex_);
    return name_;
  }

  void set_name(std::string_view name) {
    ZUL_LOG_DEBUG(wuk::transport::log_target(span_.get()), "Name set: '{}'", std::string(name));
    span_->record("name", std::string(name));
    std::unique_lock lock(name_mutex_);
    name_ = std::string(name);
  }

  void mark_peer_as_trusted() const {
    ZUL_LOG_INFO(wuk::transport::log_target(span_.get()), "Marked peer as trusted");
    limits_->mark_peer_as_trusted();
  }

  Result<Ok, TryWriteStreamError> try_write_message(wire::ApplicationMessage message) const;

  // The next application message; once the stream has ended, the error that
  // ended it, after both workers have finished.
  rt::Task<Result<wire::ApplicationMessage, StreamError>> read_message() const;
  // Every message the reader worker holds, at least one (waiting for it),
  // for one request: for a caller that reads in a loop, taking them from the
  // batch one at a time. Once the stream has ended, the error read_message
  // gives. Messages come in the stream's order, whichever call takes them.
  rt::Task<Result<MessageBatch<Event>, StreamError>> read_messages() const;
  // Queues the message for the writer, waiting for room.
  rt::Task<Result<Ok, StreamError>> write_message(wire::ApplicationMessage message) const;
  // Closes from the local application and waits until both workers ended.
  rt::Task<void> close() const;
  rt::Task<StreamError> closed() const;

  // Free write slots, never more than the queue size minus one.
  std::size_t write_capacity() const;
  Capabilities capabilities() const { return capabilities_; }
  const std::shared_ptr<Features> &features() const { return features_; }
  const std::shared_ptr<EndToEndRttEstimator> &estimator() const { return estimator_; }
  const std::shared_ptr<Span> &span() const { return span_; }
  const std::shared_ptr<wire::DecoderLimits> &limits() const { return limits_; }
  const Bi &bi() const { return bi_; }

 private:
  template <class Inner>
  struct ReaderOf final : StreamReaderHalf<Event> {
    explicit ReaderOf(Inner i) : inner(std::move(i)) {}
    rt::Poll<InnerRead<Event>> poll_read(rt::Context &cx) override { return inner.poll_read(cx); }
    bool may_be_read_by_callers() const override {
      if constexpr (requires { Inner::may_be_read_by_callers(); }) {
        return Inner::may_be_read_by_callers();
      } else {
        return false;
      }
    }
    Inner inner;
  };
  template <class Inner>
  struct WriterOf final : StreamWriterHalf<Event> {
    explicit WriterOf(Inner i) : inner(std::move(i)) {}
    rt::Poll<WriteResult> poll_ready(rt::Context &cx) override { return inner.poll_ready(cx); }
    WriteResult start_write(MessageOrEvent<Event> item) override { return inner.start_write(std::move(item)); }
    rt::Poll<WriteResult> poll_write(rt::Context &cx) override { return inner.poll_write(cx); }
    rt::Poll<WriteResult> poll_write_unflushed(rt::Context &cx) override {
      if constexpr (requires { inner.poll_write_unflushed(cx); }) {
        return inner.poll_write_unflushed(cx);
      } else {
        return inner.poll_write(cx);
      }
    }
    rt::Poll<WriteResult> poll_finish(rt::Context &cx) override { return inner.poll_finish(cx); }
    bool sends_each_message_alone() const override {
      if constexpr (requires { Inner::sends_each_message_alone(); }) {
        return Inner::sends_each_message_alone();
      } else {
        return false;
      }
    }
    bool coalesces() const override {
      if constexpr (requires { Inner::coalesces(); }) {
        return Inner::coalesces();
      } else {
        return false;
      }
    }
    Inner inner;
  };

  WorkerHandle(Bi bi, std::shared_ptr<Features> features, std::shared_ptr<EndToEndRttEstimator> estimator,
               std::shared_ptr<StreamSubscriber> subscriber, std::shared_ptr<WriteBacklog> backlog, Settings s);

  Bi bi_;
  std::shared_ptr<Features> features_;
  std::shared_ptr<EndToEndRttEstimator> estimator_;
  std::shared_ptr<StreamSubscriber> subscriber_;
  std::shared_ptr<WriteBacklog> backlog_;
  std::shared_ptr<wire::DecoderLimits> limits_;
  Capabilities capabilities_;
  std::shared_ptr<Span> span_;
  std::shared_ptr<ReadAhead> read_ahead_;
  mutable std::shared_mutex name_mutex_;
  std::optional<std::string> name_;
};

}  // namespace wuk::transport
