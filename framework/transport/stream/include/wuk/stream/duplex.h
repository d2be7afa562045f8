// Presents one transport stream as a fallible stream of the application
// messages it receives and as a sink of the application messages it sends,
// for generic stream-combinator code (the splice relay). Each pending read,
// write and close is kept in a reusable future slot.
#pragma once

#include <optional>

#include "wuk/runtime/task_util.h"
#include "wuk/stream/error.h"
#include "wuk/wire/message.h"

namespace wuk::transport {

// `S` is a stream type (DynNetworkStream, UnixSocketStream); the adapter
// must not outlive it.
template <class S>
class Duplex {
 public:
  using ReadResult = Result<wire::ApplicationMessage, StreamError>;
  using SinkResult = Result<Ok, StreamError>;

  explicit Duplex(const S &stream) : stream_(&stream) {}

  // The next message, an error (once), or the end (none) after an error.
  rt::Poll<std::optional<ReadResult>> poll_next(rt::Context &cx) {
    if (read_ended_) return std::optional<ReadResult>();
    if (!read_active_) {
      read_.set(stream_->read_message());
      read_active_ = true;
    }
    auto p = read_.poll(cx);
    if (p.is_pending()) return rt::pending;
    read_active_ = false;
    ReadResult r = p.take();
    if (r.is_err()) read_ended_ = true;
    return std::optional<ReadResult>(std::move(r));
  }

  // Completes the pending write, if any.
  rt::Poll<SinkResult> poll_ready(rt::Context &cx) {
    if (!write_pending_) return SinkResult(ok);
    auto p = write_.poll(cx);
    if (p.ready()) write_pending_ = false;
    return p;
  }
  rt::Poll<SinkResult> poll_flush(rt::Context &cx) { return poll_ready(cx); }

  // Hands the message to the stream without waiting; never fails itself.
  void start_send(wire::ApplicationMessage message) {
    auto r = stream_->try_write_message(std::move(message));
    if (r.is_ok()) return;
    if (r.error().is_full()) {
      write_.set(write_then(*stream_, std::move(r.error()).take_message()));
    } else {
      write_.set(closed_as_error(*stream_));
    }
    write_pending_ = true;
  }

  // Completes the pending write, then closes the stream; never reports an
  // error of the close itself.
  rt::Poll<SinkResult> poll_close(rt::Context &cx) {
    auto w = poll_ready(cx);
    if (w.is_pending()) return rt::pending;
    SinkResult r = w.take();
    if (r.is_err()) return r;
    if (!close_active_) {
      close_.set(stream_->close());
      close_active_ = true;
    }
    auto c = close_.poll(cx);
    if (c.is_pending()) return rt::pending;
    close_active_ = false;
    return SinkResult(ok);
  }

 private:
  static rt::Task<SinkResult> write_then(const S &stream, wire::ApplicationMessage message) {
    auto f = stream.write_message(std::move(message));
    co_return co_await f;
  }
  static rt::Task<SinkResult> closed_as_error(const S &stream) {
    auto f = stream.closed();
    StreamError e = co_await f;
    co_return err(std::move(e));
  }

  const S *stream_;
  // A slot is terminated when it never held a future or its future has
  // delivered its output; the flags tell which slots hold a live future.
  ReusableFuture<ReadResult> read_;
  bool read_active_ = false;
  bool read_ended_ = false;
  ReusableFuture<SinkResult> write_;
  bool write_pending_ = false;
  ReusableFuture<void> close_;
  bool close_active_ = false;
};

}  // namespace wuk::transport
