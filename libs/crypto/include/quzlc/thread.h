/* Threading primitives over POSIX threads: read-write locks, once, saturating
 * reference counts and per-thread slots. A failing lock call ends the
 * process (it means a corrupted lock). */
#ifndef QUZLC_THREAD_H
#define QUZLC_THREAD_H

#include <pthread.h>

#include <quzlc/base.h>

/* Declares C-linkage locking, one-time initialisation, counting and thread-slot calls, with thin
   wrappers around the pthread types. A CRYPTO_MUTEX is set up at run time by its init call and
   ended by its cleanup call, while a CRYPTO_STATIC_MUTEX and a CRYPTO_once_t start from their
   initialiser macros. Each lock has separate read and write unlock calls, to be paired with the
   matching lock call. */
QUZLC_BEGIN_DECLS

typedef struct crypto_mutex_st {
  pthread_rwlock_t lock;
} CRYPTO_MUTEX;

typedef struct crypto_static_mutex_st {
  pthread_rwlock_t lock;
} CRYPTO_STATIC_MUTEX;
/* The braces belong to the wrapping struct, so this works only as an initialiser and not as an
   assigned value. */
#define CRYPTO_STATIC_MUTEX_INIT {PTHREAD_RWLOCK_INITIALIZER}

typedef pthread_once_t CRYPTO_once_t;
#define CRYPTO_ONCE_INIT PTHREAD_ONCE_INIT

typedef uint32_t CRYPTO_refcount_t;
/* The largest value 32 bits hold, where a saturating count stops instead of wrapping round to 0. */
#define CRYPTO_REFCOUNT_MAX 0xffffffffu

QUZLC_EXPORT void CRYPTO_MUTEX_init(CRYPTO_MUTEX *lock);
QUZLC_EXPORT void CRYPTO_MUTEX_lock_read(CRYPTO_MUTEX *lock);
QUZLC_EXPORT void CRYPTO_MUTEX_lock_write(CRYPTO_MUTEX *lock);
QUZLC_EXPORT void CRYPTO_MUTEX_unlock_read(CRYPTO_MUTEX *lock);
QUZLC_EXPORT void CRYPTO_MUTEX_unlock_write(CRYPTO_MUTEX *lock);
QUZLC_EXPORT void CRYPTO_MUTEX_cleanup(CRYPTO_MUTEX *lock);
QUZLC_EXPORT void CRYPTO_STATIC_MUTEX_lock_read(CRYPTO_STATIC_MUTEX *lock);
QUZLC_EXPORT void CRYPTO_STATIC_MUTEX_lock_write(CRYPTO_STATIC_MUTEX *lock);
QUZLC_EXPORT void CRYPTO_STATIC_MUTEX_unlock_read(CRYPTO_STATIC_MUTEX *lock);
QUZLC_EXPORT void CRYPTO_STATIC_MUTEX_unlock_write(CRYPTO_STATIC_MUTEX *lock);
/* 1 while write-locked, 0 when free, -1 when the check itself fails. */
QUZLC_EXPORT int CRYPTO_STATIC_MUTEX_is_write_locked(CRYPTO_STATIC_MUTEX *lock);

QUZLC_EXPORT void CRYPTO_once(CRYPTO_once_t *once, void (*init)(void));

QUZLC_EXPORT void CRYPTO_refcount_inc(CRYPTO_refcount_t *count);
QUZLC_EXPORT int CRYPTO_refcount_dec_and_test_zero(CRYPTO_refcount_t *count);

/* Per-thread slots and their owners. */
typedef enum {
  QUZLC_THREAD_LOCAL_ERR = 0,
  QUZLC_THREAD_LOCAL_RAND_PRIVATE = 5,
  QUZLC_THREAD_LOCAL_RAND_PUBLIC = 6,
  /* One more than the highest index the range allows, not a count of the slots named here: a new
     slot needs a free value below 8, such as 1 or 7. */
  QUZLC_NUM_THREAD_LOCALS = 8
} thread_local_data_t;

typedef void (*thread_local_destructor_t)(void *);

QUZLC_EXPORT void *CRYPTO_get_thread_local(thread_local_data_t index);
QUZLC_EXPORT int CRYPTO_set_thread_local(thread_local_data_t index, void *value,
                                         thread_local_destructor_t destructor);
QUZLC_EXPORT int QUZLC_thread_local_clear(void);
QUZLC_EXPORT int QUZLC_thread_local_shutdown(void);

QUZLC_END_DECLS

#endif /* QUZLC_THREAD_H */
