// Locks, once, saturating reference counts and per-thread slots.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quzlc/thread.h>

namespace {

// A count at the maximum is pinned: an increment doesn't wrap it to 0 and a decrement doesn't
// lower it. If either moved it, one of the five rounds would end on another value or report zero.
TEST(RefcountTest, SaturatedCountNeverChanges) {
  CRYPTO_refcount_t count = CRYPTO_REFCOUNT_MAX;
  for (int i = 0; i < 5; i++) {
    CRYPTO_refcount_inc(&count);
    EXPECT_EQ(CRYPTO_refcount_dec_and_test_zero(&count), 0);
  }
  EXPECT_EQ(count, CRYPTO_REFCOUNT_MAX);
}

// Covers both ends of the range. One step from MAX - 1 lands on the pinned maximum. The count is
// then set to 2, so the first decrement (2 to 1) returns 0 and the second (1 to 0) returns 1, the
// signal to free the object.
TEST(RefcountTest, IncrementSaturatesAndDecrementReportsZero) {
  CRYPTO_refcount_t count = CRYPTO_REFCOUNT_MAX - 1;
  CRYPTO_refcount_inc(&count);
  EXPECT_EQ(count, CRYPTO_REFCOUNT_MAX);
  count = 2;
  EXPECT_EQ(CRYPTO_refcount_dec_and_test_zero(&count), 0);
  EXPECT_EQ(CRYPTO_refcount_dec_and_test_zero(&count), 1);
  EXPECT_EQ(count, 0u);
}

TEST(RefcountTest, ConcurrentUpdates) {
  // The starting reference belongs to the main thread. Each worker adds its 10000 before dropping
  // them, so the count can't fall below 1 while workers run, and no decrement there may report
  // zero. A lost update would show up as a final value other than 1.
  CRYPTO_refcount_t count = 1;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++) CRYPTO_refcount_inc(&count);
      for (int i = 0; i < 10000; i++) EXPECT_EQ(CRYPTO_refcount_dec_and_test_zero(&count), 0);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(CRYPTO_refcount_dec_and_test_zero(&count), 1);
}

TEST(RefcountDeathTest, UnderflowAborts) {
  CRYPTO_refcount_t count = 0;
  // A decrement from 0 must abort rather than wrap. EXPECT_DEATH runs the call in a child process,
  // so the abort doesn't end the test run, and matches the text against the child's stderr.
  EXPECT_DEATH(CRYPTO_refcount_dec_and_test_zero(&count), "assertion failed");
}

std::atomic<int> g_once_runs{0};
void once_init() { g_once_runs++; }

TEST(OnceTest, RunsExactlyOnceAcrossThreads) {
  // Static storage lets the captureless lambda below name it.
  static CRYPTO_once_t once = CRYPTO_ONCE_INIT;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) threads.emplace_back([] { CRYPTO_once(&once, once_init); });
  for (auto &t : threads) t.join();
  // A ninth call, made after all eight threads have joined, must find the work done and leave the
  // counter at 1.
  CRYPTO_once(&once, once_init);
  EXPECT_EQ(g_once_runs.load(), 1);
}

TEST(MutexTest, ReadWriteLocks) {
  CRYPTO_MUTEX lock;
  CRYPTO_MUTEX_init(&lock);
  CRYPTO_MUTEX_lock_read(&lock);
  // The same thread already holds a read lock here, so an exclusive lock would hang at this line.
  CRYPTO_MUTEX_lock_read(&lock);  // readers share
  CRYPTO_MUTEX_unlock_read(&lock);
  CRYPTO_MUTEX_unlock_read(&lock);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        CRYPTO_MUTEX_lock_write(&lock);
        // A plain int on purpose: the write lock is all that keeps the four threads' increments
        // from being lost, so 4 * 1000 must give exactly 4000.
        counter++;
        CRYPTO_MUTEX_unlock_write(&lock);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 4000);
  CRYPTO_MUTEX_cleanup(&lock);
}

TEST(MutexTest, StaticMutexWriteLockedQuery) {
  static CRYPTO_STATIC_MUTEX lock = CRYPTO_STATIC_MUTEX_INIT;
  EXPECT_EQ(CRYPTO_STATIC_MUTEX_is_write_locked(&lock), 0);
  // Two flags form a handshake. The holder sets held once it has the lock, and keeps the lock
  // until the main thread sets release, so the query below runs while the lock is certainly taken.
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    CRYPTO_STATIC_MUTEX_lock_write(&lock);
    held = true;
    while (!release) std::this_thread::yield();
    CRYPTO_STATIC_MUTEX_unlock_write(&lock);
  });
  while (!held) std::this_thread::yield();
  // Asked from a thread that doesn't own the lock: the answer covers a writer in another thread,
  // not just the caller.
  EXPECT_EQ(CRYPTO_STATIC_MUTEX_is_write_locked(&lock), 1);
  release = true;
  holder.join();
  EXPECT_EQ(CRYPTO_STATIC_MUTEX_is_write_locked(&lock), 0);
  CRYPTO_STATIC_MUTEX_lock_read(&lock);
  // A reader doesn't count as a writer.
  EXPECT_EQ(CRYPTO_STATIC_MUTEX_is_write_locked(&lock), 0);
  CRYPTO_STATIC_MUTEX_unlock_read(&lock);
}

