// The RDRAND word fill over a scripted step: rejected words, no retry within
// a call, nothing touched for an empty request.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "rand/internal.h"
#include "rand/rdrand.h"

namespace {

struct Draw {
  int ok;
  uint64_t word;
};

std::vector<Draw> g_script;
size_t g_next;

int scripted_step(uint64_t *out) {
  if (g_next >= g_script.size()) {
    ADD_FAILURE() << "step called more often than scripted";
    return 0;
  }
  const Draw d = g_script[g_next++];
  *out = d.word;
  return d.ok;
}

TEST(RdrandMultiple8, ScriptedDraws) {
  constexpr uint64_t kAllOnes = ~uint64_t{0};
  struct Case {
    const char *name;
    std::vector<Draw> script;
    size_t len;
    int result;
    size_t steps_used;
    size_t bytes_written;  // leading bytes that hold the drawn words
  };
  const Case cases[] = {
      {"len 0 runs no draw", {}, 0, 1, 0, 0},
      {"two good words", {{1, 0x0807060504030201}, {1, 0x100f0e0d0c0b0a09}}, 16, 1, 2, 16},
      {"word 0 is rejected", {{1, 0x1111}, {1, 0}}, 16, 0, 2, 8},
      {"all-ones word is rejected", {{1, kAllOnes}}, 16, 0, 1, 0},
      {"failed draw ends the call without retry", {{1, 0x2222}, {0, 0x3333}}, 24, 0, 2, 8},
      {"0 with failure flag", {{0, 0}}, 8, 0, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_script = c.script;
    g_next = 0;
    std::vector<uint8_t> buf(c.len + 8, 0xaa);
    EXPECT_EQ(c.result, CRYPTO_rdrand_multiple8_with_step_FOR_TESTING(scripted_step, buf.data(), c.len));
    EXPECT_EQ(c.steps_used, g_next);
    for (size_t i = 0; i < c.bytes_written; i++) {
      const uint64_t w = c.script[i / 8].word;
      EXPECT_EQ(static_cast<uint8_t>(w >> (8 * (i % 8))), buf[i]) << "byte " << i;
    }
    for (size_t i = c.bytes_written; i < buf.size(); i++) EXPECT_EQ(0xaa, buf[i]) << "byte " << i;
  }
}

TEST(RdrandMultiple8, HardwareFillsWhereAvailable) {
  if (!have_hw_rng_x86_64_for_testing()) GTEST_SKIP() << "missing: RDRAND";
  uint8_t buf[48];
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(1, CRYPTO_rdrand_multiple8(buf, 0));
  // A spurious failure is possible in principle; the wrapper retries, the
  // kernel must not, so only the wrapper is asked for success here.
  EXPECT_EQ(1, rdrand_multiple8(buf, sizeof buf));
  uint8_t zero[48] = {};
  EXPECT_NE(0, memcmp(buf, zero, sizeof buf));
}

}  // namespace
