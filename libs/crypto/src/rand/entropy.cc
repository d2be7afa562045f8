// Entropy sources: a two-level tree of CTR-DRBGs (one process-wide seed
// generator rooted in the collector of rand/platform/jitterentropy.h, one
// generator per thread seeded from it), operating-system randomness and the
// processor's random instruction.
#include <immintrin.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include <quzlc/mem.h>
#include <quzlc/thread.h>

#include "core/cpucap.h"
#include "core/fips_seam.h"
#include "core/internal.h"
#include "rand/internal.h"
#include "rand/rdrand.h"
#include "rand/platform/jitterentropy.h"

namespace {

// Chooses a set of entropy methods and serves 48-byte seeds through it. get_entropy_source
// allocates the handle and runs the set's initialize, which for the tree builds the global
// generator once and then a thread record seeded from it. Later requests reach derive_seed, which
// reseeds on a changed generation number or a spent call budget, drawing from the level above: a
// thread record from the global one under global_seed_drbg_lock, the global one from the jitter
// collector. When CRYPTO_get_vm_ube_supported reports 1, the default is instead a stateless set
// that reads the operating system directly.
constexpr uint64_t kGlobalMaxGenerateCalls = uint64_t{1} << 24;
// The generator's counter starts at 1 and derive_seed reseeds once it exceeds the limit, so 2^20
// requests are served per seed and the next one reseeds first. Both limits stay far below the 2^48
// at which CTR_DRBG_generate refuses.
constexpr uint64_t kThreadMaxGenerateCalls = uint64_t{1} << 20;
constexpr int kJitterReadTries = 3;
// getentropy rejects requests longer than 256 bytes.
constexpr size_t kSysrandMaxPerCall = 256;

// One layout for both levels of the tree. A thread record is used without a lock, so its source
// must stay with one thread; the global record needs global_seed_drbg_lock.
struct tree_jitter_drbg {
  uint8_t is_global;
  CTR_DRBG_CTX drbg;
  uint64_t max_generate_calls;
  // Includes the first seeding, so it is 1 right after initialization.
  uint64_t reseed_calls_since_initialization;
  // Last generation number seen; a different reading forces a reseed.
  uint64_t generation_number;
  // Set on a thread record when a generation number could be read at initialization; derive_seed
  // then skips the operating-system bytes it otherwise adds per call.
  uint8_t ube_protection;
  // Owned by the global record; stays null in thread records.
  struct rand_data *jitter_collector;
};

[[noreturn]] void fatal(const char *what) {
  fprintf(stderr, "random generator: %s\n", what);
  abort();
}

// Becomes null again in tree_jitter_free_global_drbg, and global_seed_drbg_once keeps it from
// being rebuilt after that.
tree_jitter_drbg *global_seed_drbg = nullptr;
CRYPTO_STATIC_MUTEX global_seed_drbg_lock = CRYPTO_STATIC_MUTEX_INIT;
CRYPTO_once_t global_seed_drbg_once = CRYPTO_ONCE_INIT;
CRYPTO_once_t global_seed_drbg_zeroize_once = CRYPTO_ONCE_INIT;

CRYPTO_STATIC_MUTEX global_entropy_source_lock = CRYPTO_STATIC_MUTEX_INIT;
std::atomic<bool> allow_entropy_source_methods_override{false};
const entropy_source_methods *entropy_source_methods_override = nullptr;

// Counts getentropy calls, not CRYPTO_sysrand calls: a 600-byte request adds 3 (256 + 256 + 88).
std::atomic<uint64_t> g_sysrand_calls{0};

// ---- the root seed ----

void jitter_root_seed(tree_jitter_drbg *global, uint8_t seed[CTR_DRBG_ENTROPY_LEN]) {
  for (int attempt = 0; attempt < kJitterReadTries; attempt++) {
    if (jent_read_entropy(global->jitter_collector, reinterpret_cast<char *>(seed), CTR_DRBG_ENTROPY_LEN) ==
        CTR_DRBG_ENTROPY_LEN) {
      return;
    }
    // The next attempt gets a new collector, so a failure recorded in the old one does not carry
    // over.
    jent_entropy_collector_free(global->jitter_collector);
    global->jitter_collector = jent_entropy_collector_alloc(0, JENT_FORCE_FIPS);
    if (global->jitter_collector == nullptr) fatal("entropy collector allocation failed");
  }
  fatal("entropy collector failed three reads");
}

bool generation_number(uint64_t *out) { return CRYPTO_get_ube_generation_number(out) == 1; }

void global_seed_drbg_create() {
  auto *g = static_cast<tree_jitter_drbg *>(ZIDUVUD_zalloc(sizeof(tree_jitter_drbg)));
  if (g == nullptr) fatal("allocation failed");
  g->is_global = 1;
  g->max_generate_calls = kGlobalMaxGenerateCalls;
  uint64_t gen = 0;
  g->generation_number = generation_number(&gen) ? gen : 0;
  g->jitter_collector = jent_entropy_collector_alloc(0, JENT_FORCE_FIPS);
  if (g->jitter_collector == nullptr) fatal("entropy collector allocation failed");
  uint8_t seed[CTR_DRBG_ENTROPY_LEN];
  jitter_root_seed(g, seed);
  if (!CTR_DRBG_init(&g->drbg, seed, nullptr, 0)) fatal("seed generator instantiation failed");
  g->reseed_calls_since_initialization = 1;
  ZIDUVUD_cleanse(seed, sizeof(seed));
  // Published last, so the pointer never leads to a record whose generator is still unseeded.
  global_seed_drbg = g;
}

void derive_seed(tree_jitter_drbg *drbg, uint8_t seed[CTR_DRBG_ENTROPY_LEN]);

// 48 bytes for a thread generator from the global one. After the exit-time
// release of the global generator, a thread still running takes them from the
// operating system instead of ending the process.
void derive_from_global(uint8_t seed[CTR_DRBG_ENTROPY_LEN]) {
  // A write lock, because drawing a seed changes the global generator's key and counter and may
  // replace its collector.
  CRYPTO_STATIC_MUTEX_lock_write(&global_seed_drbg_lock);
  if (global_seed_drbg != nullptr) {
    derive_seed(global_seed_drbg, seed);
  } else {
    CRYPTO_sysrand(seed, CTR_DRBG_ENTROPY_LEN);
  }
  CRYPTO_STATIC_MUTEX_unlock_write(&global_seed_drbg_lock);
}

// The global generator is only used with its lock held for writing.
void derive_seed(tree_jitter_drbg *drbg, uint8_t seed[CTR_DRBG_ENTROPY_LEN]) {
  if (drbg == nullptr) fatal("missing generator record");
  bool must_reseed = false;
  uint64_t gen = 0;
  // The new number is stored before the fresh seed is drawn, so a change during the draw shows up
  // as a mismatch on the next call. When a thread record reseeds, the global record compares its
  // own number too and reads the collector before it serves the thread.
  if (generation_number(&gen) && gen != drbg->generation_number) {
    drbg->generation_number = gen;
    must_reseed = true;
  }
  if (drbg->drbg.reseed_counter > drbg->max_generate_calls) must_reseed = true;
  if (must_reseed) {
    uint8_t fresh[CTR_DRBG_ENTROPY_LEN];
    // The recursion is one level deep: a thread record takes the lock and re-enters derive_seed
    // with the global record, which goes to the collector and does not take the lock again.
    if (drbg->is_global) {
      jitter_root_seed(drbg, fresh);
    } else {
      derive_from_global(fresh);
    }
    if (!ctr_drbg_update(&drbg->drbg, fresh, sizeof(fresh))) {
      ZIDUVUD_cleanse(fresh, sizeof(fresh));
      fatal("generator reseed failed");
    }
    // ctr_drbg_update leaves the counter alone. Without this reset a spent budget would stay spent
    // and each later call would reseed again.
    drbg->drbg.reseed_counter = 1;
    drbg->reseed_calls_since_initialization++;
    ZIDUVUD_cleanse(fresh, sizeof(fresh));
  }
  uint8_t additional[32];
  size_t additional_len = 0;
  // Without a generation number, a state duplicated by fork would go unnoticed and both copies
  // would produce the same seeds; 32 fresh bytes per call make them diverge. The length stays 0
  // otherwise, so the unfilled buffer is not read as additional data.
  if (!drbg->is_global && !drbg->ube_protection) {
    CRYPTO_sysrand(additional, sizeof(additional));
    additional_len = sizeof(additional);
  }
  const int ok = CTR_DRBG_generate(&drbg->drbg, seed, CTR_DRBG_ENTROPY_LEN, additional, additional_len);
  ZIDUVUD_cleanse(additional, sizeof(additional));
  if (!ok) fatal("generator refused to generate");
}

tree_jitter_drbg *thread_record(const entropy_source_t *source) {
  return static_cast<tree_jitter_drbg *>(source->state);
}

// ---- method records ----

int opt_out_cpu_jitter_initialize(entropy_source_t *) { return 1; }
// This set keeps no per-thread state, so there is nothing to wipe or free.
void opt_out_cpu_jitter_zeroize_thread(entropy_source_t *) {}
void opt_out_cpu_jitter_free_thread(entropy_source_t *) {}

entropy_source_methods tree_jitter_entropy_source_methods;
entropy_source_methods opt_out_cpu_jitter_entropy_source_methods;
CRYPTO_once_t tree_jitter_methods_once = CRYPTO_ONCE_INIT;
CRYPTO_once_t opt_out_methods_once = CRYPTO_ONCE_INIT;

// Filled at run time because the processor check decides one slot: null there means no
// prediction-resistance source.
void fill_tree_jitter_methods() {
  tree_jitter_entropy_source_methods = {
      tree_jitter_initialize, tree_jitter_zeroize_thread_drbg, tree_jitter_free_thread_drbg,
      tree_jitter_get_seed, entropy_os_get_extra_entropy,
      quzlc::cpu_has_rdrand() ? entropy_cpu_get_prediction_resistance : nullptr, TREE_JITTER_ENTROPY_SOURCE};
}

// The seed comes from the operating system, and the extra entropy from the processor if it has the
// instruction, otherwise from the operating system as well.
void fill_opt_out_methods() {
  opt_out_cpu_jitter_entropy_source_methods = {
      opt_out_cpu_jitter_initialize, opt_out_cpu_jitter_zeroize_thread, opt_out_cpu_jitter_free_thread,
      opt_out_cpu_jitter_get_seed_wrap,
      quzlc::cpu_has_rdrand() ? entropy_cpu_get_extra_entropy : opt_out_cpu_jitter_get_seed_wrap, nullptr,
      OPT_OUT_CPU_JITTER_ENTROPY_SOURCE};
}

const entropy_source_methods *choose_methods() {
  // The acquire load pairs with the release store in the override function, so a reader that sees
  // true also sees the pointer written before it. An installed override wins even if it is null.
  if (allow_entropy_source_methods_override.load(std::memory_order_acquire)) {
    return entropy_source_methods_override;
  }
  if (CRYPTO_get_vm_ube_supported() == 1) {
    CRYPTO_once(&opt_out_methods_once, fill_opt_out_methods);
    return &opt_out_cpu_jitter_entropy_source_methods;
  }
  CRYPTO_once(&tree_jitter_methods_once, fill_tree_jitter_methods);
  return &tree_jitter_entropy_source_methods;
}

int entropy_kind_now() {
  CRYPTO_STATIC_MUTEX_lock_read(&global_entropy_source_lock);
  const entropy_source_methods *m = choose_methods();
  // A null override is reported as the tree source here, whereas the testing getter below returns
  // 0 for it.
  const int id = m == nullptr ? TREE_JITTER_ENTROPY_SOURCE : m->id;
  CRYPTO_STATIC_MUTEX_unlock_read(&global_entropy_source_lock);
  return id == OPT_OUT_CPU_JITTER_ENTROPY_SOURCE ? quzlc::kEntropySourceWithoutJitter
                                                 : quzlc::kEntropySourceJitter;
}

int rdrand_call(uint8_t *out, size_t len) { return CRYPTO_rdrand_multiple8(out, len); }

// Lets the validated-mode query report the active source.
[[gnu::constructor]] void install_entropy_kind_provider() { quzlc::set_entropy_kind_provider(entropy_kind_now); }

}  // namespace

