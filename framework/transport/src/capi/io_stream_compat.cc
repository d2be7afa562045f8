/*
 * Adapts a GIO stream to the runtime's polled reads, writes, flush and shutdown. Reads and writes
 * try a nonblocking call first and, when it would block, attach a source to the stored main
 * context that wakes the task. Flush and close instead run as asynchronous GIO operations on that
 * context and report back through a oneshot channel. While either is pending, reads and writes are
 * held back, and its completion wakes them. One cancellable is shared by all these calls and is
 * cancelled on destruction.
 */
#include "capi/io_stream_compat.hpp"

#include <utility>

namespace wuk::capi {

namespace {

// Gives the try_ methods the same error code for a held-back call as GIO uses for a stream that
// isn't ready.
GErrorPtr would_block(const char *message) {
  return GErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, message));
}

// A pollable source's callback: wakes the waiting task once.
gboolean wake_once(GObject *, gpointer data) {
  static_cast<rt::Waker *>(data)->wake();
  return G_SOURCE_REMOVE;
}

// The source's callback data owns its waker copy; GLib calls this when the source is destroyed,
// whether it fired or not.
void delete_waker(gpointer data) { delete static_cast<rt::Waker *>(data); }

// What a flush or close needs on the main context; the sender goes with the
// GIO operation and is dropped unsent when the context goes away first.
struct OperationStart {
  GMainContext *context;
  GOutputStream *output;
  GCancellable *cancellable;
  bool close;
  rt::OneshotSender<GErrorPtr> done;
  // Drops the references taken in start_operation. Because the operation holds its own, it can
  // still run after the adapter is gone.
  ~OperationStart() {
    g_object_unref(output);
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }
};

// Separate from OperationStart, which is deleted soon after run_operation returns, while GIO
// completes later.
struct OperationDone {
  bool close;
  rt::OneshotSender<GErrorPtr> done;
};

void operation_finished(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<OperationDone> op(static_cast<OperationDone *>(data));
  // Stays null on success, so a null GErrorPtr is sent to mean success. The send result is ignored
  // because the receiver may have been dropped with the adapter.
  GError *e = nullptr;
  auto *out = G_OUTPUT_STREAM(source);
  if (op->close)
    g_output_stream_close_finish(out, result, &e);
  else
    g_output_stream_flush_finish(out, result, &e);
  (void)op->done.send(GErrorPtr(e));
}

gboolean run_operation(gpointer data) {
  auto *start = static_cast<OperationStart *>(data);
  auto *op = new OperationDone{start->close, std::move(start->done)};
  // GIO completes on the thread-default context of the starting thread: make
  // it the adapter's context (a dispatch does not push it by itself).
  g_main_context_push_thread_default(start->context);
  if (start->close)
    g_output_stream_close_async(start->output, 0, start->cancellable, operation_finished, op);
  else
    g_output_stream_flush_async(start->output, 0, start->cancellable, operation_finished, op);
  // GIO picks the completion context when the operation starts, so the push can be undone right
  // away.
  g_main_context_pop_thread_default(start->context);
  return G_SOURCE_REMOVE;
}

void delete_start(gpointer data) { delete static_cast<OperationStart *>(data); }

}  // namespace

Result<std::unique_ptr<IOStreamCompat>, GErrorPtr> IOStreamCompat::create(GIOStream *stream, GMainContext *context) {
  GInputStream *in = g_io_stream_get_input_stream(stream);
  GOutputStream *out = g_io_stream_get_output_stream(stream);
  // The type checks come first because can_poll may only be called on a stream that implements the
  // pollable interface.
  const bool pollable = G_IS_POLLABLE_INPUT_STREAM(in) && G_IS_POLLABLE_OUTPUT_STREAM(out) &&
                        g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(in)) &&
                        g_pollable_output_stream_can_poll(G_POLLABLE_OUTPUT_STREAM(out));
  if (!pollable)
    return err(GErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                                             "the stream's input and output streams are not pollable")));
  // Both branches yield an owned reference, which the constructor adopts without adding another.
  // It is taken after the pollable check, so the error return has nothing to release.
  GMainContext *ctx = context ? g_main_context_ref(context) : g_main_context_ref_thread_default();
  return std::unique_ptr<IOStreamCompat>(new IOStreamCompat(stream, ctx));
}

IOStreamCompat::IOStreamCompat(GIOStream *stream, GMainContext *context)
    : stream_(G_IO_STREAM(g_object_ref(stream))),
      input_(G_POLLABLE_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(stream)))),
      output_(G_POLLABLE_OUTPUT_STREAM(g_object_ref(g_io_stream_get_output_stream(stream)))),
      context_(context),
      cancellable_(g_cancellable_new()) {}

IOStreamCompat::~IOStreamCompat() {
  // Cancelling comes first so that a flush or close still in progress is told to stop; destroying
  // the sources then prevents later wakes.
  g_cancellable_cancel(cancellable_);
  for (GSource *s : {read_source_, write_source_}) {
    if (!s) continue;
    g_source_destroy(s);
    g_source_unref(s);
  }
  pending_flush_.reset();
  pending_close_.reset();
  g_object_unref(cancellable_);
  g_object_unref(output_);
  g_object_unref(input_);
  g_object_unref(stream_);
  g_main_context_unref(context_);
}

void IOStreamCompat::arm_source(GSource *&slot, GSource *source, const rt::Waker &waker) {
  // One source per waiting direction: a new wait replaces the old source.
  if (slot) {
    // Destroying detaches the source from the context and unref drops the slot's own reference.
    // This also holds for a source that has already fired, which stays in the slot until now.
    g_source_destroy(slot);
    g_source_unref(slot);
  }
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(wake_once)),
                        new rt::Waker(waker), delete_waker);
  g_source_attach(source, context_);
  slot = source;
}

