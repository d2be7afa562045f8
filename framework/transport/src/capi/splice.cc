// wuk_splice_async: the transport's splice run as a task on the caller's
// main context, with the end record as its result. Cancelling drops the
// relay and closes both streams before the task reports it.
#include "capi/splice.hpp"

#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>

#include <memory>
#include <mutex>
#include <optional>

#include "wuk/capi/gobject_util.h"
#include "wuk/capi/bridge.hpp"
#include "wuk/capi/network_stream.hpp"
#include "capi/unix_socket_stream.hpp"
#include "wuk/local/stream.h"
#include "wuk/runtime/combinators.h"

namespace wuk::capi {

namespace {

std::string cut_at_nul(const std::string &text) { return text.substr(0, text.find('\0')); }

WukSpliceEnd *splice_end_copy(const WukSpliceEnd *end) { return new WukSpliceEnd(*end); }
void splice_end_free(WukSpliceEnd *end) { delete end; }

}  // namespace

GType splice_end_get_type() {
  static gsize type_once = 0;
  if (g_once_init_enter(&type_once))
    g_once_init_leave(&type_once, zul_gtype_register_boxed("WukSpliceEnd", (GBoxedCopyFunc)splice_end_copy,
                                                           (GBoxedFreeFunc)splice_end_free));
  return static_cast<GType>(type_once);
}

WukSpliceEnd *splice_end_from(const local::SpliceEnd &end) {
  auto *r = new WukSpliceEnd;
  r->message = cut_at_nul(end.error.display());
  if (end.stream_name) {
    r->has_stream_name = true;
    r->stream_name = cut_at_nul(*end.stream_name);
  }
  r->side = end.side == local::SpliceSide::First ? WUK_SPLICE_SIDE_FIRST : WUK_SPLICE_SIDE_SECOND;
  return r;
}

namespace {

// One side of a splice as the core sees it: a local socket stream itself, or
// a network stream through a borrowing reference.
struct Extracted {
  std::unique_ptr<local::DynStreamRef> network;
  const transport::NetworkStream *stream = nullptr;
};

// Classifies a WukStream by its type; nothing for other implementations.
std::optional<Extracted> extract_stream(WukStream *stream) {
  GType type = G_OBJECT_TYPE(stream);
  Extracted e;
  if (g_type_is_a(type, WUK_TYPE_NETWORK_STREAM)) {
    e.network = std::make_unique<local::DynStreamRef>(network_stream_inner(WUK_NETWORK_STREAM(stream)));
    e.stream = e.network.get();
    return e;
  }
  if (g_type_is_a(type, WUK_TYPE_UNIX_SOCKET_STREAM)) {
    e.stream = &unix_socket_stream_inner(WUK_UNIX_SOCKET_STREAM(stream));
    return e;
  }
  return std::nullopt;
}

// The streams are referenced by the operation for as long as these run.
rt::Task<local::SpliceEnd> splice_streams(WukStream *first, WukStream *second) {
  Extracted a = *extract_stream(first);
  Extracted b = *extract_stream(second);
  auto splicing = local::splice(*a.stream, *b.stream);
  co_return co_await std::move(splicing);
}

rt::Task<void> close_both(WukStream *first, WukStream *second) {
  Extracted a = *extract_stream(first);
  Extracted b = *extract_stream(second);
  auto c1 = a.stream->close();
  auto c2 = b.stream->close();
  auto both = rt::join(std::move(c1), std::move(c2));
  co_await std::move(both);
}

// Wakes the waiting task from the "cancelled" handler (any thread).
struct SpliceWakerSlot {
  std::mutex mutex;
  rt::Waker waker;
};

class SpliceOperation final : public WukPendingOperation {
 public:
  SpliceOperation(WukStream *first, WukStream *second, GCancellable *cancellable)
      : first_(WUK_STREAM(g_object_ref_sink(first))),
        second_(WUK_STREAM(g_object_ref_sink(second))),
        cancellable_(cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr) {}

  ~SpliceOperation() override {
    if (handler_) g_cancellable_disconnect(cancellable_, handler_);
    splice_.reset();
    closing_.reset();
    if (cancellable_) g_object_unref(cancellable_);
  }

