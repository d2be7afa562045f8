// A spawned task that uses a test's locals (references, pointers into its
// stack frame), kept from outliving them.
//
// Dropping a join handle only asks a worker to drop the task at its next
// turn: until then the task may still run, or be resumed by a waker, and the
// destructors of its frame still touch what it borrowed. A test that returns
// early (a failed ASSERT) or simply ends while such a task is alive lets it
// write into a stack frame that is gone. The guard aborts the task when it
// goes and waits until the task's frame has been destroyed; declare it after
// everything the task borrows, so that it goes first:
//
//   FakeStream a, b;
//   zul::testing::BorrowingTask relay(wuk::rt::runtime(), wuk::rt::runtime().spawn(splice(a, b)));
//   ...
//   auto end = relay.join();  // or nothing: the guard's end aborts and waits
//
// From the test's thread only (it blocks); not for a task on the blocking
// pool, whose work cannot be aborted.
#pragma once

#include <gtest/gtest.h>

#include <wuk/runtime/runtime.h>

#include <utility>

namespace zul::testing {

template <class T = void>
class BorrowingTask {
 public:
  BorrowingTask(wuk::rt::Runtime &rt, wuk::rt::JoinHandle<T> h) : rt_(rt), h_(std::move(h)) {}
  BorrowingTask(const BorrowingTask &) = delete;
  BorrowingTask &operator=(const BorrowingTask &) = delete;
  ~BorrowingTask() {
    if (joined_) return;
    h_.abort();
    try {
      (void)rt_.block_on(std::move(h_));
    } catch (const wuk::rt::JoinError &e) {
      if (e.is_panic()) ADD_FAILURE() << "borrowing task panicked: " << e.what();
    }
  }

  // Waits for the task to end by itself and yields its output (a panic or
  // an abort is thrown as JoinError); the guard has nothing left to do.
  T join() {
    joined_ = true;
    return rt_.block_on(std::move(h_));
  }
  bool is_finished() const noexcept { return joined_ || h_.is_finished(); }

 private:
  wuk::rt::Runtime &rt_;
  wuk::rt::JoinHandle<T> h_;
  bool joined_ = false;
};

}  // namespace zul::testing
