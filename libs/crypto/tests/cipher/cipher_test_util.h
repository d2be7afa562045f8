// Helpers of the cipher tests: hex, forcing the capability vector, and the
// table of AES implementations each test runs over.
#pragma once

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dead_stack.h"
#include "cipher/internal.h"
#include "cpu_raw.h"
#include "support/hex.hpp"
#include "vectors.h"

namespace cipher_test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &s) { return quzlc_test::from_hex(s); }
inline std::string to_hex(const uint8_t *p, size_t n) { return zul::test::to_hex(p, n); }
inline std::string to_hex(const Bytes &b) { return zul::test::to_hex(b); }

// Replaces the capability vector for the scope of the object.
class CapScope {
 public:
  explicit CapScope(const uint32_t cap[4]) {
    memcpy(saved_, ZIDUVUD_ia32cap_P, sizeof(saved_));
    memcpy(ZIDUVUD_ia32cap_P, cap, sizeof(saved_));
  }
  ~CapScope() { memcpy(ZIDUVUD_ia32cap_P, saved_, sizeof(saved_)); }

 private:
  uint32_t saved_[4];
};

// Capability vectors that force each AES implementation (and, for GCM, each
// GHASH row): the real vector with bits removed.
struct CapVariant {
  const char *name;
  uint32_t clear[4];  // bits to clear per word
  bool (*available)();
  uint32_t add[4] = {};  // bits to set per word (the AVX-512 test hook's AVX512F)
};

inline bool always() { return true; }
inline bool has_aesni() { return quzlc::cpu_has_aesni() && quzlc::cpu_has_ssse3(); }
inline bool has_ssse3() { return quzlc::cpu_has_ssse3(); }
inline bool has_clmul() { return quzlc::cpu_has_pclmul() && quzlc::cpu_has_fxsr() && quzlc::cpu_has_ssse3(); }
inline bool has_avx_gcm() {
  return has_clmul() && quzlc::cpu_has_avx() && quzlc::cpu_has_movbe() && quzlc::cpu_has_aesni();
}

inline bool has_vaes_gcm() { return has_avx_gcm() && crypto_gcm_vaes_avx2_enabled(); }

// The AVX-512 row: the processor's own CPUID (not the vector, whose set-up
// clears AVX512F) confirms every feature the kernels use, and the vector
// hides none of the others the library's choice reads.
inline bool has_avx512_gcm() { return has_avx_gcm() && quzlc_test::missing_avx512_gcm().empty(); }

constexpr uint32_t kAesNi = 1u << 25, kSsse3 = 1u << 9, kPclmul = 1u << 1, kAvx = 1u << 28,
                   kMovbe = 1u << 22;
constexpr uint32_t kVaes = 1u << 9;  // word 3
constexpr uint32_t kAvx512f = 1u << 16;  // word 2

// Rows of the AES and GHASH choice, from the fastest down.
inline const std::vector<CapVariant> &cap_variants() {
  static const std::vector<CapVariant> v = {
      {"avx512", {0, 0, 0, 0}, has_avx512_gcm, {0, 0, kAvx512f, 0}},
      {"vaes_avx2", {0, 0, 0, 0}, has_vaes_gcm},
      {"aesni_avx", {0, 0, 0, kVaes}, has_avx_gcm},
      {"aesni_clmul", {0, kAvx, 0, 0}, has_aesni},
      {"ghash_ssse3", {0, kAesNi | kPclmul | kAvx, 0, 0}, has_ssse3},
      {"portable", {0, kAesNi | kPclmul | kAvx | kSsse3, 0, 0}, always},
  };
  return v;
}

inline void cap_for(const CapVariant &v, uint32_t out[4]) {
  for (int i = 0; i < 4; i++) out[i] = (ZIDUVUD_ia32cap_P[i] & ~v.clear[i]) | v.add[i];
}

// The AES implementations with their own entry points.
struct AesImpl {
  const char *name;
  bool (*available)();
  int (*set_enc)(const uint8_t *, int, AES_KEY *);
  int (*set_dec)(const uint8_t *, int, AES_KEY *);
  void (*enc)(const uint8_t *, uint8_t *, const AES_KEY *);
  void (*dec)(const uint8_t *, uint8_t *, const AES_KEY *);
  void (*ctr32)(const uint8_t *, uint8_t *, size_t, const AES_KEY *, const uint8_t *);
};

inline int nohw_set_enc(const uint8_t *k, int bits, AES_KEY *key) {
  return aes_nohw_set_encrypt_key(k, (unsigned)bits, key);
}
inline int nohw_set_dec(const uint8_t *k, int bits, AES_KEY *key) {
  return aes_nohw_set_decrypt_key(k, (unsigned)bits, key);
}

const std::vector<AesImpl> &aes_impls();

// Whether `fn(arg)` leaves any needle in the stack below the caller's frame.
inline bool dead_stack_holds(const std::vector<Bytes> &needles, void (*fn)(void *), void *arg) {
  return quzlc_test::dead_stack_holds(needles, [&] { fn(arg); });
}

// Two writable pages, each between inaccessible ones: buffers placed at
// either end show that a kernel touches nothing outside them.
class GuardedPages {
 public:
  GuardedPages() {
    page_ = (size_t)sysconf(_SC_PAGESIZE);
    base_ = static_cast<uint8_t *>(
        mmap(nullptr, 5 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) base_ = nullptr;
    if (base_ != nullptr) {
      mprotect(base_, page_, PROT_NONE);
      mprotect(base_ + 2 * page_, page_, PROT_NONE);
      mprotect(base_ + 4 * page_, page_, PROT_NONE);
    }
  }
  ~GuardedPages() {
    if (base_ != nullptr) munmap(base_, 5 * page_);
  }
  bool ok() const { return base_ != nullptr; }
  // n bytes ending at a guard page (end) or starting right after one.
  uint8_t *region(int which, size_t n, bool at_end) const {
    uint8_t *page = base_ + (which == 0 ? 1 : 3) * page_;
    return at_end ? page + page_ - n : page;
  }

 private:
  size_t page_ = 0;
  uint8_t *base_ = nullptr;
};


}  // namespace cipher_test
