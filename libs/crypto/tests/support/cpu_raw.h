// What the processor and the operating system really offer, read straight
// from CPUID leaf 7 and XGETBV, not from the library's capability vector
// (whose load-time set-up clears AVX512F). Tests and benchmarks of the
// AVX-512 and IFMA kernels skip with the text of missing_*(), which names
// every feature that is absent ("missing: AVX512F, VAES"). The AES-GCM and
// XTS ones reach their kernels through the library's own choice, which reads
// the capability vector: there missing_*() also names what the vector hides
// of the rest (the override of the environment, ZIDUVUD_ia32cap, can remove
// AVX512DQ, VAES, ...; the hook sets AVX512F only), so that under such an
// override they skip instead of finding the library on another path.
//
// The test hook enable_avx512_for_testing() sets AVX512F (word 2 bit 16) in
// the capability vector, so that the library's choices take the AVX-512
// rows, but only after this check has confirmed AVX512F, DQ, BW and VL and
// the operating system's saving of the opmask and upper vector registers;
// otherwise it refuses and changes nothing. The override of the environment
// can still remove VAES or VPCLMULQDQ afterwards: the hook sets no other bit.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "core/cpucap.h"

namespace quzlc_test {

struct CpuRaw {
  bool avx512f = false, avx512dq = false, avx512bw = false, avx512vl = false;
  bool avx512ifma = false, vaes = false, vpclmulqdq = false, vbmi2 = false;
  // XCR0 bits 1, 2 (SSE and AVX state) and 5-7 (opmask, upper halves of
  // zmm0-15, zmm16-31): the operating system saves what the kernels use.
  bool os_zmm = false;
};

inline CpuRaw cpu_raw() {
  CpuRaw r;
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0), "c"(0));
  if (a < 7) return r;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
  const bool osxsave = (c >> 27) & 1;
  if (osxsave) {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    r.os_zmm = (lo & 0xe6) == 0xe6;
  }
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  r.avx512f = (b >> 16) & 1;
  r.avx512dq = (b >> 17) & 1;
  r.avx512ifma = (b >> 21) & 1;
  r.avx512bw = (b >> 30) & 1;
  r.avx512vl = (b >> 31) & 1;
  r.vbmi2 = (c >> 6) & 1;
  r.vaes = (c >> 9) & 1;
  r.vpclmulqdq = (c >> 10) & 1;
  return r;
}

enum CpuNeed : unsigned {
  kNeedAvx512 = 1,      // AVX512F, DQ, BW, VL and the OS state
  kNeedVaesClmul = 2,   // VAES, VPCLMULQDQ
  kNeedVbmi2 = 4,
  kNeedIfma = 8,
  kNeedAesni = 16,      // in the vector only (leaf 1, which the override can remove)
  kNeedAvxGcm = 32,     // the same: AES-NI, PCLMULQDQ, FXSR, SSSE3, AVX, MOVBE (the fused GCM key)
};

// "" when everything in `needs` is there, else "missing: A, B".
inline std::string cpu_missing(unsigned needs) {
  const CpuRaw r = cpu_raw();
  std::vector<const char *> miss;
  if (needs & (kNeedAvx512 | kNeedIfma)) {
    if (!r.avx512f) miss.push_back("AVX512F");
    if (!r.avx512dq) miss.push_back("AVX512DQ");
    if (!r.avx512bw) miss.push_back("AVX512BW");
    if (!r.avx512vl) miss.push_back("AVX512VL");
  }
  if (needs & kNeedIfma && !r.avx512ifma) miss.push_back("AVX512IFMA");
  if (needs & kNeedVaesClmul) {
    if (!r.vaes) miss.push_back("VAES");
    if (!r.vpclmulqdq) miss.push_back("VPCLMULQDQ");
  }
  if (needs & kNeedVbmi2 && !r.vbmi2) miss.push_back("AVX512VBMI2");
  if (!r.os_zmm) miss.push_back("OS saving of the AVX-512 state (XCR0 bits 1, 2, 5-7)");
  if (miss.empty()) return "";
  std::string s = "missing: ";
  for (size_t i = 0; i < miss.size(); i++) {
    if (i) s += ", ";
    s += miss[i];
  }
  return s;
}

