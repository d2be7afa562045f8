// The asynchronous call bridge: one GTask per `_async` call, driven by a job
// on the caller's thread-default main context.
#include "wuk/capi/bridge.hpp"

#include <mutex>
#include <new>
#include <string>

#include <zul/core/fatal.hpp>

#include "wuk/capi/errors.hpp"
#include "wuk/runtime/main_context.h"

namespace wuk::capi {

// Takes over the caller's reference; the destructor drops it if the outcome is never returned to a
// task.
TaskOutcome TaskOutcome::object(gpointer object) { return TaskOutcome(Kind::Object, object, false, nullptr); }
TaskOutcome TaskOutcome::boolean(bool value) { return TaskOutcome(Kind::Boolean, nullptr, value, nullptr); }
TaskOutcome TaskOutcome::error_value(GError *error) { return TaskOutcome(Kind::ErrorValue, nullptr, false, error); }
TaskOutcome TaskOutcome::failure(GError *error) { return TaskOutcome(Kind::Failure, nullptr, false, error); }
// Takes over value, which is later freed with g_boxed_free under the given type.
TaskOutcome TaskOutcome::boxed(GType type, gpointer value) {
  TaskOutcome o(Kind::Boxed, nullptr, false, nullptr);
  o.boxed_type_ = type;
  o.boxed_ = value;
  return o;
}

TaskOutcome::TaskOutcome(TaskOutcome &&other) noexcept
    : kind_(other.kind_),
      object_(other.object_),
      boolean_(other.boolean_),
      error_(other.error_),
      boxed_type_(other.boxed_type_),
      boxed_(other.boxed_) {
  // Clearing the source leaves one owner for each pointer, so its destructor frees nothing.
  other.object_ = nullptr;
  other.error_ = nullptr;
  other.boxed_ = nullptr;
}

TaskOutcome &TaskOutcome::operator=(TaskOutcome &&other) noexcept {
  if (this != &other) {
    // Frees what this outcome holds, then rebuilds it in place through the move constructor.
    this->~TaskOutcome();
    new (this) TaskOutcome(std::move(other));
  }
  return *this;
}

TaskOutcome::~TaskOutcome() {
  if (object_) g_object_unref(object_);
  if (error_) g_error_free(error_);
  if (boxed_) g_boxed_free(boxed_type_, boxed_);
}

// Hands the payload to the task and clears the member, so the destructor does not release it a
// second time.
void TaskOutcome::return_to(GTask *task) && {
  switch (kind_) {
    case Kind::Object: {
      GValue value = G_VALUE_INIT;
      // Uses the object's actual class as the value type, so object_ must not be null here.
      g_value_init(&value, G_OBJECT_TYPE(object_));
      g_value_take_object(&value, object_);
      object_ = nullptr;
      g_task_return_value(task, &value);
      g_value_unset(&value);
      break;
    }
    case Kind::Boolean: g_task_return_boolean(task, boolean_); break;
    // The error travels as a successful result of type G_TYPE_ERROR, whereas Failure makes the
    // task itself fail. finish_error_value reads both.
    case Kind::ErrorValue: {
      GValue value = G_VALUE_INIT;
      g_value_init(&value, G_TYPE_ERROR);
      g_value_take_boxed(&value, error_);
      error_ = nullptr;
      g_task_return_value(task, &value);
      g_value_unset(&value);
      break;
    }
    case Kind::Failure:
      g_task_return_error(task, error_);
      error_ = nullptr;
      break;
    case Kind::Boxed: {
      GValue value = G_VALUE_INIT;
      g_value_init(&value, boxed_type_);
      g_value_take_boxed(&value, boxed_);
      boxed_ = nullptr;
      g_task_return_value(task, &value);
      g_value_unset(&value);
      break;
    }
  }
}

namespace {

// The caller's callback and data; the task's own callback forwards to it.
struct CallbackBox {
  GAsyncReadyCallback callback;
  gpointer user_data;
};

void forward_ready(GObject *source, GAsyncResult *result, gpointer data) {
  auto *box = static_cast<CallbackBox *>(data);
  // A null callback is allowed; the box is freed either way.
  if (box->callback) box->callback(source, result, box->user_data);
  delete box;
}

// The waker a "cancelled" handler wakes: the handler may run on any thread.
struct WakerSlot {
  std::mutex mutex;
  rt::Waker waker;
  void wake() {
    rt::Waker w;
    {
      std::lock_guard lock(mutex);
      // Copied under the lock but woken outside it, so waking cannot block a poll that is updating
      // the slot.
      w = waker;
    }
    w.wake();
  }
};

// The job the main context polls: the operation and its task, and while it
// waits on a cancellable, the "cancelled" handler that wakes it.
class Job {
 public:
  Job(GTask *task, PendingOperationPtr operation) : task_(task), operation_(std::move(operation)) {}
  // Moving is possible with a handler connected because the handler's data is its own shared
  // pointer to the slot, not the address of the job.
  Job(Job &&other) noexcept
      : task_(std::exchange(other.task_, nullptr)),
        operation_(std::move(other.operation_)),
        cancellable_(std::exchange(other.cancellable_, nullptr)),
        handler_(std::exchange(other.handler_, 0)),
        started_(other.started_),
        slot_(std::move(other.slot_)) {}
  Job &operator=(Job &&) = delete;
  // The handler goes first, while the cancellable it is connected to is still referenced.
  ~Job() {
    disconnect();
    operation_.reset();
    if (cancellable_) g_object_unref(cancellable_);
    if (task_) g_object_unref(task_);
  }

