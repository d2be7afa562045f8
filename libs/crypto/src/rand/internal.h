// Internal interface of the random generator: entropy source objects and
// their method records.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <quzlc/rand.h>

extern "C" {

// Lets the generator take its seed material from an object whose behaviour sits in a table of
// function pointers, so a source can be swapped without touching the generator. The code in
// rand.cc asks get_entropy_source for one object per thread state, calls the table's hooks for
// every seeding and request, and ends with free_thread. Hooks that return int report success with
// exactly 1, and rand.cc ends the process on any other value.
struct entropy_source_t;

// rand.cc tests get_extra_entropy and get_prediction_resistance for null and skips them when
// absent. It calls get_seed, zeroize_thread and free_thread untested, so a table must always set
// those three.
struct entropy_source_methods {
  int (*initialize)(struct entropy_source_t *entropy_source);
  void (*zeroize_thread)(struct entropy_source_t *entropy_source);
  void (*free_thread)(struct entropy_source_t *entropy_source);
  int (*get_seed)(const struct entropy_source_t *entropy_source, uint8_t seed[CTR_DRBG_ENTROPY_LEN]);
  // Used as the personalization string at instantiation and XORed into the seed at each reseed,
  // which is why it has the seed's length.
  int (*get_extra_entropy)(const struct entropy_source_t *entropy_source,
                           uint8_t extra_entropy[CTR_DRBG_ENTROPY_LEN]);
  // Asked for once per request, not once per generated chunk.
  int (*get_prediction_resistance)(const struct entropy_source_t *entropy_source, uint8_t pred_resistance[32]);
  int id;
};

// The generator never looks into state. It frees this object itself with ZIDUVUD_free right after
// free_thread, so that hook has to release whatever state points to.
struct entropy_source_t {
  void *state;
  const struct entropy_source_methods *methods;
};

#define TREE_JITTER_ENTROPY_SOURCE 1
#define OPT_OUT_CPU_JITTER_ENTROPY_SOURCE 2

// Every thread state frees the object it got, so two callers must not be handed the same one. Null
// ends the process.
QUZLC_EXPORT struct entropy_source_t *get_entropy_source(void);
QUZLC_EXPORT void override_entropy_source_method_FOR_TESTING(const struct entropy_source_methods *methods);
QUZLC_EXPORT int get_entropy_source_method_id_FOR_TESTING(void);

QUZLC_EXPORT int tree_jitter_initialize(struct entropy_source_t *entropy_source);
QUZLC_EXPORT void tree_jitter_zeroize_thread_drbg(struct entropy_source_t *entropy_source);
QUZLC_EXPORT void tree_jitter_free_thread_drbg(struct entropy_source_t *entropy_source);
QUZLC_EXPORT int tree_jitter_get_seed(const struct entropy_source_t *entropy_source,
                                      uint8_t seed[CTR_DRBG_ENTROPY_LEN]);
// Takes no argument because rand.cc registers it directly with atexit.
QUZLC_EXPORT void tree_jitter_free_global_drbg(void);
QUZLC_EXPORT int get_thread_and_global_tree_drbg_calls_FOR_TESTING(
    const struct entropy_source_t *entropy_source, uint64_t *thread_generate_calls,
    uint64_t *thread_reseed_calls, uint64_t *global_generate_calls, uint64_t *global_reseed_calls);
QUZLC_EXPORT int set_thread_and_global_tree_drbg_reseed_counter_FOR_TESTING(
    struct entropy_source_t *entropy_source, uint64_t thread_reseed_calls, uint64_t global_reseed_calls);

QUZLC_EXPORT int entropy_os_get_extra_entropy(const struct entropy_source_t *entropy_source,
                                              uint8_t extra_entropy[CTR_DRBG_ENTROPY_LEN]);
QUZLC_EXPORT int entropy_cpu_get_extra_entropy(const struct entropy_source_t *entropy_source,
                                               uint8_t extra_entropy[CTR_DRBG_ENTROPY_LEN]);
QUZLC_EXPORT int entropy_cpu_get_prediction_resistance(const struct entropy_source_t *entropy_source,
                                                       uint8_t pred_resistance[32]);
QUZLC_EXPORT int vm_ube_fallback_get_seed(uint8_t seed[CTR_DRBG_ENTROPY_LEN]);
QUZLC_EXPORT int opt_out_cpu_jitter_get_seed_wrap(const struct entropy_source_t *entropy_source,
                                                  uint8_t seed[CTR_DRBG_ENTROPY_LEN]);

QUZLC_EXPORT int have_hw_rng_x86_64_for_testing(void);
QUZLC_EXPORT int have_hw_rng_aarch64_for_testing(void);
QUZLC_EXPORT int hw_rng_multiple8_with_retry_FOR_TESTING(int (*fn)(uint8_t *, size_t), uint8_t *out,
                                                         size_t len, size_t tries);

// The common entry of the random-bytes functions (slot 5 private, 6 public).
QUZLC_EXPORT void rand_bytes_impl(int slot, uint8_t *out, size_t out_len, const uint8_t user_pred_resistance[32],
                                  int use_user_pred_resistance);
// Has the void pointer signature of a thread-local destructor; null is accepted.
QUZLC_EXPORT void rand_thread_local_state_free(void *state);
QUZLC_EXPORT void rand_thread_local_state_clear_all(void);

}  // extern "C"

namespace quzlc::rand {
// Counts of CRYPTO_sysrand's system calls (tests).
uint64_t sysrand_calls_for_testing();
}
