// Reads and writes a GIOStream from the transport's asynchronous code as if
// it were one of the runtime's byte streams.
//
// Reads and writes go straight to the stream's pollable input and output
// streams without blocking; when one would block, a one-shot pollable source
// on the stream's main context wakes the waiting task. Flush and close are
// GIO asynchronous operations started on that main context; reads and writes
// wait while one of them is pending. Failures come back as I/O errors.
//
// The adapter is polled by one task at a time, from any thread. Dropping it
// cancels its sources and the GIO operations it started.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "wuk/capi/errors.hpp"
#include "wuk/net/io_error.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/sync.h"

namespace wuk::capi {

class IOStreamCompat {
 public:
  using IoCount = Result<std::size_t, net::IoError>;
  using IoDone = Result<Ok, net::IoError>;

  // Adapts `stream`, whose input and output streams must both be pollable
  // (G_IO_ERROR_NOT_SUPPORTED otherwise). Sources are attached to and
  // operations started on `context`, or on the calling thread's
  // thread-default context when it is NULL. Takes references of its own.
  static Result<std::unique_ptr<IOStreamCompat>, GErrorPtr> create(GIOStream *stream, GMainContext *context = nullptr);

  IOStreamCompat(const IOStreamCompat &) = delete;
  IOStreamCompat &operator=(const IOStreamCompat &) = delete;
  ~IOStreamCompat();

  // Some bytes into buf (0 at the end of the stream), an error, or pending.
  rt::Poll<IoCount> poll_read(rt::Context &cx, std::span<std::uint8_t> buf);
  rt::Poll<IoCount> poll_write(rt::Context &cx, std::span<const std::uint8_t> data);
  rt::Poll<IoDone> poll_flush(rt::Context &cx);
  // Closes the output stream.
  rt::Poll<IoDone> poll_shutdown(rt::Context &cx);

  // One immediate non-blocking attempt; G_IO_ERROR_WOULD_BLOCK also while a
  // flush or a close is pending.
  Result<std::size_t, GErrorPtr> try_read(std::span<std::uint8_t> buf);
  Result<std::size_t, GErrorPtr> try_write(std::span<const std::uint8_t> data);

  GIOStream *io_stream() const { return stream_; }
  GMainContext *context() const { return context_; }

 private:
  // The GIO result of a flush or a close: no error is success.
  using OperationResult = GErrorPtr;
  enum class Kind { Flush, Close };

  IOStreamCompat(GIOStream *stream, GMainContext *context);
  rt::Poll<IoDone> poll_operation(rt::Context &cx, Kind kind);
  void start_operation(Kind kind, rt::OneshotSender<OperationResult> done);
  void arm_source(GSource *&slot, GSource *source, const rt::Waker &waker);
  void wake_held_back();

  GIOStream *stream_;
  GPollableInputStream *input_;
  GPollableOutputStream *output_;
  GMainContext *context_;
  GCancellable *cancellable_;
  std::optional<rt::OneshotReceiver<OperationResult>> pending_flush_;
  std::optional<rt::OneshotReceiver<OperationResult>> pending_close_;
  rt::Waker read_waker_;
  rt::Waker write_waker_;
  GSource *read_source_ = nullptr;
  GSource *write_source_ = nullptr;
};

}  // namespace wuk::capi