rt::Poll<IOStreamCompat::IoCount> IOStreamCompat::poll_read(rt::Context &cx, std::span<std::uint8_t> buf) {
  // No source is armed here: the stored waker is called by wake_held_back when the operation ends.
  // Only the latest reader's waker is kept.
  if (pending_flush_ || pending_close_) {
    read_waker_ = cx.waker();
    return rt::pending;
  }
  GError *e = nullptr;
  gssize n = g_pollable_input_stream_read_nonblocking(input_, buf.data(), buf.size(), cancellable_, &e);
  // Zero is a normal result, not an error: for a non-empty buffer it means end of stream.
  if (n >= 0) return IoCount(static_cast<std::size_t>(n));
  // The smart pointer owns the error from here, so the would-block path frees it; e remains valid
  // for the comparison below.
  GErrorPtr error(e);
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    arm_source(read_source_, g_pollable_input_stream_create_source(input_, cancellable_), cx.waker());
    return rt::pending;
  }
  return IoCount(err(map_glib_to_std(error.release())));
}

rt::Poll<IOStreamCompat::IoCount> IOStreamCompat::poll_write(rt::Context &cx, std::span<const std::uint8_t> data) {
  if (pending_flush_ || pending_close_) {
    write_waker_ = cx.waker();
    return rt::pending;
  }
  GError *e = nullptr;
  gssize n = g_pollable_output_stream_write_nonblocking(output_, data.data(), data.size(), cancellable_, &e);
  if (n >= 0) return IoCount(static_cast<std::size_t>(n));
  GErrorPtr error(e);
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    arm_source(write_source_, g_pollable_output_stream_create_source(output_, cancellable_), cx.waker());
    return rt::pending;
  }
  return IoCount(err(map_glib_to_std(error.release())));
}

// Never arms a source or stores a waker; the caller sees G_IO_ERROR_WOULD_BLOCK itself and must
// arrange its own retry.
Result<std::size_t, GErrorPtr> IOStreamCompat::try_read(std::span<std::uint8_t> buf) {
  if (pending_flush_) return err(would_block("cannot read while flushing"));
  if (pending_close_) return err(would_block("cannot read while closing"));
  GError *e = nullptr;
  gssize n = g_pollable_input_stream_read_nonblocking(input_, buf.data(), buf.size(), cancellable_, &e);
  if (n < 0) return err(GErrorPtr(e));
  return static_cast<std::size_t>(n);
}

Result<std::size_t, GErrorPtr> IOStreamCompat::try_write(std::span<const std::uint8_t> data) {
  if (pending_flush_) return err(would_block("cannot write while flushing"));
  if (pending_close_) return err(would_block("cannot write while closing"));
  GError *e = nullptr;
  gssize n = g_pollable_output_stream_write_nonblocking(output_, data.data(), data.size(), cancellable_, &e);
  if (n < 0) return err(GErrorPtr(e));
  return static_cast<std::size_t>(n);
}

void IOStreamCompat::start_operation(Kind kind, rt::OneshotSender<OperationResult> done) {
  auto *start = new OperationStart{g_main_context_ref(context_), G_OUTPUT_STREAM(g_object_ref(output_)), G_CANCELLABLE(g_object_ref(cancellable_)),
                                   kind == Kind::Close, std::move(done)};
  // Runs at once when this thread owns the context, else when it next
  // dispatches; a context destroyed first drops the sender unsent.
  g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT_IDLE, run_operation, start, delete_start);
}

void IOStreamCompat::wake_held_back() {
  // Both wakers are taken out before either is called, so one stored during a wake is not
  // overwritten.
  rt::Waker r = std::exchange(read_waker_, rt::Waker());
  rt::Waker w = std::exchange(write_waker_, rt::Waker());
  r.wake();
  w.wake();
}

rt::Poll<IOStreamCompat::IoDone> IOStreamCompat::poll_operation(rt::Context &cx, Kind kind) {
  auto &pending = kind == Kind::Flush ? pending_flush_ : pending_close_;
  // The first poll starts the operation and later polls reuse its receiver. Polling right after
  // the start also registers this task's waker.
  if (!pending) {
    auto [tx, rx] = rt::oneshot<OperationResult>();
    pending.emplace(std::move(rx));
    start_operation(kind, std::move(tx));
  }
  auto p = pending->poll(cx);
  if (p.is_pending()) return rt::pending;
  std::optional<OperationResult> outcome = p.take();
  // Must precede the wake: a reader that ran while the receiver was still set would be held back
  // again. It also lets the next flush start afresh.
  pending.reset();
  wake_held_back();
  // An empty outcome means the sender was dropped unsent; a filled one holds either an error or,
  // for success, a null pointer.
  if (!outcome) {
    const char *text = kind == Kind::Flush ? "cannot flush io-stream-compat as the glib context has been destroyed"
                                           : "cannot close io-stream-compat as the glib context has been destroyed";
    return IoDone(err(map_glib_to_std(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text))));
  }
  if (*outcome) return IoDone(err(map_glib_to_std(outcome->release())));
  return IoDone(ok);
}

rt::Poll<IOStreamCompat::IoDone> IOStreamCompat::poll_flush(rt::Context &cx) { return poll_operation(cx, Kind::Flush); }

rt::Poll<IOStreamCompat::IoDone> IOStreamCompat::poll_shutdown(rt::Context &cx) {
  // Closes the output stream only; the input stream is left open.
  return poll_operation(cx, Kind::Close);
}

}  // namespace wuk::capi
