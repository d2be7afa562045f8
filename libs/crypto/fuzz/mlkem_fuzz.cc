// Fuzz target for the ML-KEM decoders: encapsulation keys (modulus check and
// encapsulation), decapsulation keys (hash check and decapsulation) and
// ciphertexts (decapsulation under a fixed honest key), all three sets. Every
// input runs on the portable backend and, where the processor has it, on AVX2
// too; the two must give the same result and bytes. A crash, a sanitizer
// report or a difference is a finding.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <quzlc/mlkem.h>

#include "core/cpucap.h"
#include "mlkem/internal.h"

namespace {

struct Set {
  int k;
  size_t ek, dk, ct;
  void (*keypair)(uint8_t *, uint8_t *, const uint8_t *);
  int (*enc)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *);
  int (*dec)(uint8_t *, const uint8_t *, const uint8_t *);
  int (*check_pk)(const uint8_t *);
  int (*check_sk)(const uint8_t *);
};

const Set kSets[] = {
    {2, 800, 1632, 768, mlkem512_keypair_derand, mlkem512_enc_derand, mlkem512_dec, mlkem512_check_pk,
     mlkem512_check_sk},
    {3, 1184, 2400, 1088, mlkem768_keypair_derand, mlkem768_enc_derand, mlkem768_dec, mlkem768_check_pk,
     mlkem768_check_sk},
    {4, 1568, 3168, 1568, mlkem1024_keypair_derand, mlkem1024_enc_derand, mlkem1024_dec, mlkem1024_check_pk,
     mlkem1024_check_sk},
};

// The input bytes, repeated or cut to n.
std::vector<uint8_t> shaped(const uint8_t *data, size_t size, size_t n) {
  std::vector<uint8_t> v(n, 0);
  for (size_t i = 0; size > 0 && i < n; i++) v[i] = data[i % size];
  return v;
}

struct Result {
  int r1 = 0, r2 = 0;
  std::vector<uint8_t> a, b;
  bool operator==(const Result &o) const { return r1 == o.r1 && r2 == o.r2 && a == o.a && b == o.b; }
};

Result run(const Set &s, int mode, const std::vector<uint8_t> &in) {
  Result res;
  static const uint8_t kSeed[64] = {7, 7, 7};
  static const uint8_t kMsg[32] = {9, 9, 9};
  switch (mode) {
    case 0: {  // encapsulation key
      res.a.assign(s.ct, 0);
      res.b.assign(32, 0);
      res.r1 = s.check_pk(in.data());
      res.r2 = s.enc(res.a.data(), res.b.data(), in.data(), kMsg);
      break;
    }
    case 1: {  // decapsulation key with an honest ciphertext under its embedded ek
      std::vector<uint8_t> ct(s.ct), ss(32);
      res.r1 = s.check_sk(in.data());
      if (s.check_pk(in.data() + 384 * s.k) == 0) s.enc(ct.data(), ss.data(), in.data() + 384 * s.k, kMsg);
      res.b.assign(32, 0);
      res.r2 = s.dec(res.b.data(), ct.data(), in.data());
      break;
    }
    default: {  // ciphertext under a fixed key
      std::vector<uint8_t> ek(s.ek), dk(s.dk);
      s.keypair(ek.data(), dk.data(), kSeed);
      res.b.assign(32, 0);
      res.r2 = s.dec(res.b.data(), in.data(), dk.data());
      break;
    }
  }
  return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const Set &s = kSets[data[0] % 3];
  const int mode = (data[0] / 3) % 3;
  const size_t n = mode == 0 ? s.ek : mode == 1 ? s.dk : s.ct;
  const std::vector<uint8_t> in = shaped(data + 1, size - 1, n);

  const uint32_t saved = ZIDUVUD_ia32cap_P[2];
  ZIDUVUD_ia32cap_P[2] &= ~0x120u;
  const Result portable = run(s, mode, in);
  ZIDUVUD_ia32cap_P[2] = saved;
  if (quzlc::mlkem::mlkem_use_avx2() && !(run(s, mode, in) == portable)) abort();
  return 0;
}
