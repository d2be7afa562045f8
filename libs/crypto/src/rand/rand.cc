// Random bytes: one CTR-DRBG per thread and slot (private, public), seeded
// from an entropy source object of its own, so that generating never takes a
// lock shared with other threads. A generator reseeds after 4096 generate
// calls and whenever the fork/VM generation number moves (or before every
// request where that number cannot be had). Nothing here reports failure: a
// failure ends the process.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/mem.h>
#include <quzlc/rand.h>
#include <quzlc/thread.h>

#include "core/internal.h"
#include "rand/internal.h"

namespace {

// Serves a request by looking up the calling thread's state for the slot, building and seeding one
// on first use, and passing it to rand_core, which reseeds if needed and generates in chunks. Each
// state is also linked into a global list, so that the exit handler can wipe the generators of
// every thread. After that wipe the states stay allocated and requests are served by the operating
// system. Where both locks are needed, the list lock is taken before a state's clear_all_lock.
constexpr uint64_t kReseedInterval = 4096;
constexpr size_t kMaxRequest = CTR_DRBG_MAX_GENERATE_LENGTH;
constexpr size_t kPredResistanceLen = 32;
// Passed along with a use flag of 0, so rand_core does not read it.
const uint8_t kZeroPredResistance[kPredResistanceLen] = {};

// The counters and the generation number are touched only by the owning thread and need no lock.
// The exit-time clearing reaches drbg and cleared from another thread, so those are guarded by
// clear_all_lock once the state is listed; the links belong to the list lock.
struct rand_thread_local_state {
  CTR_DRBG_CTX drbg;
  // Rises by one per chunk, so one long request can add several.
  uint64_t generate_calls_since_seed;
  // The seeding done at creation is not counted.
  uint64_t reseed_calls_since_initialization;
  uint64_t generation_number;
  entropy_source_t *entropy_source;
  rand_thread_local_state *next;
  rand_thread_local_state *previous;
  // The owner holds it for reading around each use of drbg; the clearing takes it for writing and
  // so waits for a chunk in progress.
  CRYPTO_MUTEX clear_all_lock;
  // Set (under clear_all_lock for writing) by the exit-time clearing: the
  // generator is wiped and the state produces no output again.
  bool cleared;
};

rand_thread_local_state *thread_states_list_head = nullptr;
CRYPTO_STATIC_MUTEX thread_local_states_list_lock = CRYPTO_STATIC_MUTEX_INIT;
// Set once under the list lock and never reset. From then on no state is linked, unlinked or
// freed, so the list stays frozen.
bool thread_local_drbg_shutdown_started = false;

// abort does not run atexit handlers, so this may be called while a state lock is held without the
// clearing then waiting on it.
[[noreturn]] void rand_fatal(const char *what) {
  fprintf(stderr, "random generator: %s\n", what);
  abort();
}

bool rand_generation_number(uint64_t *out) { return CRYPTO_get_ube_generation_number(out) == 1; }

thread_local_data_t slot_of(int slot) {
  if (slot == QUZLC_THREAD_LOCAL_RAND_PRIVATE) return QUZLC_THREAD_LOCAL_RAND_PRIVATE;
  if (slot == QUZLC_THREAD_LOCAL_RAND_PUBLIC) return QUZLC_THREAD_LOCAL_RAND_PUBLIC;
  rand_fatal("bad generator slot");
}

// Returns a fully seeded state or does not return at all. Linking into the list comes last, so the
// clearing never meets a state whose generator or lock is not yet set up.
rand_thread_local_state *new_state(thread_local_data_t slot) {
  auto *state = static_cast<rand_thread_local_state *>(ZIDUVUD_zalloc(sizeof(rand_thread_local_state)));
  if (state == nullptr) rand_fatal("allocation failed");
  // From here on the thread's exit hands the state to rand_thread_local_state_free.
  if (!CRYPTO_set_thread_local(slot, state, rand_thread_local_state_free)) {
    ZIDUVUD_free(state);
    rand_fatal("thread-local store failed");
  }
  // Read before the seed is drawn: if the number moves from 5 to 6 while the source runs, the
  // state still holds 5 and rand_core reseeds before its first output.
  uint64_t gen = 0;
  state->generation_number = rand_generation_number(&gen) ? gen : 0;
  state->entropy_source = get_entropy_source();
  if (state->entropy_source == nullptr) rand_fatal("no entropy source");
  const entropy_source_methods *m = state->entropy_source->methods;
  uint8_t seed[CTR_DRBG_ENTROPY_LEN];
  uint8_t personalization[CTR_DRBG_ENTROPY_LEN];
  // Stays 0 when the source has no extra entropy, so the unfilled buffer is not used as input.
  size_t personalization_len = 0;
  if (m->get_seed(state->entropy_source, seed) != 1) rand_fatal("entropy source failed");
  if (m->get_extra_entropy != nullptr) {
    if (m->get_extra_entropy(state->entropy_source, personalization) != 1) rand_fatal("entropy source failed");
    personalization_len = sizeof(personalization);
  }
  if (!CTR_DRBG_init(&state->drbg, seed, personalization, personalization_len)) {
    rand_fatal("generator instantiation failed");
  }
  state->generate_calls_since_seed = 0;
  state->reseed_calls_since_initialization = 0;
  CRYPTO_MUTEX_init(&state->clear_all_lock);
  ZIDUVUD_cleanse(seed, sizeof(seed));
  ZIDUVUD_cleanse(personalization, sizeof(personalization));

  CRYPTO_STATIC_MUTEX_lock_write(&thread_local_states_list_lock);
  if (thread_local_drbg_shutdown_started) {
    // Created after the exit-time clearing: kept out of the list and never
    // used for output (see the core).
    CTR_DRBG_clear(&state->drbg);
    state->cleared = true;
  } else {
    // The new state goes to the front; its previous pointer is already null from the zeroed
    // allocation.
    state->next = thread_states_list_head;
    if (thread_states_list_head != nullptr) thread_states_list_head->previous = state;
    thread_states_list_head = state;
  }
  CRYPTO_STATIC_MUTEX_unlock_write(&thread_local_states_list_lock);
  return state;
}

// Gathers all entropy before taking the state's lock, so a slow source cannot hold up the
// exit-time clearing. The caller updates the counters.
void reseed(rand_thread_local_state *state) {
  const entropy_source_methods *m = state->entropy_source->methods;
  uint8_t seed[CTR_DRBG_ENTROPY_LEN];
  uint8_t extra[CTR_DRBG_ENTROPY_LEN];
  if (m->get_seed(state->entropy_source, seed) != 1) rand_fatal("entropy source failed");
  if (m->get_extra_entropy != nullptr) {
    if (m->get_extra_entropy(state->entropy_source, extra) != 1) rand_fatal("entropy source failed");
    // Folds the extra entropy into the seed byte by byte, for example 0x0f and 0x35 give 0x3a.
    for (size_t i = 0; i < sizeof(seed); i++) seed[i] ^= extra[i];
  }
  ZIDUVUD_cleanse(extra, sizeof(extra));
  CRYPTO_MUTEX_lock_read(&state->clear_all_lock);
  // A wiped generator is left alone and counts as success; rand_core tests cleared again and takes
  // its fallback.
  const bool ok = state->cleared || CTR_DRBG_reseed(&state->drbg, seed, nullptr, 0);
  CRYPTO_MUTEX_unlock_read(&state->clear_all_lock);
  ZIDUVUD_cleanse(seed, sizeof(seed));
  if (!ok) rand_fatal("generator reseed failed");
}

// fresh says that the state was seeded just now for this very request. A non-zero
// use_user_pred_resistance requires 32 readable bytes at user_pred_resistance.
void rand_core(rand_thread_local_state *state, uint8_t *out, size_t out_len, const uint8_t *user_pred_resistance,
               int use_user_pred_resistance, bool fresh) {
  if (out == nullptr) rand_fatal("null output");
  bool must_reseed;
  uint64_t gen = 0;
  // With 7 stored and 8 returned, this request reseeds and 8 is kept, so the next request does not
  // reseed for the same event.
  if (rand_generation_number(&gen)) {
    must_reseed = gen != state->generation_number;
    state->generation_number = gen;
  } else {
    // Without a generation number a duplicate cannot be noticed, so every request reseeds except
    // the one that created the state.
    must_reseed = !fresh;
  }

  uint8_t pred_resistance[kPredResistanceLen] = {};
  size_t pred_resistance_len = 0;
  const entropy_source_methods *m = state->entropy_source->methods;
  if (m->get_prediction_resistance != nullptr) {
    if (m->get_prediction_resistance(state->entropy_source, pred_resistance) != 1) rand_fatal("entropy source failed");
    pred_resistance_len = kPredResistanceLen;
  }
  // The caller's bytes are mixed with the source's rather than replacing them. If the source gave
  // none, the buffer is still zero and the caller's bytes pass through unchanged.
  if (use_user_pred_resistance) {
    for (size_t i = 0; i < kPredResistanceLen; i++) pred_resistance[i] ^= user_pred_resistance[i];
    pred_resistance_len = kPredResistanceLen;
  }

  while (out_len > 0) {
    // A request of 2 * kMaxRequest + 5 bytes runs as three chunks, the last of 5 bytes.
    const size_t todo = out_len < kMaxRequest ? out_len : kMaxRequest;
    // Tested per chunk, so a reseed can fall inside a request: with the counter at 4095 and two
    // chunks to go, the first raises it to 4096 and the second reseeds before generating.
    if (must_reseed || state->generate_calls_since_seed >= kReseedInterval) {
      // No lock of ours is held while the entropy source runs.
      reseed(state);
      state->reseed_calls_since_initialization++;
      state->generate_calls_since_seed = 0;
      must_reseed = false;
    }
    // cleared has to be read under the same hold of the lock as the generate call, or the wipe
    // could slip in between. Taking the lock anew for each chunk keeps the clearing's wait short.
    CRYPTO_MUTEX_lock_read(&state->clear_all_lock);
    if (state->cleared) {
      // The process is exiting and this generator has been wiped. A thread
      // still drawing bytes now gets them from the operating system rather
      // than blocking (which could hang the exit) or ending the process.
      CRYPTO_MUTEX_unlock_read(&state->clear_all_lock);
      // out and out_len have moved past the finished chunks, so only the remainder is filled here.
      CRYPTO_sysrand(out, out_len);
      ZIDUVUD_cleanse(pred_resistance, sizeof(pred_resistance));
      return;
    }
    if (!CTR_DRBG_generate(&state->drbg, out, todo, pred_resistance, pred_resistance_len)) {
      rand_fatal("generator refused to generate");
    }
    CRYPTO_MUTEX_unlock_read(&state->clear_all_lock);
    state->generate_calls_since_seed++;
    pred_resistance_len = 0;  // only the first chunk of a request takes it
    out += todo;
    out_len -= todo;
  }
  ZIDUVUD_cleanse(pred_resistance, sizeof(pred_resistance));

  // A fork or VM clone while generating: the output may be shared with the
  // copy, so nobody may use it.
  if (rand_generation_number(&gen) && gen != state->generation_number) rand_fatal("process duplicated while generating");
}

// Null until the thread's first non-empty request on this slot.
rand_thread_local_state *current_state(int slot) {
  return static_cast<rand_thread_local_state *>(CRYPTO_get_thread_local(slot_of(slot)));
}

// Exit handlers: the thread generators are cleared after the global seed
// generator is released (handlers run last-registered first).
[[gnu::constructor]] void register_exit_handlers() {
  if (atexit(rand_thread_local_state_clear_all) != 0 || atexit(tree_jitter_free_global_drbg) != 0) {
    rand_fatal("exit handler registration failed");
  }
}

}  // namespace

