// Helpers of the AEAD tests: hex, error-queue reasons, forcing the capability
// vector.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quzlc/aead.h>
#include <quzlc/err.h>

#include "core/cpucap.h"
#include "cpu_raw.h"
#include "vectors.h"

namespace aead_test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &s) { return quzlc_test::from_hex(s); }
inline Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Reason of the most recent error, then the queue is cleared.
inline int last_reason() {
  const uint32_t e = ERR_peek_last_error();
  ERR_clear_error();
  return (int)(e & 0xfff);
}

// Replaces the capability vector for the scope of the object.
class CapScope {
 public:
  explicit CapScope(const uint32_t clear[4], const uint32_t add[4] = nullptr) {
    memcpy(saved_, ZIDUVUD_ia32cap_P, sizeof(saved_));
    for (int i = 0; i < 4; i++) {
      ZIDUVUD_ia32cap_P[i] &= ~clear[i];
      if (add != nullptr) ZIDUVUD_ia32cap_P[i] |= add[i];
    }
  }
  ~CapScope() { memcpy(ZIDUVUD_ia32cap_P, saved_, sizeof(saved_)); }

 private:
  uint32_t saved_[4];
};

struct CapVariant {
  const char *name;
  uint32_t clear[4];
  uint32_t add[4] = {};  // bits to set (the AVX-512 test hook's AVX512F)
};

// AVX512F for the "avx512" row where raw CPUID confirms the AVX-512 AES-GCM
// features (the row is then the native one with the AVX-512 engine), else
// nothing (the row repeats the native one).
inline CapVariant avx512_row() {
  CapVariant v{"avx512", {0, 0, 0, 0}};
  if (quzlc_test::missing_avx512_gcm().empty()) v.add[2] = 1u << 16;
  return v;
}

// Every vector path, then none: word 1 bits AES-NI 25, SSSE3 9, SSE4.1 19,
// PCLMULQDQ 1; word 2 bit 5 AVX2; word 3 bit 9 VAES. Where the processor has
// VAES, "native" runs AES-GCM on the 256-bit VAES kernel and "no_vaes" on the
// six-block AES-NI one, with every other path as chosen natively; "avx512"
// runs it on the AVX-512 engine through the test hook where the processor
// has the features.
inline const std::vector<CapVariant> &cap_variants() {
  static const std::vector<CapVariant> v = {
      avx512_row(),
      {"native", {0, 0, 0, 0}},
      {"no_vaes", {0, 0, 0, 1u << 9}},
      {"no_avx2", {0, 0, 1u << 5, 0}},
      {"no_sse41_avx2", {0, 1u << 19, 1u << 5, 0}},
      {"no_aesni", {0, 1u << 25, 0, 0}},
      {"portable", {0, (1u << 25) | (1u << 9) | (1u << 19) | (1u << 1), 1u << 5, 0}},
  };
  return v;
}

// Seals with the AEAD layer; ciphertext || tag.
inline bool seal(const EVP_AEAD_CTX *ctx, const Bytes &nonce, const Bytes &ad, const Bytes &pt,
                 Bytes *out) {
  out->assign(pt.size() + EVP_AEAD_max_overhead(ctx->aead), 0);
  size_t n = 0;
  if (!EVP_AEAD_CTX_seal(ctx, out->data(), &n, out->size(), nonce.data(), nonce.size(),
                         pt.data(), pt.size(), ad.data(), ad.size()))
    return false;
  out->resize(n);
  return true;
}

inline bool open(const EVP_AEAD_CTX *ctx, const Bytes &nonce, const Bytes &ad, const Bytes &ct,
                 Bytes *out) {
  out->assign(ct.size(), 0);
  size_t n = 0;
  if (!EVP_AEAD_CTX_open(ctx, out->data(), &n, out->size(), nonce.data(), nonce.size(),
                         ct.data(), ct.size(), ad.data(), ad.size()))
    return false;
  out->resize(n);
  return true;
}

}  // namespace aead_test
