// Helpers of the ML-DSA tests: hex, the oracle vector file, and a guard that
// forces the portable backend by clearing AVX2 from the capability vector.
#pragma once

#include <stdint.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cpucap.h"

namespace mldsa_test {

using Bytes = std::vector<uint8_t>;

inline Bytes from_hex(const std::string &h) {
  Bytes out;
  if (h == "-") return out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::vector<std::vector<std::string>> read_vectors() {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(QUZLC_MLDSA_VECTORS);
  EXPECT_TRUE(in.good()) << "missing " << QUZLC_MLDSA_VECTORS;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::vector<std::string> f;
    std::string w;
    while (ss >> w) f.push_back(w);
    if (!f.empty()) rows.push_back(f);
  }
  return rows;
}

inline bool has_avx2_hw() {
  uint32_t a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b >> 5) & 1;
}

// While alive, the ML-DSA code takes its portable path (or, with avx2 true,
// its AVX2 path when the processor has it).
class Backend {
 public:
  explicit Backend(bool avx2) : saved_(ZIDUVUD_ia32cap_P[2]) {
    if (avx2)
      ZIDUVUD_ia32cap_P[2] |= has_avx2_hw() ? 0x20u : 0u;
    else
      ZIDUVUD_ia32cap_P[2] &= ~0x20u;
  }
  ~Backend() { ZIDUVUD_ia32cap_P[2] = saved_; }

 private:
  uint32_t saved_;
};

// The three parameter sets behind one table.
struct Set {
  int n;
  size_t pk, sk, sig;
  int (*keypair_internal)(uint8_t *, uint8_t *, const uint8_t *);
  int (*pack_pk_from_sk)(uint8_t *, const uint8_t *);
  int (*sign)(const uint8_t *, uint8_t *, size_t *, const uint8_t *, size_t, const uint8_t *, size_t);
  int (*extmu_sign)(const uint8_t *, uint8_t *, size_t *, const uint8_t *, size_t);
  int (*sign_internal)(const uint8_t *, uint8_t *, size_t *, const uint8_t *, size_t, const uint8_t *, size_t,
                       const uint8_t *);
  int (*extmu_sign_internal)(const uint8_t *, uint8_t *, size_t *, const uint8_t *, size_t, const uint8_t *,
                             size_t, const uint8_t *);
  int (*verify)(const uint8_t *, const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *, size_t);
  int (*extmu_verify)(const uint8_t *, const uint8_t *, size_t, const uint8_t *, size_t);
  int (*verify_internal)(const uint8_t *, const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *,
                         size_t);
  int omega, k;
  size_t hint_offset;
};

const Set &set_for(int n);
const Set *all_sets();

}  // namespace mldsa_test
