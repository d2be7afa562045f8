// Read-write locks, once, saturating reference counts and per-thread slots
// over POSIX threads.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <quzlc/thread.h>

#include "core/internal.h"

extern "C" {

// Wraps POSIX read-write locks and one-time initialisation, handing their results to QUZLC_CHECK
// instead of the caller, and keeps atomic reference counts that stick at a maximum. Per-thread
// storage is built lazily: the first access creates one pthread key, and a thread's first store
// allocates its slot array. Thread exit or an explicit clear then runs the registered destructors
// over that array and frees it. The destructor table is shared by all threads under its own mutex,
// while an array is reached only through its thread's key value. After shutdown, reads give null
// and stores fail.
void CRYPTO_MUTEX_init(CRYPTO_MUTEX *lock) {
  QUZLC_CHECK(pthread_rwlock_init(&lock->lock, nullptr) == 0);
}

void CRYPTO_MUTEX_lock_read(CRYPTO_MUTEX *lock) {
  QUZLC_CHECK(pthread_rwlock_rdlock(&lock->lock) == 0);
}

void CRYPTO_MUTEX_lock_write(CRYPTO_MUTEX *lock) {
  QUZLC_CHECK(pthread_rwlock_wrlock(&lock->lock) == 0);
}

void CRYPTO_MUTEX_unlock_read(CRYPTO_MUTEX *lock) {
  QUZLC_CHECK(pthread_rwlock_unlock(&lock->lock) == 0);
}

void CRYPTO_MUTEX_unlock_write(CRYPTO_MUTEX *lock) {
  QUZLC_CHECK(pthread_rwlock_unlock(&lock->lock) == 0);
}

void CRYPTO_MUTEX_cleanup(CRYPTO_MUTEX *lock) { pthread_rwlock_destroy(&lock->lock); }

void CRYPTO_STATIC_MUTEX_lock_read(CRYPTO_STATIC_MUTEX *lock) {
  QUZLC_CHECK(pthread_rwlock_rdlock(&lock->lock) == 0);
}

void CRYPTO_STATIC_MUTEX_lock_write(CRYPTO_STATIC_MUTEX *lock) {
  QUZLC_CHECK(pthread_rwlock_wrlock(&lock->lock) == 0);
}

void CRYPTO_STATIC_MUTEX_unlock_read(CRYPTO_STATIC_MUTEX *lock) {
  QUZLC_CHECK(pthread_rwlock_unlock(&lock->lock) == 0);
}

void CRYPTO_STATIC_MUTEX_unlock_write(CRYPTO_STATIC_MUTEX *lock) {
  QUZLC_CHECK(pthread_rwlock_unlock(&lock->lock) == 0);
}

// Probes with a non-blocking read lock, so the answer is only a snapshot: 0 when the read lock was
// obtained (and released again), 1 when it was refused as busy or as a deadlock, -1 on any other
// error.
int CRYPTO_STATIC_MUTEX_is_write_locked(CRYPTO_STATIC_MUTEX *lock) {
  QUZLC_CHECK(lock != nullptr);
  const int rc = pthread_rwlock_tryrdlock(&lock->lock);
  if (rc == 0) {
    QUZLC_CHECK(pthread_rwlock_unlock(&lock->lock) == 0);
    return 0;
  }
  if (rc == EBUSY || rc == EDEADLK) return 1;
  return -1;
}

void CRYPTO_once(CRYPTO_once_t *once, void (*init)(void)) {
  QUZLC_CHECK(pthread_once(once, init) == 0);
}

// A count at CRYPTO_REFCOUNT_MAX stays there, so an object with that many references is never
// freed instead of wrapping to a small count and being freed early.
void CRYPTO_refcount_inc(CRYPTO_refcount_t *in_count) {
  std::atomic_ref<uint32_t> count(*in_count);
  uint32_t expected = count.load();
  while (expected != CRYPTO_REFCOUNT_MAX) {
    // A failed exchange reloads `expected`, so the loop tests for the maximum again before it
    // retries.
    if (count.compare_exchange_weak(expected, expected + 1)) break;
  }
}

int CRYPTO_refcount_dec_and_test_zero(CRYPTO_refcount_t *in_count) {
  std::atomic_ref<uint32_t> count(*in_count);
  uint32_t expected = count.load();
  for (;;) {
    if (expected == CRYPTO_REFCOUNT_MAX) return 0;
    QUZLC_CHECK(expected != 0);
    // On success `expected` still holds the old value, so only the caller that moves the count
    // from 1 to 0 gets 1 back.
    if (count.compare_exchange_weak(expected, expected - 1)) return expected == 1;
  }
}

}  // extern "C"