// An empty request returns before the slot and the output pointer are checked, and creates no
// state.
void rand_bytes_impl(int slot, uint8_t *out, size_t out_len, const uint8_t user_pred_resistance[32],
                     int use_user_pred_resistance) {
  if (out_len == 0) return;
  rand_thread_local_state *state = current_state(slot);
  if (state != nullptr) {
    rand_core(state, out, out_len, user_pred_resistance, use_user_pred_resistance, false);
    return;
  }
  state = new_state(slot_of(slot));
  rand_core(state, out, out_len, user_pred_resistance, use_user_pred_resistance, true);
}

int RAND_bytes(uint8_t *buf, size_t len) {
  rand_bytes_impl(QUZLC_THREAD_LOCAL_RAND_PRIVATE, buf, len, kZeroPredResistance, 0);
  return 1;
}
int RAND_priv_bytes(uint8_t *buf, size_t len) { return RAND_bytes(buf, len); }
int RAND_pseudo_bytes(uint8_t *buf, size_t len) { return RAND_bytes(buf, len); }

int RAND_public_bytes(uint8_t *buf, size_t len) {
  rand_bytes_impl(QUZLC_THREAD_LOCAL_RAND_PUBLIC, buf, len, kZeroPredResistance, 0);
  return 1;
}

int RAND_bytes_with_user_prediction_resistance(uint8_t *out, size_t out_len,
                                               const uint8_t user_pred_resistance[32]) {
  // Checked even for an empty request, since it comes before the length test in rand_bytes_impl.
  if (user_pred_resistance == nullptr) rand_fatal("null prediction-resistance input");
  rand_bytes_impl(QUZLC_THREAD_LOCAL_RAND_PRIVATE, out, out_len, user_pred_resistance, 1);
  return 1;
}