entropy_source_t *get_entropy_source(void) {
  auto *source = static_cast<entropy_source_t *>(ZIDUVUD_zalloc(sizeof(entropy_source_t)));
  if (source == nullptr) return nullptr;
  const entropy_source_methods *m = choose_methods();
  // These four hooks are mandatory. The prediction-resistance hook may be null, so a caller has to
  // test it before use.
  if (m == nullptr || m->initialize == nullptr || m->zeroize_thread == nullptr || m->free_thread == nullptr ||
      m->get_seed == nullptr) {
    ZIDUVUD_free(source);
    return nullptr;
  }
  source->methods = m;
  // Only the handle is freed on failure, so an initialize that does not return 1 has to release
  // its own state.
  if (m->initialize(source) != 1) {
    ZIDUVUD_free(source);
    return nullptr;
  }
  return source;
}

// Affects sources created afterwards, since a source keeps the methods it was given. Passing null
// does not restore the default: the flag stays set and get_entropy_source then returns null.
void override_entropy_source_method_FOR_TESTING(const entropy_source_methods *methods) {
  CRYPTO_STATIC_MUTEX_lock_write(&global_entropy_source_lock);
  entropy_source_methods_override = methods;
  allow_entropy_source_methods_override.store(true, std::memory_order_release);
  CRYPTO_STATIC_MUTEX_unlock_write(&global_entropy_source_lock);
}

