// Handing work and results between the runtime and a GLib main context.
//
// GObjects are touched only on the main context that owns them: runtime
// tasks send their results back with `spawn_and_deliver`, and futures that a
// main context drives (the C interface's asynchronous calls) run with
// `spawn_local`, each poll inside the shared runtime's context.
#pragma once

#include <wuk/runtime/export.h>

#include <glib.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "wuk/runtime/log.h"
#include "wuk/runtime/runtime.h"

namespace wuk::rt {

// Runs fn later on ctx (never inline, also when called on ctx's own thread).
WUK_RT_API void invoke_on(GMainContext *ctx, std::function<void()> fn);
// The same at another GLib priority (a host's callbacks wait for its own
// work at higher priorities). Used only inside the library.
void invoke_on_at(GMainContext *ctx, int priority, std::function<void()> fn);

// The outcome of a task delivered to a main context: its value, or the
// exception (panic) that ended it.
template <class T>
struct Outcome {
  std::optional<value_or_unit_t<T>> value;
  std::exception_ptr panic;
  bool ok() const noexcept { return value.has_value(); }
};

// Spawns the future on the shared runtime and calls done(Outcome) on ctx
// once it has ended.
template <Future F, class Done>
void spawn_and_deliver(GMainContext *ctx, F fut, Done done) {
  using T = future_output_t<F>;
  g_main_context_ref(ctx);
  auto task = [](F f, GMainContext *c, Done d) -> Task<void> {
    auto out = std::make_shared<Outcome<T>>();
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(f);
        out->value.emplace();
      } else {
        out->value.emplace(co_await std::move(f));
      }
    } catch (...) {
      out->panic = std::current_exception();
    }
    invoke_on(c, [out, d = std::move(d)]() mutable { d(std::move(*out)); });
    g_main_context_unref(c);
  }(std::move(fut), ctx, std::move(done));
  runtime().spawn(std::move(task)).detach();
}

namespace detail {
template <class F>
class LocalTask final : public WakeTarget, public std::enable_shared_from_this<LocalTask<F>> {
 public:
  LocalTask(GMainContext *ctx, F f) : ctx_(g_main_context_ref(ctx)), fut_(std::move(f)) {}
  ~LocalTask() override {
    if (fut_) {
      auto g = runtime().enter();
      fut_.reset();
    }
    g_main_context_unref(ctx_);
  }
  void wake() noexcept override {
    if (scheduled_.exchange(true)) return;
    auto self = this->shared_from_this();
    invoke_on(ctx_, [self] { self->run(); });
  }

 private:
  void run() {
    scheduled_.store(false);
    if (!fut_) return;
    auto g = runtime().enter();
    Waker w(std::static_pointer_cast<WakeTarget>(this->shared_from_this()));
    Context cx(w);
    try {
      PollEnd end;
      if (fut_->poll(cx).ready()) fut_.reset();
    } catch (...) {
      ZUL_LOG_WARN(zul::log::SpanTarget{log::kTransportTarget}, "Panic: {}", panic_message(std::current_exception()));
      fut_.reset();
    }
  }
  GMainContext *ctx_;
  std::optional<F> fut_;
  std::atomic<bool> scheduled_{false};
};
}  // namespace detail

// Drives the future on ctx: every poll runs on ctx's thread, inside the
// shared runtime's context. The future's output is dropped; deliver results
// from inside it.
template <Future F>
void spawn_local(GMainContext *ctx, F fut) {
  auto t = std::make_shared<detail::LocalTask<F>>(ctx, std::move(fut));
  t->wake();
}

}  // namespace wuk::rt