// What the capability vector the library chooses by hides of `needs`,
// AVX512F aside (the set-up always clears it, the hook sets it): "" or
// "hidden by the capability vector (ZIDUVUD_ia32cap): AVX512DQ, VAES".
inline std::string vector_hides(unsigned needs) {
  std::vector<const char *> hidden;
  if (needs & (kNeedAvx512 | kNeedIfma)) {
    if (!quzlc::cpu_has_avx512dq()) hidden.push_back("AVX512DQ");
    if (!quzlc::cpu_has_avx512bw()) hidden.push_back("AVX512BW");
    if (!quzlc::cpu_has_avx512vl()) hidden.push_back("AVX512VL");
  }
  if (needs & kNeedIfma && !quzlc::cpu_has_avx512ifma()) hidden.push_back("AVX512IFMA");
  if (needs & kNeedVaesClmul) {
    if (!quzlc::cpu_has_vaes()) hidden.push_back("VAES");
    if (!quzlc::cpu_has_vpclmulqdq()) hidden.push_back("VPCLMULQDQ");
  }
  if (needs & kNeedVbmi2 && !quzlc::cpu_has_vbmi2()) hidden.push_back("AVX512VBMI2");
  if (needs & (kNeedAesni | kNeedAvxGcm) && !quzlc::cpu_has_aesni()) hidden.push_back("AES-NI");
  if (needs & kNeedAvxGcm) {
    if (!quzlc::cpu_has_pclmul()) hidden.push_back("PCLMULQDQ");
    if (!quzlc::cpu_has_fxsr()) hidden.push_back("FXSR");
    if (!quzlc::cpu_has_ssse3()) hidden.push_back("SSSE3");
    if (!quzlc::cpu_has_avx()) hidden.push_back("AVX");
    if (!quzlc::cpu_has_movbe()) hidden.push_back("MOVBE");
  }
  if (hidden.empty()) return "";
  std::string s = "hidden by the capability vector (ZIDUVUD_ia32cap): ";
  for (size_t i = 0; i < hidden.size(); i++) {
    if (i) s += ", ";
    s += hidden[i];
  }
  return s;
}

// What keeps the library's own choice (the capability vector, with the
// hook's AVX512F) from taking kernels that need `needs`: the processor's
// missing features first, else what the vector hides.
inline std::string unusable_through_vector(unsigned needs) {
  const std::string missing = cpu_missing(needs);
  return missing.empty() ? vector_hides(needs) : missing;
}

// The AVX-512 AES-GCM kernels and the XTS kernel as the library chooses
// them; the IFMA big-number kernels (forced by their own hook, whatever the
// vector says: the processor alone).
inline std::string missing_avx512_gcm() {
  return unusable_through_vector(kNeedAvx512 | kNeedVaesClmul | kNeedAvxGcm);
}
inline std::string missing_avx512_xts() {
  return unusable_through_vector(kNeedAvx512 | kNeedVaesClmul | kNeedVbmi2 | kNeedAesni);
}
inline std::string missing_ifma() { return cpu_missing(kNeedIfma); }

// Sets AVX512F in the capability vector when the raw check confirms AVX512F,
// DQ, BW, VL and the OS state; returns false (and changes nothing) otherwise.
inline bool enable_avx512_for_testing() {
  if (!cpu_missing(kNeedAvx512).empty()) return false;
  ZIDUVUD_ia32cap_P[2] |= 1u << 16;
  return true;
}
inline void disable_avx512_for_testing() { ZIDUVUD_ia32cap_P[2] &= ~(1u << 16); }

// Holds the hook for a scope (a test body, a benchmark run); ok() tells
// whether it took.
class Avx512Scope {
 public:
  explicit Avx512Scope(bool on = true) : ok_(on && enable_avx512_for_testing()) {}
  ~Avx512Scope() {
    if (ok_) disable_avx512_for_testing();
  }
  Avx512Scope(const Avx512Scope &) = delete;
  Avx512Scope &operator=(const Avx512Scope &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace quzlc_test