int get_entropy_source_method_id_FOR_TESTING(void) {
  CRYPTO_STATIC_MUTEX_lock_read(&global_entropy_source_lock);
  const entropy_source_methods *m = choose_methods();
  const int id = m == nullptr ? 0 : m->id;
  CRYPTO_STATIC_MUTEX_unlock_read(&global_entropy_source_lock);
  return id;
}

int tree_jitter_initialize(entropy_source_t *source) {
  if (source == nullptr) fatal("missing entropy source");
  auto *t = static_cast<tree_jitter_drbg *>(ZIDUVUD_zalloc(sizeof(tree_jitter_drbg)));
  if (t == nullptr) fatal("allocation failed");
  // Has to come before derive_from_global, which would find a null global pointer and fall back to
  // the operating system.
  CRYPTO_once(&global_seed_drbg_once, global_seed_drbg_create);
  t->is_global = 0;
  t->max_generate_calls = kThreadMaxGenerateCalls;
  uint64_t gen = 0;
  // Read before the seed is drawn, so a generation change in between is caught by the first
  // derive_seed call.
  if (generation_number(&gen)) {
    t->ube_protection = 1;
    t->generation_number = gen;
  }
  uint8_t seed[CTR_DRBG_ENTROPY_LEN];
  derive_from_global(seed);
  if (!CTR_DRBG_init(&t->drbg, seed, nullptr, 0)) fatal("thread generator instantiation failed");
  t->reseed_calls_since_initialization = 1;
  ZIDUVUD_cleanse(seed, sizeof(seed));
  source->state = t;
  return 1;
}