// Forces the first-use work now: the calling thread's private generator, its entropy source and
// the generation-number detection are set up. The public generator and those of other threads are
// still built on their own first request.
void CRYPTO_pre_sandbox_init(void) {
  uint8_t buf[10];
  if (RAND_bytes(buf, sizeof(buf)) != 1) abort();
  ZIDUVUD_cleanse(buf, sizeof(buf));
}

// Unlinks the state under the list lock first; after that the clearing can no longer reach it, and
// the rest is released without a lock.
void rand_thread_local_state_free(void *ptr) {
  auto *state = static_cast<rand_thread_local_state *>(ptr);
  if (state == nullptr) return;
  CRYPTO_STATIC_MUTEX_lock_write(&thread_local_states_list_lock);
  if (thread_local_drbg_shutdown_started) {
    CRYPTO_STATIC_MUTEX_unlock_write(&thread_local_states_list_lock);
    return;  // stays allocated (and wiped) until the process ends
  }
  // A state without a predecessor is the head, so the head pointer moves on instead.
  if (state->previous != nullptr) state->previous->next = state->next;
  else if (thread_states_list_head == state) thread_states_list_head = state->next;
  if (state->next != nullptr) state->next->previous = state->previous;
  CRYPTO_STATIC_MUTEX_unlock_write(&thread_local_states_list_lock);
  entropy_source_t *source = state->entropy_source;
  if (source != nullptr) {
    // The hook runs while the object still exists, because it needs the state pointer inside it.
    source->methods->free_thread(source);
    ZIDUVUD_free(source);
  }
  CRYPTO_MUTEX_cleanup(&state->clear_all_lock);
  ZIDUVUD_free(state);
}