// Per-thread slots: one process-wide key whose value is a thread's array of
// slots; one destructor per slot index, shared by all threads.
namespace {

pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_key;
enum class KeyState { kOk, kCreateFailed, kDeleted };
std::atomic<KeyState> g_key_state{KeyState::kOk};

pthread_mutex_t g_destructors_lock = PTHREAD_MUTEX_INITIALIZER;
thread_local_destructor_t g_destructors[QUZLC_NUM_THREAD_LOCALS];

// Runs the slot destructors over `slots` (index order) and frees the array.
// Returns false, leaving everything untouched, when the table's lock cannot
// be taken.
bool release_slots(void **slots) {
  thread_local_destructor_t destructors[QUZLC_NUM_THREAD_LOCALS];
  if (pthread_mutex_lock(&g_destructors_lock) != 0) return false;
  // Work from a copy so that the destructors run with the mutex released; one that called
  // CRYPTO_set_thread_local would otherwise block on it.
  memcpy(destructors, g_destructors, sizeof(destructors));
  pthread_mutex_unlock(&g_destructors_lock);
  for (unsigned i = 0; i < QUZLC_NUM_THREAD_LOCALS; i++) {
    // Slots this thread never set are passed too, so a registered destructor has to accept null.
    if (destructors[i] != nullptr) destructors[i](slots[i]);
  }
  free(slots);
  return true;
}

void thread_exit_destructor(void *value) {
  if (value != nullptr) release_slots(static_cast<void **>(value));
}

void create_key() {
  if (pthread_key_create(&g_key, thread_exit_destructor) != 0)
    g_key_state.store(KeyState::kCreateFailed);
}

// The state means something only after the pthread_once call, since it starts as kOk before any
// key exists. Creation is tried once; a failure is permanent.
bool key_usable() {
  pthread_once(&g_key_once, create_key);
  return g_key_state.load() == KeyState::kOk;
}

}  // namespace

extern "C" {

void *CRYPTO_get_thread_local(thread_local_data_t index) {
  QUZLC_CHECK(index >= 0 && index < QUZLC_NUM_THREAD_LOCALS);
  if (!key_usable()) return nullptr;
  auto **slots = static_cast<void **>(pthread_getspecific(g_key));
  if (slots == nullptr) return nullptr;
  return slots[index];
}

// Takes over `value` even on failure: each path returning 0 first passes it to `destructor` if
// there is one, so the caller must not release it again.
int CRYPTO_set_thread_local(thread_local_data_t index, void *value,
                            thread_local_destructor_t destructor) {
  QUZLC_CHECK(index >= 0 && index < QUZLC_NUM_THREAD_LOCALS);
  if (!key_usable()) {
    if (destructor != nullptr) destructor(value);
    return 0;
  }
  auto **slots = static_cast<void **>(pthread_getspecific(g_key));
  if (slots == nullptr) {
    slots = static_cast<void **>(calloc(QUZLC_NUM_THREAD_LOCALS, sizeof(void *)));
    if (slots == nullptr) {
      if (destructor != nullptr) destructor(value);
      return 0;
    }
    if (pthread_setspecific(g_key, slots) != 0) {
      free(slots);
      if (destructor != nullptr) destructor(value);
      return 0;
    }
  }
  if (pthread_mutex_lock(&g_destructors_lock) != 0) {
    if (destructor != nullptr) destructor(value);
    return 0;
  }
  // The entry belongs to the index, not to the thread: the latest destructor set for an index is
  // applied to every thread's value there.
  g_destructors[index] = destructor;
  pthread_mutex_unlock(&g_destructors_lock);
  slots[index] = value;
  return 1;
}

int QUZLC_thread_local_clear(void) {
  if (!key_usable()) return 1;
  auto **slots = static_cast<void **>(pthread_getspecific(g_key));
  if (slots == nullptr) return 1;
  // Detach first so that a destructor that reaches the slots again sees a
  // fresh, empty set.
  if (pthread_setspecific(g_key, nullptr) != 0) return 0;
  if (!release_slots(slots)) {
    // Keep the array (and its values) attached rather than leak or half-free.
    pthread_setspecific(g_key, slots);
  }
  return 1;
}

// Deleting a pthread key runs no destructors, so threads should clear their slots beforehand. The
// state changes only after the deletion succeeds, which leaves the slots working when it fails.
int QUZLC_thread_local_shutdown(void) {
  if (!key_usable()) return 1;
  if (pthread_key_delete(g_key) != 0) return 0;
  g_key_state.store(KeyState::kDeleted);
  return 1;
}

}  // extern "C"