// Returns 1 or does not return: failures further down end the process.
int tree_jitter_get_seed(const entropy_source_t *source, uint8_t seed[CTR_DRBG_ENTROPY_LEN]) {
  if (source == nullptr || seed == nullptr) fatal("missing entropy source or output");
  derive_seed(thread_record(source), seed);
  return 1;
}

// Replaces the state instead of clearing it: the update mixes 48 operating-system bytes into key
// and counter, so the old state is gone but the generator can still serve requests. It counts as a
// reseed in both counters.
static void zeroize_record(tree_jitter_drbg *drbg) {
  uint8_t fresh[CTR_DRBG_ENTROPY_LEN];
  CRYPTO_sysrand(fresh, sizeof(fresh));
  if (!ctr_drbg_update(&drbg->drbg, fresh, sizeof(fresh))) fatal("generator zeroize failed");
  ZIDUVUD_cleanse(fresh, sizeof(fresh));
  drbg->drbg.reseed_counter = 1;
  drbg->reseed_calls_since_initialization++;
}

static void zeroize_global() {
  CRYPTO_STATIC_MUTEX_lock_write(&global_seed_drbg_lock);
  if (global_seed_drbg != nullptr) {
    if (!global_seed_drbg->is_global) fatal("inconsistent seed generator record");
    zeroize_record(global_seed_drbg);
  }
  CRYPTO_STATIC_MUTEX_unlock_write(&global_seed_drbg_lock);
}

