// Random bytes, entropy sources and fork detection: counters of the
// per-thread generators, a real fork (child and parent must draw different
// bytes), the mocked generation sources, the seed tree's reseed counters, and
// exit-time clearing with a thread still drawing. Tests that change
// process-wide state for good run in a re-executed child (death-test style
// "threadsafe"), so they start with untouched state.
#include <gtest/gtest.h>
#include <quzlc/crypto.h>
#include <quzlc/mem.h>
#include <quzlc/rand.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "openssl_oracle.h"
#include "rand/internal.h"
#include "rand/platform/jitterentropy.h"
#include "test_util.h"

using namespace kdf_test;

namespace {

// Runs body on a new thread (a thread without generators yet).
template <typename F>
void on_fresh_thread(F body) {
  std::thread t(body);
  t.join();
}

TEST(Rand, CountersOfAThreadWithForkDetection) {
  uint64_t gen = 0;
  ASSERT_EQ(1, CRYPTO_get_ube_generation_number(&gen)) << "this kernel lacks MADV_WIPEONFORK";
  on_fresh_thread([] {
    uint8_t buf[32];
    EXPECT_EQ(1, RAND_bytes(buf, 0));
    EXPECT_EQ(0u, get_private_thread_generate_calls_since_seed());  // no state yet
    EXPECT_EQ(1, RAND_bytes(buf, sizeof(buf)));
    EXPECT_EQ(1u, get_private_thread_generate_calls_since_seed());
    EXPECT_EQ(0u, get_private_thread_reseed_calls_since_initialization());
    // With detection and no fork, a second request does not reseed.
    EXPECT_EQ(1, RAND_bytes(buf, sizeof(buf)));
    EXPECT_EQ(2u, get_private_thread_generate_calls_since_seed());
    EXPECT_EQ(0u, get_private_thread_reseed_calls_since_initialization());
    // The public generator is separate.
    EXPECT_EQ(1, RAND_public_bytes(buf, sizeof(buf)));
    EXPECT_EQ(1u, get_public_thread_generate_calls_since_seed());
    EXPECT_EQ(2u, get_private_thread_generate_calls_since_seed());
    // 200000 bytes: 65536 * 3 + 3392, four generate calls.
    std::vector<uint8_t> big(200000);
    EXPECT_EQ(1, RAND_bytes(big.data(), big.size()));
    EXPECT_EQ(6u, get_private_thread_generate_calls_since_seed());
  });
}

TEST(Rand, ReseedsAfter4096Generates) {
  on_fresh_thread([] {
    uint8_t b[1];
    for (int i = 0; i < 4096; i++) RAND_bytes(b, 1);
    EXPECT_EQ(4096u, get_private_thread_generate_calls_since_seed());
    EXPECT_EQ(0u, get_private_thread_reseed_calls_since_initialization());
    RAND_bytes(b, 1);
    EXPECT_EQ(1u, get_private_thread_generate_calls_since_seed());
    EXPECT_EQ(1u, get_private_thread_reseed_calls_since_initialization());
  });
}

TEST(Rand, OutputsDifferAndLookRandom) {
  uint8_t a[64], b[64];
  RAND_bytes(a, sizeof(a));
  RAND_bytes(b, sizeof(b));
  EXPECT_NE(hex(a, 64), hex(b, 64));
  uint8_t user[32] = {1};
  RAND_bytes_with_user_prediction_resistance(a, sizeof(a), user);
  EXPECT_NE(hex(a, 64), hex(b, 64));
  // Bit balance over 1 MiB (loose bounds; catches constant or stuck output).
  std::vector<uint8_t> big(1 << 20);
  RAND_bytes(big.data(), big.size());
  size_t ones = 0;
  for (uint8_t v : big) ones += __builtin_popcount(v);
  const double ratio = static_cast<double>(ones) / (big.size() * 8.0);
  EXPECT_NEAR(0.5, ratio, 0.002);
}

// Reads exactly n bytes from fd.
bool read_all(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

TEST(Rand, ForkedChildDrawsDifferentBytes) {
  uint8_t warm[16];
  RAND_bytes(warm, sizeof(warm));  // the parent's generator exists before the fork
  RAND_public_bytes(warm, sizeof(warm));
  const uint64_t reseeds_before = get_private_thread_reseed_calls_since_initialization();
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t out[64 + 8];
    RAND_bytes(out, 32);
    RAND_public_bytes(out + 32, 32);
    const uint64_t reseeds = get_private_thread_reseed_calls_since_initialization();
    memcpy(out + 64, &reseeds, 8);
    const bool ok = write(fds[1], out, sizeof(out)) == static_cast<ssize_t>(sizeof(out));
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  uint8_t parent[64];
  RAND_bytes(parent, 32);
  RAND_public_bytes(parent + 32, 32);
  uint8_t child[72];
  ASSERT_TRUE(read_all(fds[0], child, sizeof(child)));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(hex(parent, 32), hex(child, 32));
  EXPECT_NE(hex(parent + 32, 32), hex(child + 32, 32));
  uint64_t child_reseeds;
  memcpy(&child_reseeds, child + 64, 8);
  EXPECT_EQ(reseeds_before + 1, child_reseeds);                                       // the child reseeded once
  EXPECT_EQ(reseeds_before, get_private_thread_reseed_calls_since_initialization());  // the parent did not
}

TEST(Rand, ForkGenerationMovesOnlyInTheChild) {
  const uint64_t before = CRYPTO_get_fork_ube_generation();
  ASSERT_NE(0u, before);
  EXPECT_EQ(before, CRYPTO_get_fork_ube_generation());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(CRYPTO_get_fork_ube_generation() == before + 1 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(before, CRYPTO_get_fork_ube_generation());
  EXPECT_EQ(0, CRYPTO_get_vm_ube_supported());
  EXPECT_STREQ("/dev/sysgenid", CRYPTO_get_sysgenid_path());
  EXPECT_EQ(0, CRYPTO_get_ube_generation_number(nullptr));
}

class RandIsolated : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RandIsolated, WithoutDetectionEveryRequestButTheFirstReseeds) {
  auto body1 = []() {
    CRYPTO_fork_detect_ignore_wipeonfork_FOR_TESTING();
    uint64_t gen = 7;
    if (CRYPTO_get_ube_generation_number(&gen) != 0 || gen != 7) _exit(2);
    uint8_t b[16];
    RAND_bytes(b, sizeof(b));
    if (get_private_thread_generate_calls_since_seed() != 1) _exit(3);
    if (get_private_thread_reseed_calls_since_initialization() != 0) _exit(4);
    RAND_bytes(b, sizeof(b));
    if (get_private_thread_generate_calls_since_seed() != 1) _exit(5);
    if (get_private_thread_reseed_calls_since_initialization() != 1) _exit(6);
    _exit(0);
  };
  EXPECT_EXIT(body1(), testing::ExitedWithCode(0), "");
}

TEST_F(RandIsolated, MockedGenerationSources) {
  auto body2 = []() {
    CRYPTO_fork_detect_ignore_wipeonfork_FOR_TESTING();
    uint64_t g0 = 0, g = 0;
    if (CRYPTO_get_ube_generation_number(&g0) != 0) _exit(2);
    allow_mocked_ube_detection_FOR_TESTING();
    // A fork value of 0 counts as available with mocking on.
    if (CRYPTO_get_ube_generation_number(&g0) != 1) _exit(3);
    set_fork_ube_generation_number_FOR_TESTING(5);
    if (CRYPTO_get_ube_generation_number(&g) != 1 || g != g0 + 1) _exit(4);
    if (CRYPTO_get_ube_generation_number(&g) != 1 || g != g0 + 1) _exit(5);
    set_fork_ube_generation_number_FOR_TESTING(6);
    set_vm_ube_generation_number_FOR_TESTING(9);
    if (CRYPTO_get_ube_generation_number(&g) != 1 || g != g0 + 2) _exit(6);
    // A thread generator reseeds when the number moves.
    uint8_t b[16];
    RAND_bytes(b, sizeof(b));
    RAND_bytes(b, sizeof(b));
    if (get_private_thread_reseed_calls_since_initialization() != 0) _exit(7);
    set_vm_ube_generation_number_FOR_TESTING(10);
    RAND_bytes(b, sizeof(b));
    if (get_private_thread_reseed_calls_since_initialization() != 1) _exit(8);
    disable_mocked_ube_detection_FOR_TESTING();
    if (CRYPTO_get_ube_generation_number(&g) != 0) _exit(9);
    _exit(0);
  };
  EXPECT_EXIT(body2(), testing::ExitedWithCode(0), "");
}

TEST(Entropy, SourceKindAndTreeReseedCounters) {
  EXPECT_EQ(TREE_JITTER_ENTROPY_SOURCE, get_entropy_source_method_id_FOR_TESTING());
  EXPECT_EQ(1, FIPS_is_entropy_cpu_jitter());
  entropy_source_t *source = get_entropy_source();
  ASSERT_NE(nullptr, source);
  uint8_t seed[CTR_DRBG_ENTROPY_LEN], seed2[CTR_DRBG_ENTROPY_LEN];
  ASSERT_EQ(1, source->methods->get_seed(source, seed));
  ASSERT_EQ(1, source->methods->get_seed(source, seed2));
  EXPECT_NE(hex(seed, 48), hex(seed2, 48));
  uint64_t tg, tr, gg, gr;
  ASSERT_EQ(1, get_thread_and_global_tree_drbg_calls_FOR_TESTING(source, &tg, &tr, &gg, &gr));
  EXPECT_EQ(3u, tg);  // instantiated (1) and two seeds
  EXPECT_EQ(1u, tr);
  // Past its budget of 2^20 seeds the thread generator reseeds from the
  // global one.
  ASSERT_EQ(1, set_thread_and_global_tree_drbg_reseed_counter_FOR_TESTING(source, (uint64_t{1} << 20) + 1, 0));
  ASSERT_EQ(1, get_thread_and_global_tree_drbg_calls_FOR_TESTING(source, &tg, &tr, &gg, &gr));
  const uint64_t gg_before = gg;
  const uint64_t gr_before = gr;
  ASSERT_EQ(1, source->methods->get_seed(source, seed));
  ASSERT_EQ(1, get_thread_and_global_tree_drbg_calls_FOR_TESTING(source, &tg, &tr, &gg, &gr));
  EXPECT_EQ(2u, tr);
  EXPECT_EQ(2u, tg);  // reseeded (1), then one seed
  EXPECT_EQ(gg_before + 1, gg);
  EXPECT_EQ(gr_before, gr);
  // Past 2^24 the global generator takes a fresh root seed; a collector
  // read that fails once is replaced and the second read is used.
  quzlc::rand::jent_fail_next_reads_for_testing(1);
  ASSERT_EQ(1, set_thread_and_global_tree_drbg_reseed_counter_FOR_TESTING(source, (uint64_t{1} << 20) + 1,
                                                                          (uint64_t{1} << 24) + 1));
  ASSERT_EQ(1, source->methods->get_seed(source, seed));
  ASSERT_EQ(1, get_thread_and_global_tree_drbg_calls_FOR_TESTING(source, &tg, &tr, &gg, &gr));
  EXPECT_EQ(gr_before + 1, gr);
  EXPECT_EQ(2u, gg);
  quzlc::rand::jent_fail_next_reads_for_testing(0);
  source->methods->free_thread(source);
  EXPECT_EQ(0, get_thread_and_global_tree_drbg_calls_FOR_TESTING(source, &tg, &tr, &gg, &gr));
  ZIDUVUD_free(source);
}

TEST(Entropy, OperatingSystemAndProcessorSources) {
  const uint64_t calls = quzlc::rand::sysrand_calls_for_testing();
  std::vector<uint8_t> buf(600);
  CRYPTO_sysrand(buf.data(), buf.size());
  EXPECT_EQ(calls + 3, quzlc::rand::sysrand_calls_for_testing());  // 256 + 256 + 88
  uint8_t b[48];
  EXPECT_EQ(0, rdrand_multiple8(b, 12));
  EXPECT_EQ(0, rdrand_multiple8(b, 0));
  EXPECT_EQ(0, rndr_multiple8(b, 16));
  if (have_hw_rng_x86_64_for_testing()) {
    EXPECT_EQ(1, rdrand_multiple8(b, 48));
  }
  EXPECT_EQ(0, have_hw_rng_aarch64_for_testing());
  static int calls_made;
  calls_made = 0;
  auto fail_twice = [](uint8_t *, size_t) { return ++calls_made < 3 ? 0 : 1; };
  EXPECT_EQ(1, hw_rng_multiple8_with_retry_FOR_TESTING(fail_twice, b, 16, 3));
  calls_made = 0;
  EXPECT_EQ(0, hw_rng_multiple8_with_retry_FOR_TESTING(fail_twice, b, 16, 2));
  EXPECT_EQ(0, hw_rng_multiple8_with_retry_FOR_TESTING(fail_twice, b, 12, 5));
}

TEST_F(RandIsolated, FailuresEndTheProcess) {
  // A collector failing three reads in a row.
  auto body3 = []() {
    quzlc::rand::jent_fail_next_reads_for_testing(3);
    uint8_t b[16];
    RAND_bytes(b, sizeof(b));
  };
  EXPECT_DEATH(body3(), "three reads");
  // An override record without get_seed: no entropy source.
  auto body4 = []() {
    static const entropy_source_methods broken = {tree_jitter_initialize,
                                                  tree_jitter_zeroize_thread_drbg,
                                                  tree_jitter_free_thread_drbg,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  7};
    override_entropy_source_method_FOR_TESTING(&broken);
    if (get_entropy_source_method_id_FOR_TESTING() != 7) _exit(2);
    if (get_entropy_source() != nullptr) _exit(3);
    uint8_t b[16];
    RAND_bytes(b, sizeof(b));
  };
  EXPECT_DEATH(body4(), "no entropy source");
  EXPECT_DEATH(RAND_bytes_with_user_prediction_resistance(nullptr, 0, nullptr), "prediction-resistance");
}

TEST_F(RandIsolated, ClearingAtExitNeverHangsADrawingThread) {
  auto body5 = []() {
    uint8_t b[32];
    RAND_bytes(b, sizeof(b));
    rand_thread_local_state_clear_all_FOR_TESTING();
    rand_thread_local_state_clear_all_FOR_TESTING();  // a second call does nothing
    // A cleared generator still answers (from the kernel) instead of blocking.
    uint8_t c[32];
    RAND_bytes(c, sizeof(c));
    if (memcmp(b, c, 32) == 0) _exit(2);
    std::thread([] {
      uint8_t d[32];
      RAND_bytes(d, sizeof(d));  // a new thread's first state after the clearing
    }).join();
    _exit(0);
  };
  EXPECT_EXIT(body5(), testing::ExitedWithCode(0), "");
  // Threads drawing in a loop while the process exits through the exit
  // handlers: the exit completes.
  auto body6 = []() {
    std::atomic<int> started{0};
    for (int i = 0; i < 4; i++) {
      std::thread([&started] {
        uint8_t d[64];
        started++;
        for (;;) RAND_bytes(d, sizeof(d));
      }).detach();
    }
    while (started.load() < 4) std::this_thread::yield();
    exit(0);
  };
  EXPECT_EXIT(body6(), testing::ExitedWithCode(0), "");
}

}  // namespace