std::atomic<int> g_destroyed[QUZLC_NUM_THREAD_LOCALS];
std::vector<int> g_destroy_order;
std::atomic<int> g_null_destroyed{0};

// Each test stores an int equal to its slot number, so the value tells which slot was destroyed
// and must stay below QUZLC_NUM_THREAD_LOCALS. The vector has no lock, so the tests read it after
// joining the thread that ran the destructors.
void destroy_slot(void *p) {
  if (p == nullptr) {
    g_null_destroyed++;
    return;
  }
  const int index = *static_cast<int *>(p);
  g_destroyed[index]++;
  g_destroy_order.push_back(index);
  delete static_cast<int *>(p);
}

TEST(ThreadLocalTest, NewThreadSeesNothing) {
  ASSERT_EQ(CRYPTO_set_thread_local(static_cast<thread_local_data_t>(3), new int(3), destroy_slot),
            1);
  std::thread t([] {
    for (int i = 0; i < QUZLC_NUM_THREAD_LOCALS; i++)
      EXPECT_EQ(CRYPTO_get_thread_local(static_cast<thread_local_data_t>(i)), nullptr) << i;
  });
  t.join();
  // The other thread's exit must not have touched this thread's value.
  EXPECT_EQ(*static_cast<int *>(CRYPTO_get_thread_local(static_cast<thread_local_data_t>(3))), 3);
  EXPECT_EQ(QUZLC_thread_local_clear(), 1);
  EXPECT_EQ(CRYPTO_get_thread_local(static_cast<thread_local_data_t>(3)), nullptr);
}

TEST(ThreadLocalTest, DestructorsRunAtThreadExitInIndexOrder) {
  // Other tests in this process may already have gone through destroy_slot, so the counters and
  // the order list start afresh.
  for (auto &d : g_destroyed) d = 0;
  g_destroy_order.clear();
  g_null_destroyed = 0;
  std::thread t([] {
    // Slot 6 is filled before slot 2, yet 2 must be destroyed first: the order follows the index,
    // not the order of the calls.
    ASSERT_EQ(CRYPTO_set_thread_local(QUZLC_THREAD_LOCAL_RAND_PUBLIC, new int(6), destroy_slot), 1);
    ASSERT_EQ(CRYPTO_set_thread_local(static_cast<thread_local_data_t>(2), new int(2), destroy_slot),
              1);
  });
  t.join();
  EXPECT_EQ(g_destroyed[2].load(), 1);
  EXPECT_EQ(g_destroyed[6].load(), 1);
  ASSERT_EQ(g_destroy_order.size(), 2u);
  EXPECT_EQ(g_destroy_order[0], 2);
  EXPECT_EQ(g_destroy_order[1], 6);

  // A slot whose index has a destructor but no value gets the destructor
  // with null.
  g_null_destroyed = 0;
  std::thread t2([] {
    ASSERT_EQ(CRYPTO_set_thread_local(static_cast<thread_local_data_t>(2), new int(2), destroy_slot),
              1);
  });
  t2.join();
  // At least one, not exactly one: slot 6 kept its destructor from the first thread and has no
  // value here, and slots used by other tests can add further null calls.
  EXPECT_GE(g_null_destroyed.load(), 1);
}

// Shutdown deletes the process-wide key for good: run in a child process.
TEST(ThreadLocalDeathTest, ShutdownDisablesSlots) {
  // The child uses a different exit code for each failed step, so the reported status tells which
  // check broke.
  EXPECT_EXIT(
      {
        CRYPTO_set_thread_local(static_cast<thread_local_data_t>(1), new int(1), destroy_slot);
        if (QUZLC_thread_local_shutdown() != 1) _exit(2);
        if (CRYPTO_get_thread_local(static_cast<thread_local_data_t>(1)) != nullptr) _exit(3);
        g_destroyed[4] = 0;
        if (CRYPTO_set_thread_local(static_cast<thread_local_data_t>(4), new int(4),
                                    destroy_slot) != 0)
          _exit(4);
        if (g_destroyed[4] != 1) _exit(5);  // the value was not leaked
        if (QUZLC_thread_local_clear() != 1) _exit(6);
        fprintf(stderr, "shutdown ok\n");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "shutdown ok");
}

}  // namespace