  rt::Poll<void> poll(rt::Context &cx) {
    // The task is released on completion, so a further poll, or one on a moved-from job, is simply
    // ready.
    if (!task_) return rt::ready();
    if (!started_) {
      started_ = true;
      if (GCancellable *c = g_task_get_cancellable(task_)) cancellable_ = G_CANCELLABLE(g_object_ref(c));
    }
    // Checked before the operation is polled, so a cancellation wins over a result that would have
    // become ready in this same poll.
    if (cancellable_ && g_cancellable_is_cancelled(cancellable_)) {
      disconnect();
      // Drops the operation before the task reports the cancellation, so its resources are
      // released by the time the callback runs.
      operation_.reset();
      g_task_return_error_if_cancelled(task_);
      release_task();
      return rt::ready();
    }
    std::optional<TaskOutcome> outcome = poll_operation(cx);
    if (!outcome) {
      if (cancellable_) {
        if (!slot_) slot_ = std::make_shared<WakerSlot>();
        {
          std::lock_guard lock(slot_->mutex);
          // The waker must be in place before the handler is connected: g_cancellable_connect
          // calls the handler at once if the cancellable was cancelled since the check above. That
          // wake leads to another poll, which then takes the cancelled branch.
          rt::update_waker(slot_->waker, cx.waker());
        }
        if (!handler_) {
          handler_ = g_cancellable_connect(
              cancellable_, G_CALLBACK(+[](GCancellable *, gpointer data) {
                (*static_cast<std::shared_ptr<WakerSlot> *>(data))->wake();
              }),
              new std::shared_ptr<WakerSlot>(slot_),
              [](gpointer data) { delete static_cast<std::shared_ptr<WakerSlot> *>(data); });
        }
      }
      return rt::pending;
    }
    disconnect();
    std::move(*outcome).return_to(task_);
    release_task();
    operation_.reset();
    return rt::ready();
  }

 private:
  // An exception becomes a G_IO_ERROR_FAILED failure, so the C caller still gets its callback and
  // no exception crosses into GLib's main loop.
  std::optional<TaskOutcome> poll_operation(rt::Context &cx) {
    try {
      auto p = operation_->poll(cx);
      if (p.is_pending()) return std::nullopt;
      return p.take();
    } catch (...) {
      const std::string text = "task panicked: " + panic_message(std::current_exception());
      return TaskOutcome::failure(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str()));
    }
  }

  // Clearing the id makes repeated calls harmless, as when poll finishes and the destructor runs
  // afterwards.
  void disconnect() {
    if (handler_ && cancellable_) g_cancellable_disconnect(cancellable_, handler_);
    handler_ = 0;
  }

  void release_task() {
    g_object_unref(task_);
    task_ = nullptr;
  }

  GTask *task_;
  PendingOperationPtr operation_;
  GCancellable *cancellable_ = nullptr;
  gulong handler_ = 0;
  bool started_ = false;
  std::shared_ptr<WakerSlot> slot_;
};

}  // namespace

// Takes over the operation. The calling thread must be able to acquire its thread-default context;
// if another thread owns that context, the process stops.
void spawn_local_task(gpointer source_object, GCancellable *cancellable, GAsyncReadyCallback callback,
                      gpointer user_data, PendingOperationPtr operation) {
  auto *box = new CallbackBox{callback, user_data};
  GTask *task = g_task_new(source_object, cancellable, forward_ready, box);
  GMainContext *context = g_main_context_ref_thread_default();
  if (!g_main_context_acquire(context)) {
    zul::fatal("Spawning local futures only allowed on the thread owning the MainContext");
  }
  // The job takes over the reference from g_task_new and drops it on completion or destruction.
  rt::spawn_local(context, Job(task, std::move(operation)));
  g_main_context_release(context);
  g_main_context_unref(context);
}

GTask *task_of(GAsyncResult *result) {
  if (!result) zul::fatal("assertion failed: !result.is_null()");
  if (!G_IS_TASK(result)) zul::fatal("valid cast from async call");
  return G_TASK(result);
}

// Returns a new reference that the caller must release, or null with the error passed on.
gpointer finish_object(GAsyncResult *result, GError **error) {
  GTask *task = task_of(result);
  GValue value = G_VALUE_INIT;
  GError *failure = nullptr;
  if (!g_task_propagate_value(task, &value, &failure)) {
    propagate_error(error, failure);
    return nullptr;
  }
  gpointer object = g_value_dup_object(&value);
  g_value_unset(&value);
  return object;
}

gboolean finish_boolean(GAsyncResult *result, GError **error) {
  GTask *task = task_of(result);
  GError *failure = nullptr;
  gboolean value = g_task_propagate_boolean(task, &failure);
  // Tests the error rather than the value, since FALSE is also a valid result.
  if (failure) {
    propagate_error(error, failure);
    return FALSE;
  }
  return value;
}

gpointer finish_boxed(GAsyncResult *result, GError **error) {
  GTask *task = task_of(result);
  GValue value = G_VALUE_INIT;
  GError *failure = nullptr;
  if (!g_task_propagate_value(task, &value, &failure)) {
    propagate_error(error, failure);
    return nullptr;
  }
  gpointer copy = g_value_dup_boxed(&value);
  g_value_unset(&value);
  return copy;
}

// Returns an error the caller owns in both cases: the task's own failure, such as a cancellation,
// or a copy of the error delivered as its result.
GError *finish_error_value(GAsyncResult *result) {
  GTask *task = task_of(result);
  GValue value = G_VALUE_INIT;
  GError *failure = nullptr;
  if (!g_task_propagate_value(task, &value, &failure)) return failure;
  GError *copy = g_error_copy(static_cast<const GError *>(g_value_get_boxed(&value)));
  g_value_unset(&value);
  return copy;
}

}  // namespace wuk::capi
