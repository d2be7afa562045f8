/*
 * Supplies the digest tests with predictable messages, hex text and the means to force one
 * implementation of a hash. Each variant list pairs a capability vector with a flag telling
 * whether the processor can run that variant; the flag comes from cpuid and xgetbv, not from the
 * library's own vector. Putting a runnable entry's vector in a CapScope installs it in the global
 * ZIDUVUD_ia32cap_P until the scope ends. That global is shared by the whole process, so scopes
 * have to nest and must not overlap between threads.
 */
#include "digest_test_util.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cpuid.h>
#include <fstream>
#include <sstream>

#include "support/hex.hpp"

namespace digest_test {

std::string to_hex(const uint8_t *p, size_t n) { return zul::test::to_hex(p, n); }

Bytes pattern(size_t len, unsigned seed) {
  Bytes b(len);
  // The pattern repeats every 251 bytes, out of step with 64- and 128-byte blocks, so neighbouring
  // blocks differ. With seed 7 the first bytes are 7, 138 and 18 (269 - 251).
  for (size_t i = 0; i < len; i++) b[i] = static_cast<uint8_t>((i * 131 + seed) % 251);
  return b;
}

const uint32_t *probed_caps() {
  // Taken on first use, before any scope changed the vector.
  static uint32_t probed[4];
  // The copy is made once, on the first call, so that call has to come before any CapScope is
  // open.
  static bool saved = [] {
    memcpy(probed, ZIDUVUD_ia32cap_P, sizeof(probed));
    return true;
  }();
  (void)saved;
  return probed;
}

CapScope::CapScope(const uint32_t cap[4]) {
  memcpy(saved_, ZIDUVUD_ia32cap_P, sizeof(saved_));
  memcpy(ZIDUVUD_ia32cap_P, cap, sizeof(saved_));
}
CapScope::~CapScope() { memcpy(ZIDUVUD_ia32cap_P, saved_, sizeof(saved_)); }

// What this processor really offers, independent of the capability vector
// (which an override may have trimmed).
struct Hw {
  bool ssse3, avx, avx2, bmi1, bmi2, sha, avx512vl;
};
static Hw hardware() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  Hw hw{};
  __get_cpuid(1, &a, &b, &c, &d);
  hw.ssse3 = c & (1u << 9);
  // xgetbv is an invalid instruction unless the system has enabled it, which this bit reports.
  bool osxsave = c & (1u << 27);
  bool avx = c & (1u << 28);
  bool ymm = false, zmm = false;
  if (osxsave) {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Bits 1 and 2 say that the system saves the xmm and ymm registers; 0xe6 adds bits 5 to 7 for
    // the opmask and zmm state.
    ymm = (lo & 6) == 6;
    zmm = (lo & 0xe6) == 0xe6;
  }
  hw.avx = avx && ymm;
  __cpuid_count(7, 0, a, b, c, d);
  hw.avx2 = hw.avx && (b & (1u << 5));
  hw.bmi1 = b & (1u << 3);
  hw.bmi2 = b & (1u << 8);
  hw.sha = b & (1u << 29);
  // VL needs F (the instructions are F's in their shorter forms) and the
  // operating system's saving of the opmask and zmm registers.
  hw.avx512vl = hw.avx2 && zmm && (b & (1u << 16)) && (b & (1u << 31));
  return hw;
}

// A constant belongs to one word of the vector: Intel to word 0, SSSE3 and AVX to word 1, the
// others to word 2.
static const uint32_t kCpuIntel = 1u << 30, kCpuSsse3 = 1u << 9, kCpuAvx = 1u << 28, kCpuBmi1 = 1u << 3,
                      kCpuAvx2 = 1u << 5, kCpuBmi2 = 1u << 8, kCpuSha = 1u << 29,
                      kCpuAvx512vl = 1u << 31;

std::vector<Variant> sha1_variants() {
  const Hw hw = hardware();
  return {
      {"hw", {0, kCpuSsse3, kCpuSha, 0}, hw.sha && hw.ssse3},
      {"avx2", {0, kCpuSsse3, kCpuBmi1 | kCpuAvx2 | kCpuBmi2, 0}, hw.avx2 && hw.bmi1 && hw.bmi2},
      {"avx", {kCpuIntel, kCpuSsse3 | kCpuAvx, 0, 0}, hw.avx},
      {"ssse3", {0, kCpuSsse3, 0, 0}, hw.ssse3},
      {"nohw", {0, 0, 0, 0}, true},
  };
}

std::vector<Variant> sha256_variants() {
  const Hw hw = hardware();
  return {
      {"hw", {0, 0, kCpuSha, 0}, hw.sha && hw.ssse3},
      {"avx", {kCpuIntel, kCpuSsse3 | kCpuAvx, 0, 0}, hw.avx},
      {"ssse3", {0, kCpuSsse3, 0, 0}, hw.ssse3},
      {"nohw", {0, 0, 0, 0}, true},
  };
}

std::vector<Variant> sha512_variants() {
  const Hw hw = hardware();
  return {
      {"avx512", {0, kCpuSsse3, kCpuAvx2 | kCpuBmi2 | kCpuAvx512vl, 0}, hw.avx512vl && hw.bmi2},
      {"avx2", {0, kCpuSsse3, kCpuAvx2 | kCpuBmi2, 0}, hw.avx2 && hw.bmi2},
      {"avx", {kCpuIntel, kCpuSsse3 | kCpuAvx, 0, 0}, hw.avx},
      {"nohw", {0, 0, 0, 0}, true},
  };
}

// The constant-time test reads entry 0 as the avx2 row, so the order matters.
std::vector<Variant> keccak4_variants() {
  const Hw hw = hardware();
  return {
      {"avx2", {0, 0, kCpuAvx2, 0}, hw.avx2},
      {"nohw", {0, 0, 0, 0}, true},
  };
}

}  // namespace digest_test