  rt::Poll<TaskOutcome> poll(rt::Context &cx) override {
    if (cancellable_) {
      watch_cancellable(cx);
      if (!closing_ && g_cancellable_is_cancelled(cancellable_)) {
        // Stop both directions at once, then close both streams ourselves:
        // the core leaves them open when it is dropped.
        splice_.reset();
        closing_.emplace(close_both(first_.get(), second_.get()));
      }
    }
    if (closing_) {
      if (closing_->poll(cx).is_pending()) return rt::pending;
      closing_.reset();
      return TaskOutcome::failure(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the splice was cancelled"));
    }
    if (!splice_) splice_.emplace(splice_streams(first_.get(), second_.get()));
    auto p = splice_->poll(cx);
    if (p.is_pending()) return rt::pending;
    local::SpliceEnd end = p.take();
    splice_.reset();
    return TaskOutcome::boxed(splice_end_get_type(), splice_end_from(end));
  }

 private:
  void watch_cancellable(rt::Context &cx) {
    if (!slot_) slot_ = std::make_shared<SpliceWakerSlot>();
    {
      std::lock_guard lock(slot_->mutex);
      rt::update_waker(slot_->waker, cx.waker());
    }
    if (handler_) return;
    handler_ = g_cancellable_connect(
        cancellable_, G_CALLBACK(+[](GCancellable *, gpointer data) {
          auto &slot = *static_cast<std::shared_ptr<SpliceWakerSlot> *>(data);
          rt::Waker w;
          {
            std::lock_guard lock(slot->mutex);
            w = slot->waker;
          }
          w.wake();
        }),
        new std::shared_ptr<SpliceWakerSlot>(slot_), [](gpointer data) { delete static_cast<std::shared_ptr<SpliceWakerSlot> *>(data); });
  }

  GObjectPtr<WukStream> first_;
  GObjectPtr<WukStream> second_;
  GCancellable *cancellable_;
  gulong handler_ = 0;
  std::shared_ptr<SpliceWakerSlot> slot_;
  std::optional<rt::RuntimeFuture<rt::Task<local::SpliceEnd>>> splice_;
  std::optional<rt::RuntimeFuture<rt::Task<void>>> closing_;
};

void refuse(WukStream *first, GAsyncReadyCallback callback, gpointer user_data, const char *message) {
  // Reported through the main context like every result, never inline; the
  // caller's cancellable plays no part in a refusal.
  spawn_local_task(
      first, nullptr, callback, user_data,
      make_operation(
          nullptr, [] { return rt::ReadyFuture<bool>(true); },
          [message](bool) {
            return TaskOutcome::failure(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, message));
          }));
}

}  // namespace

}  // namespace wuk::capi

extern "C" {

void wuk_splice_async(WukStream *first, WukStream *second, GCancellable *cancellable, GAsyncReadyCallback callback,
                      gpointer user_data) {
  WUK_REQUIRE(first);
  WUK_REQUIRE(second);
  using namespace wuk::capi;
  if (!extract_stream(first)) return refuse(first, callback, user_data, "the first stream is not a ZUL-transport stream");
  if (!extract_stream(second))
    return refuse(first, callback, user_data, "the second stream is not a ZUL-transport stream");
  // The operation watches the cancellable itself, so that a cancelled splice
  // still closes both streams and reports its own text.
  spawn_local_task(first, nullptr, callback, user_data,
                   std::make_unique<SpliceOperation>(first, second, cancellable));
}

WukSpliceEnd *wuk_splice_finish(GAsyncResult *result, GError **error) {
  WUK_REQUIRE(result);
  return static_cast<WukSpliceEnd *>(wuk::capi::finish_boxed(result, error));
}

WukSpliceEnd *wuk_splice_end_copy(const WukSpliceEnd *end) {
  WUK_REQUIRE(end);
  return new WukSpliceEnd(*end);
}

void wuk_splice_end_free(WukSpliceEnd *end) {
  WUK_REQUIRE(end);
  delete end;
}

const char *wuk_splice_end_message(const WukSpliceEnd *end) {
  WUK_REQUIRE(end);
  return end->message.c_str();
}

const char *wuk_splice_end_stream_name(const WukSpliceEnd *end) {
  WUK_REQUIRE(end);
  return end->has_stream_name ? end->stream_name.c_str() : nullptr;
}

WukSpliceSide wuk_splice_end_side(const WukSpliceEnd *end) {
  WUK_REQUIRE(end);
  return end->side;
}

}  // extern "C"