void tree_jitter_zeroize_thread_drbg(entropy_source_t *source) {
  if (source == nullptr) fatal("missing entropy source");
  // Whichever thread gets here first renews the global generator for the whole process; later
  // calls renew just their own record.
  CRYPTO_once(&global_seed_drbg_zeroize_once, zeroize_global);
  tree_jitter_drbg *t = thread_record(source);
  if (t != nullptr) {
    if (t->is_global) fatal("inconsistent thread generator record");
    zeroize_record(t);
  }
}

// Clearing state makes a repeated zeroize skip the record, while a later seed request ends in the
// missing-record abort of derive_seed.
void tree_jitter_free_thread_drbg(entropy_source_t *source) {
  if (source == nullptr) fatal("missing entropy source");
  ZIDUVUD_free(source->state);
  source->state = nullptr;
}

// The write lock waits for a thread that is drawing a seed. Once the pointer is null,
// derive_from_global serves remaining threads from the operating system.
void tree_jitter_free_global_drbg(void) {
  CRYPTO_STATIC_MUTEX_lock_write(&global_seed_drbg_lock);
  if (global_seed_drbg != nullptr) {
    if (!global_seed_drbg->is_global) fatal("inconsistent seed generator record");
    jent_entropy_collector_free(global_seed_drbg->jitter_collector);
    ZIDUVUD_free(global_seed_drbg);
    global_seed_drbg = nullptr;
  }
  CRYPTO_STATIC_MUTEX_unlock_write(&global_seed_drbg_lock);
}

// The generate figures are the raw reseed_counter values, which read 1 straight after a seeding
// and 2 after one generate call. The outputs are written only when 1 is returned, which needs both
// records to exist.
int get_thread_and_global_tree_drbg_calls_FOR_TESTING(const entropy_source_t *source,
                                                       uint64_t *thread_generate_calls, uint64_t *thread_reseed_calls,
                                                       uint64_t *global_generate_calls,
                                                       uint64_t *global_reseed_calls) {
  if (source == nullptr || thread_generate_calls == nullptr || thread_reseed_calls == nullptr ||
      global_generate_calls == nullptr || global_reseed_calls == nullptr) {
    return 0;
  }
  int ret = 0;
  CRYPTO_STATIC_MUTEX_lock_read(&global_seed_drbg_lock);
  const tree_jitter_drbg *t = thread_record(source);
  if (t != nullptr && global_seed_drbg != nullptr) {
    *thread_generate_calls = t->drbg.reseed_counter;
    *thread_reseed_calls = t->reseed_calls_since_initialization;
    *global_generate_calls = global_seed_drbg->drbg.reseed_counter;
    *global_reseed_calls = global_seed_drbg->reseed_calls_since_initialization;
    ret = 1;
  }
  CRYPTO_STATIC_MUTEX_unlock_read(&global_seed_drbg_lock);
  return ret;
}

