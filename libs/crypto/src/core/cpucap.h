// The processor capability vector and the tests every choice between portable
// and processor-specific code makes. The vector is filled once at load time,
// before any caller can reach the library, and only read afterwards, so a test
// is one load and a mask.
#pragma once

#include <quzlc/base.h>

extern "C" {
// Word 0: leaf 1 EDX (adjusted; bit 30 marks an Intel processor), word 1: leaf
// 1 ECX (adjusted), word 2: leaf 7 EBX (adjusted; AVX512F always 0), word 3:
// leaf 7 ECX.
extern QUZLC_HIDDEN uint32_t ZIDUVUD_ia32cap_P[4];
// 1 once the probe has run.
extern QUZLC_HIDDEN uint8_t ZIDUVUD_cpucap_initialized;
}

namespace quzlc {

inline uint32_t cpucap_word(int word) { return ZIDUVUD_ia32cap_P[word]; }
inline bool cpucap_bit(int word, int bit) { return (ZIDUVUD_ia32cap_P[word] >> bit) & 1u; }

inline bool cpu_is_intel() { return cpucap_bit(0, 30); }
inline bool cpu_has_fxsr() { return cpucap_bit(0, 24); }
inline bool cpu_has_pclmul() { return cpucap_bit(1, 1); }
inline bool cpu_has_ssse3() { return cpucap_bit(1, 9); }
inline bool cpu_has_sse41() { return cpucap_bit(1, 19); }
inline bool cpu_has_movbe() { return cpucap_bit(1, 22); }
inline bool cpu_has_aesni() { return cpucap_bit(1, 25); }
inline bool cpu_has_avx() { return cpucap_bit(1, 28); }
inline bool cpu_has_rdrand() { return cpucap_bit(1, 30); }
inline bool cpu_has_bmi1() { return cpucap_bit(2, 3); }
inline bool cpu_has_avx2() { return cpucap_bit(2, 5); }
inline bool cpu_has_bmi2() { return cpucap_bit(2, 8); }
inline bool cpu_has_avx512f() { return cpucap_bit(2, 16); }
inline bool cpu_has_avx512dq() { return cpucap_bit(2, 17); }
inline bool cpu_has_adx() { return cpucap_bit(2, 19); }
inline bool cpu_has_avx512ifma() { return cpucap_bit(2, 21); }
inline bool cpu_has_sha_ext() { return cpucap_bit(2, 29); }
inline bool cpu_has_avx512bw() { return cpucap_bit(2, 30); }
inline bool cpu_has_avx512vl() { return cpucap_bit(2, 31); }
inline bool cpu_has_vbmi2() { return cpucap_bit(3, 6); }
inline bool cpu_has_vaes() { return cpucap_bit(3, 9); }
inline bool cpu_has_vpclmulqdq() { return cpucap_bit(3, 10); }

// Where the probe reads the processor identification instruction and the
// extended control register from. Tests inject tables of values.
struct CpuidSource {
  // Fills out with EAX, EBX, ECX, EDX of (leaf, subleaf).
  void (*cpuid)(void *ctx, uint32_t leaf, uint32_t subleaf, uint32_t out[4]);
  // Extended control register `index` (XGETBV).
  uint64_t (*xgetbv)(void *ctx, uint32_t index);
  void *ctx;
};

const CpuidSource &hardware_cpuid_source();

// The probe proper: computes the four capability words from `source`.
void cpuid_probe(const CpuidSource &source, uint32_t out[4]);

// ZIDUVUD_cpuid_setup with another source and override text (null: no
// override): probes, stores the vector, marks it initialised, then applies the
// override. Tests use it to re-run the set-up; library code never calls it.
void cpuid_setup_from(const CpuidSource &source, const char *override_text);

// Applies one override text to a pair of adjacent words (words[0] low,
// words[1] high). Aborts when it requests a capability that is absent.
void handle_cpu_env(uint32_t *words, const char *text);

}  // namespace quzlc