// Runs its work once; later calls return at the flag. The list lock is held throughout, so no
// thread can free a state during the walk.
void rand_thread_local_state_clear_all(void) {
  CRYPTO_STATIC_MUTEX_lock_write(&thread_local_states_list_lock);
  if (thread_local_drbg_shutdown_started) {
    CRYPTO_STATIC_MUTEX_unlock_write(&thread_local_states_list_lock);
    return;
  }
  thread_local_drbg_shutdown_started = true;
  for (rand_thread_local_state *s = thread_states_list_head; s != nullptr; s = s->next) {
    CRYPTO_MUTEX_lock_write(&s->clear_all_lock);
    CTR_DRBG_clear(&s->drbg);
    s->cleared = true;
    CRYPTO_MUTEX_unlock_write(&s->clear_all_lock);
  }
  // A second pass, so all listed output generators are wiped before any entropy source is
  // zeroized.
  for (rand_thread_local_state *s = thread_states_list_head; s != nullptr; s = s->next) {
    s->entropy_source->methods->zeroize_thread(s->entropy_source);
  }
  CRYPTO_STATIC_MUTEX_unlock_write(&thread_local_states_list_lock);
}

// Cannot be undone: the shutdown flag stays set for the rest of the process.
void rand_thread_local_state_clear_all_FOR_TESTING(void) { rand_thread_local_state_clear_all(); }

// Reads the calling thread's own state and does not create one; a thread that has drawn nothing
// gets 0.
static uint64_t counter_of(int slot, bool reseeds) {
  const rand_thread_local_state *state = current_state(slot);
  if (state == nullptr) return 0;
  return reseeds ? state->reseed_calls_since_initialization : state->generate_calls_since_seed;
}

uint64_t get_private_thread_generate_calls_since_seed(void) {
  return counter_of(QUZLC_THREAD_LOCAL_RAND_PRIVATE, false);
}
uint64_t get_public_thread_generate_calls_since_seed(void) {
  return counter_of(QUZLC_THREAD_LOCAL_RAND_PUBLIC, false);
}
uint64_t get_private_thread_reseed_calls_since_initialization(void) {
  return counter_of(QUZLC_THREAD_LOCAL_RAND_PRIVATE, true);
}
uint64_t get_public_thread_reseed_calls_since_initialization(void) {
  return counter_of(QUZLC_THREAD_LOCAL_RAND_PUBLIC, true);
}