// Sets the generate counters that derive_seed compares with its limits; zero leaves a counter
// unchanged. Passing 2^20 + 1 for the thread makes its next request reseed.
int set_thread_and_global_tree_drbg_reseed_counter_FOR_TESTING(entropy_source_t *source,
                                                                uint64_t thread_reseed_calls,
                                                                uint64_t global_reseed_calls) {
  if (source == nullptr) return 0;
  int ret = 0;
  CRYPTO_STATIC_MUTEX_lock_write(&global_seed_drbg_lock);
  tree_jitter_drbg *t = thread_record(source);
  if (t != nullptr && global_seed_drbg != nullptr) {
    if (thread_reseed_calls != 0) t->drbg.reseed_counter = thread_reseed_calls;
    if (global_reseed_calls != 0) global_seed_drbg->drbg.reseed_counter = global_reseed_calls;
    ret = 1;
  }
  CRYPTO_STATIC_MUTEX_unlock_write(&global_seed_drbg_lock);
  return ret;
}

int entropy_os_get_extra_entropy(const entropy_source_t *, uint8_t extra_entropy[CTR_DRBG_ENTROPY_LEN]) {
  CRYPTO_sysrand(extra_entropy, CTR_DRBG_ENTROPY_LEN);
  return 1;
}

int vm_ube_fallback_get_seed(uint8_t seed[CTR_DRBG_ENTROPY_LEN]) {
  CRYPTO_sysrand(seed, CTR_DRBG_ENTROPY_LEN);
  return 1;
}

int opt_out_cpu_jitter_get_seed_wrap(const entropy_source_t *, uint8_t seed[CTR_DRBG_ENTROPY_LEN]) {
  return vm_ube_fallback_get_seed(seed);
}

int entropy_cpu_get_extra_entropy(const entropy_source_t *, uint8_t extra_entropy[CTR_DRBG_ENTROPY_LEN]) {
  return rdrand_multiple8(extra_entropy, CTR_DRBG_ENTROPY_LEN);
}

int entropy_cpu_get_prediction_resistance(const entropy_source_t *, uint8_t pred_resistance[32]) {
  return rdrand_multiple8(pred_resistance, 32);
}

void CRYPTO_sysrand(uint8_t *buf, size_t len) {
  while (len > 0) {
    // A 48-byte seed takes one pass; length 0 makes no system call.
    const size_t todo = len < kSysrandMaxPerCall ? len : kSysrandMaxPerCall;
    g_sysrand_calls.fetch_add(1, std::memory_order_relaxed);
    // There is no error return, so callers may use the buffer unchecked; a failure ends the
    // process here.
    if (getentropy(buf, todo) != 0) {
      static const char kMsg[] = "getentropy failed.\n";
      (void)!write(2, kMsg, sizeof(kMsg) - 1);
      abort();
    }
    buf += todo;
    len -= todo;
  }
}

// A length of 48 or 32 passes the check, 20 does not. Each try asks for the whole buffer again,
// and on a 0 return its contents must not be used.
int hw_rng_multiple8_with_retry_FOR_TESTING(int (*fn)(uint8_t *, size_t), uint8_t *out, size_t len,
                                            size_t tries) {
  if (len == 0 || len % 8 != 0 || tries == 0) return 0;
  for (size_t i = 0; i < tries; i++) {
    if (fn(out, len) == 1) return 1;
  }
  return 0;
}

// The processor check comes first because executing the instruction where it is missing would
// raise an illegal-instruction fault. Up to ten tries absorb a temporary shortage of random
// values.
int rdrand_multiple8(uint8_t *buf, size_t len) {
  if (len == 0 || len % 8 != 0 || !quzlc::cpu_has_rdrand()) return 0;
  return hw_rng_multiple8_with_retry_FOR_TESTING(rdrand_call, buf, len, 10);
}

// Reports failure without touching the buffer, as no such instruction is used here.
int rndr_multiple8(uint8_t *, size_t) { return 0; }

int have_hw_rng_x86_64_for_testing(void) { return quzlc::cpu_has_rdrand() ? 1 : 0; }
int have_hw_rng_aarch64_for_testing(void) { return 0; }

namespace quzlc::rand {
uint64_t sysrand_calls_for_testing() { return g_sysrand_calls.load(); }
}  // namespace quzlc::rand
