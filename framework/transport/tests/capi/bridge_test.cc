// The asynchronous call bridge: never calls back inside the call, completes
// on the caller's context, honours cancellation, refuses the wrong thread.
#include "wuk/capi/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "main_loop.h"
#include "wuk/runtime/sync.h"

namespace wuk::capi {
namespace {

using test::MainLoopFixture;

// Tests start an operation with spawn_local_task, turn the context, and read the stored result
// through a finish function. keep_result carries the callback's arguments into an Outcome, while
// signalled builds an operation that a oneshot sender completes and whose starts are counted. The
// start and the callback both wait for the context to be iterated, so a test can look at the state
// between the spawn and the first iteration. The death tests use a fixture that pushes no context
// and match the text printed as the process dies.
struct Outcome {
  bool called = false;
  GThread *thread = nullptr;
  GObject *source = nullptr;
  GAsyncResult *result = nullptr;
};

// Takes a reference on the result so that the test can finish it after the callback has returned;
// the test must release it. The source is kept as a bare pointer, good only for comparing while
// the test holds its own reference.
void keep_result(GObject *source, GAsyncResult *result, gpointer data) {
  auto *o = static_cast<Outcome *>(data);
  o->called = true;
  o->thread = g_thread_self();
  o->source = source;
  o->result = G_ASYNC_RESULT(g_object_ref(result));
}

// An operation that finishes with TRUE when the sender sends, counting how
// often it was started.
PendingOperationPtr signalled(rt::OneshotReceiver<int> rx, std::atomic<int> *started) {
  // The shared pointer lets the closure below be copied whatever the receiver itself allows.
  auto shared = std::make_shared<rt::OneshotReceiver<int>>(std::move(rx));
  // The last closure gives TRUE for a received value, even 0, and FALSE for an empty optional.
  return make_operation(
      nullptr,
      [shared, started]() {
        // Counted when the operation is started, not when it is built, which is how the tests tell
        // a spawned operation from a started one.
        ++*started;
        // Moves the receiver out of the shared slot, so an operation built here can be started
        // only once.
        return std::move(*shared);
      },
      [](std::optional<int> v) { return TaskOutcome::boolean(v.has_value()); });
}

// The second base pushes its context when the fixture is constructed and pops it when it is
// destroyed, so each test body runs wholly inside it.
class BridgeTest : public ::testing::Test, public MainLoopFixture {};

TEST_F(BridgeTest, NeverCallsBackInsideTheCallAndCompletesOnTheContext) {
  std::atomic<int> started{0};
  auto [tx, rx] = rt::oneshot<int>();
  (void)tx.send(1);  // the value is already there
  GObject *source = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  Outcome out;
  spawn_local_task(source, nullptr, keep_result, &out, signalled(std::move(rx), &started));
  // Even with the value waiting, neither the callback nor the start of the operation may happen
  // before the context is turned.
  EXPECT_FALSE(out.called);
  EXPECT_EQ(started.load(), 0);
  ASSERT_TRUE(run_until([&] { return out.called; }));
  EXPECT_EQ(out.thread, g_thread_self());
  EXPECT_EQ(out.source, source);
  GError *error = nullptr;
  EXPECT_TRUE(finish_boolean(out.result, &error));
  EXPECT_EQ(error, nullptr);
  g_object_unref(out.result);
  g_object_unref(source);
}

TEST_F(BridgeTest, AlreadyCancelledNeverStartsTheOperation) {
  std::atomic<int> started{0};
  // tx stays alive and sends nothing, so cancellation is the one thing that can complete this
  // task.
  auto [tx, rx] = rt::oneshot<int>();
  GCancellable *cancellable = g_cancellable_new();
  g_cancellable_cancel(cancellable);
  Outcome out;
  spawn_local_task(nullptr, cancellable, keep_result, &out, signalled(std::move(rx), &started));
  ASSERT_TRUE(run_until([&] { return out.called; }));
  // The callback still arrives, through the context, but the closure that would start the
  // operation was not run.
  EXPECT_EQ(started.load(), 0);
  GError *error = nullptr;
  EXPECT_FALSE(finish_boolean(out.result, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_error_free(error);
  g_object_unref(out.result);
  g_object_unref(cancellable);
}

TEST_F(BridgeTest, CancelWhileWaiting) {
  std::atomic<int> started{0};
  auto [tx, rx] = rt::oneshot<int>();
  GCancellable *cancellable = g_cancellable_new();
  Outcome out;
  spawn_local_task(nullptr, cancellable, keep_result, &out, signalled(std::move(rx), &started));
  // Waits for the start first; cancelling earlier would only repeat the case of the test above.
  ASSERT_TRUE(run_until([&] { return started.load() == 1; }));
  // FALSE is the wanted answer: for 50 ms nothing completes the task, so the later completion must
  // come from the cancel.
  EXPECT_FALSE(run_until([&] { return out.called; }, std::chrono::milliseconds(50)));
  // Cancelled from another thread: the handler only wakes the job.
  std::thread([&] { g_cancellable_cancel(cancellable); }).join();
  // The other thread has ended by now, so the completion itself has to come from turning this
  // thread's context.
  ASSERT_TRUE(run_until([&] { return out.called; }));
  GError *error = nullptr;
  EXPECT_FALSE(finish_boolean(out.result, &error));
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_clear_error(&error);
  // The operation was dropped: the sender finds no receiver.
  EXPECT_TRUE(tx.is_closed());
  g_object_unref(out.result);
  g_object_unref(cancellable);
}

TEST_F(BridgeTest, ValuesOfEachKind) {
  Outcome object_out, error_out, failure_out;
  GObject *object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  // Wraps a closure in an operation whose future is ready at once; the 0 it yields is ignored and
  // the closure alone decides the outcome.
  auto ready_with = [](std::function<TaskOutcome()> make) {
    return make_operation(
        nullptr, [] { return rt::ReadyFuture<int>(0); }, [make](int) { return make(); });
  };
  // The outcome gets a reference of its own, which finish_object passes on to the test; the test's
  // first reference is released at the end.
  spawn_local_task(nullptr, nullptr, keep_result, &object_out,
                   ready_with([object] { return TaskOutcome::object(g_object_ref(object)); }));
  // Here the error is the value of a successful task and is read with finish_error_value.
  spawn_local_task(nullptr, nullptr, keep_result, &error_out, ready_with([] {
                     return TaskOutcome::error_value(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "ended"));
                   }));
  // Here the task itself fails, so the object finish returns NULL and would report the error
  // through its GError argument.
  spawn_local_task(nullptr, nullptr, keep_result, &failure_out, ready_with([] {
                     return TaskOutcome::failure(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_BUSY, "busy"));
                   }));
  ASSERT_TRUE(run_until([&] { return object_out.called && error_out.called && failure_out.called; }));
  GError *error = nullptr;
  gpointer got = finish_object(object_out.result, &error);
  EXPECT_EQ(got, object);
  EXPECT_EQ(error, nullptr);
  g_object_unref(got);
  GError *value = finish_error_value(error_out.result);
  EXPECT_TRUE(g_error_matches(value, G_IO_ERROR, G_IO_ERROR_CLOSED));
  g_error_free(value);
  // A failure reported by the object finish; NULL error argument is allowed.
  EXPECT_EQ(finish_object(failure_out.result, nullptr), nullptr);
  for (auto *o : {&object_out, &error_out, &failure_out}) g_object_unref(o->result);
  g_object_unref(object);
}

TEST_F(BridgeTest, WorkerThreadWithItsOwnContextCompletesThere) {
  std::atomic<bool> done{false};
  GThread *worker_thread = nullptr;
  GThread *callback_thread = nullptr;
  std::thread worker([&] {
    GMainContext *ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    worker_thread = g_thread_self();
    auto [tx, rx] = rt::oneshot<int>();
    (void)tx.send(1);
    std::atomic<int> started{0};
    // Lives on the worker's stack, which is sound because the worker does not leave this scope
    // until the callback has set done.
    struct Data {
      std::atomic<bool> *done;
      GThread **thread;
    } data{&done, &callback_thread};
    spawn_local_task(
        nullptr, nullptr,
        [](GObject *, GAsyncResult *, gpointer d) {
          auto *data = static_cast<Data *>(d);
          *data->thread = g_thread_self();
          // Set last: once it is true the worker's loop ends and the data may go out of scope.
          data->done->store(true);
        },
        &data, signalled(std::move(rx), &started));
    while (!done.load()) g_main_context_iteration(ctx, TRUE);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  });
  // The join also makes the two plain thread pointers, written in the worker, readable here
  // without a lock.
  worker.join();
  EXPECT_EQ(callback_thread, worker_thread);
}

using BridgeDeathTest = test::ThreadsafeDeathTest;

// The other thread has pushed no context, so its spawn falls back to the global default one, which
// the first thread holds. The callback is null because the process must stop before any could run.
TEST_F(BridgeDeathTest, WrongThreadStopsTheProcess) {
  EXPECT_DEATH(
      {
        // The global default context is owned by this thread while it runs.
        GMainContext *global = g_main_context_default();
        g_main_context_acquire(global);
        std::thread other([] {
          auto [tx, rx] = rt::oneshot<int>();
          std::atomic<int> started{0};
          spawn_local_task(nullptr, nullptr, nullptr, nullptr, signalled(std::move(rx), &started));
        });
        other.join();
      },
      "Spawning local futures only allowed on the thread owning the MainContext");
}

// Two wrong results, each with its own message: a null pointer, and a live object that is not an
// async result. The patterns are regular expressions, hence the escaped parentheses.
TEST_F(BridgeDeathTest, FinishChecksItsResult) {
  EXPECT_DEATH(finish_boolean(nullptr, nullptr), "assertion failed: !result.is_null\\(\\)");
  EXPECT_DEATH(
      {
        GObject *not_a_task = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
        finish_boolean(reinterpret_cast<GAsyncResult *>(not_a_task), nullptr);
      },
      "valid cast from async call");
}

}  // namespace
}  // namespace wuk::capi
