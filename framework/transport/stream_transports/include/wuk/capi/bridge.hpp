// The asynchronous call bridge: how an `_async` function of the C interface
// runs a pending operation as a GTask that completes on the caller's own
// main context.
//
//   auto op = wuk::capi::make_operation(stream,
//       [s] { return s->read_message(); },                  // started on the first poll
//       [](auto result) { return TaskOutcome::...; });       // output to task outcome
//   wuk::capi::spawn_local_task(stream, cancellable, callback, user_data, std::move(op));
//
// The operation is polled on the caller's thread-default main context (never
// inside the `_async` call), each poll inside the shared runtime's context; a
// cancellable that fires stops it and the task reports G_IO_ERROR_CANCELLED.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "wuk/runtime/poll.h"
#include "wuk/runtime/runtime.h"

namespace wuk::capi {

// What a finished operation hands its task.
class TaskOutcome {
 public:
  // An object value (transfer full).
  static TaskOutcome object(gpointer object);
  static TaskOutcome boolean(bool value);
  // A GError carried as the task's value (transfer full): close and closed.
  static TaskOutcome error_value(GError *error);
  // The operation failed (transfer full).
  static TaskOutcome failure(GError *error);
  // A boxed value of the given boxed type (transfer full).
  static TaskOutcome boxed(GType type, gpointer value);

  TaskOutcome(TaskOutcome &&other) noexcept;
  TaskOutcome &operator=(TaskOutcome &&other) noexcept;
  ~TaskOutcome();

  // Completes the task with the outcome.
  void return_to(GTask *task) &&;

  // For in-process callers that poll an operation themselves (WukStreamExt).
  enum class Kind { Object, Boolean, ErrorValue, Failure, Boxed };
  Kind kind() const noexcept { return kind_; }
  // The object of an Object outcome (transfer full), else NULL.
  gpointer take_object() noexcept { return std::exchange(object_, nullptr); }
  bool boolean() const noexcept { return boolean_; }
  // The GError of an ErrorValue or Failure outcome (transfer full), else NULL.
  GError *take_error() noexcept { return std::exchange(error_, nullptr); }

 private:
  TaskOutcome(Kind kind, gpointer object, bool boolean, GError *error) noexcept
      : kind_(kind), object_(object), boolean_(boolean), error_(error) {}
  Kind kind_;
  gpointer object_;
  bool boolean_;
  GError *error_;
  GType boxed_type_ = 0;
  gpointer boxed_ = nullptr;
};

}  // namespace wuk::capi

// A pending operation: polled until it yields its outcome, dropped early on
// cancellation. (The C headers declare it opaque.)
struct _WukPendingOperation {
  virtual ~_WukPendingOperation() = default;
  virtual wuk::rt::Poll<wuk::capi::TaskOutcome> poll(wuk::rt::Context &cx) = 0;
};
typedef struct _WukPendingOperation WukPendingOperation;

namespace wuk::capi {

using PendingOperationPtr = std::unique_ptr<WukPendingOperation>;

// Starts the task: creates the GTask (source object, cancellable, callback)
// and attaches a job that drives the operation on the calling thread's
// thread-default main context at the default priority. Calling it on a
// thread that cannot own that context stops the process ("Spawning local
// futures only allowed on the thread owning the MainContext").
void spawn_local_task(gpointer source_object, GCancellable *cancellable, GAsyncReadyCallback callback,
                      gpointer user_data, PendingOperationPtr operation);

// The GTask behind a `_finish` argument: NULL stops the process with
// "assertion failed: !result.is_null()", anything but a GTask with "valid
// cast from async call".
GTask *task_of(GAsyncResult *result);
// The object value (transfer full), or NULL with the error.
gpointer finish_object(GAsyncResult *result, GError **error);
gboolean finish_boolean(GAsyncResult *result, GError **error);
// The boxed value (transfer full, a copy), or NULL with the error.
gpointer finish_boxed(GAsyncResult *result, GError **error);
// The task's error (cancellation) or a copy of its GError value.
GError *finish_error_value(GAsyncResult *result);

namespace detail {

template <class Start, class Map>
class FutureOperation final : public WukPendingOperation {
  using Inner = std::invoke_result_t<Start &>;
  using Output = rt::future_output_t<Inner>;

 public:
  FutureOperation(gpointer keep, Start start, Map map)
      : keep_(keep ? g_object_ref(keep) : nullptr), start_(std::move(start)), map_(std::move(map)) {}
  ~FutureOperation() override {
    fut_.reset();
    if (start_) {
      auto g = rt::runtime().enter();
      start_.reset();
    }
    if (keep_) g_object_unref(keep_);
  }

  rt::Poll<TaskOutcome> poll(rt::Context &cx) override {
    if (!fut_) {
      auto g = rt::runtime().enter();
      fut_.emplace((*start_)());
      start_.reset();
    }
    if constexpr (std::is_void_v<Output>) {
      if (fut_->poll(cx).is_pending()) return rt::pending;
      fut_.reset();
      return done(map_());
    } else {
      auto p = fut_->poll(cx);
      if (p.is_pending()) return rt::pending;
      Output out = p.take();
      fut_.reset();
      return done(map_(std::move(out)));
    }
  }

 private:
  rt::Poll<TaskOutcome> done(TaskOutcome outcome) {
    if (keep_) {
      g_object_unref(keep_);
      keep_ = nullptr;
    }
    return rt::Poll<TaskOutcome>(std::move(outcome));
  }

  gpointer keep_;
  std::optional<Start> start_;
  Map map_;
  std::optional<rt::RuntimeFuture<Inner>> fut_;
};

}  // namespace detail

// A pending operation over a future made by `start` on its first poll (inside
// the shared runtime's context); `map` turns the future's output into the
// task outcome. `keep` (may be NULL) is referenced until the operation ends.
template <class Start, class Map>
PendingOperationPtr make_operation(gpointer keep, Start start, Map map) {
  return std::make_unique<detail::FutureOperation<Start, Map>>(keep, std::move(start), std::move(map));
}

}  // namespace wuk::capi
