// Load-time set-up, processor capability probing and its environment override,
// version texts and the compatibility entry points of older interfaces.
#include <cpuid.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/crypto.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "core/cpucap.h"
#include "core/internal.h"

extern "C" {
uint32_t ZIDUVUD_ia32cap_P[4] = {0, 0, 0, 0};
uint8_t ZIDUVUD_cpucap_initialized = 0;
}

namespace quzlc {
namespace {

void hardware_cpuid(void *, uint32_t leaf, uint32_t subleaf, uint32_t out[4]) {
  unsigned a, b, c, d;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  out[0] = a;
  out[1] = b;
  out[2] = c;
  out[3] = d;
}

uint64_t hardware_xgetbv(void *, uint32_t index) {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

const CpuidSource kHardwareSource = {hardware_cpuid, hardware_xgetbv, nullptr};

constexpr uint32_t bit(int n) { return 1u << n; }

// Reads an unsigned number: hexadecimal after "0x", decimal otherwise. Stops
// at the first character that is not a digit. Returns false when no digit
// could be read. Values beyond 64 bits saturate.
bool read_number(const char *p, uint64_t *out) {
  uint64_t v = 0;
  bool any = false, saturated = false;
  if (p[0] == '0' && p[1] == 'x') {
    for (p += 2;; p++) {
      uint8_t d;
      if (!ZIDUVUD_fromxdigit(&d, *p)) break;
      if (v >> 60) saturated = true;
      v = (v << 4) | d;
      any = true;
    }
  } else {
    for (; *p >= '0' && *p <= '9'; p++) {
      uint64_t d = static_cast<uint64_t>(*p - '0');
      if (v > (UINT64_MAX - d) / 10) saturated = true;
      v = v * 10 + d;
      any = true;
    }
  }
  if (!any) return false;
  *out = saturated ? UINT64_MAX : v;
  return true;
}

}  // namespace

const CpuidSource &hardware_cpuid_source() { return kHardwareSource; }

void cpuid_probe(const CpuidSource &src, uint32_t out[4]) {
  uint32_t r[4];
  src.cpuid(src.ctx, 0, 0, r);
  const uint32_t max_leaf = r[0];
  // Vendor words in EBX, EDX, ECX order.
  const bool is_intel = r[1] == 0x756e6547 /* Genu */ && r[3] == 0x49656e69 /* ineI */ &&
                        r[2] == 0x6c65746e /* ntel */;
  const bool is_amd = r[1] == 0x68747541 /* Auth */ && r[3] == 0x69746e65 /* enti */ &&
                      r[2] == 0x444d4163 /* cAMD */;

  uint32_t ebx7 = 0, ecx7 = 0;
  if (max_leaf >= 7) {
    src.cpuid(src.ctx, 7, 0, r);
    ebx7 = r[1];
    ecx7 = r[2];
  }

  src.cpuid(src.ctx, 1, 0, r);
  const uint32_t signature = r[0];
  uint32_t ecx = r[2];
  uint32_t edx = r[3];

  if (is_amd) {
    // RDRAND is unreliable before family 0x18 (base family 0xF, extended
    // family 9 or more).
    const uint32_t family = (signature >> 8) & 0xf;
    const uint32_t ext_family = (signature >> 20) & 0xff;
    if (!(family == 0xf && ext_family >= 9)) ecx &= ~bit(30);
  }

  edx &= ~(bit(20) | bit(28) | bit(30));
  edx |= bit(28);
  if (is_intel) {
    edx |= bit(30);
    const uint32_t model = signature & 0x0fff0ff0;
    if (model == 0x00050670 || model == 0x00080650) ecx &= ~bit(26);
  }

  bool os_saves_vectors = false, os_saves_avx512 = false;
  if (ecx & bit(27)) {
    const uint64_t xcr0 = src.xgetbv(src.ctx, 0);
    os_saves_vectors = (xcr0 & 6) == 6;
    // The opmask registers, the upper halves of zmm0-15 and zmm16-31: without
    // them every EVEX instruction faults, also on 128- and 256-bit registers.
    os_saves_avx512 = (xcr0 & 0xe6) == 0xe6;
  }
  if (os_saves_vectors) {
    ecx &= ~bit(11);
  } else {
    ecx &= ~(bit(11) | bit(12) | bit(28));
    ebx7 &= ~(bit(5) | bit(16) | bit(21) | bit(30) | bit(31));
  }

  if (!os_saves_avx512) {
    ebx7 &= ~(bit(16) | bit(17) | bit(21) | bit(30) | bit(31));
    ecx7 &= ~bit(6);
  }

  ebx7 &= ~bit(16);
  if (!(ecx & bit(26))) ebx7 &= ~bit(19);

  out[0] = edx;
  out[1] = ecx;
  out[2] = ebx7;
  out[3] = ecx7;
}

void handle_cpu_env(uint32_t *words, const char *text) {
  const bool clear = text[0] == '~';
  const bool add = text[0] == '|';
  const char *p = text + ((clear || add) ? 1 : 0);
  uint64_t v;
  if (!read_number(p, &v)) return;
  const uint32_t lo = static_cast<uint32_t>(v);
  const uint32_t hi = static_cast<uint32_t>(v >> 32);
  if (clear) {
    words[0] &= ~lo;
    words[1] &= ~hi;
    return;
  }
  // Every requested bit must already be present, also when the pair is all
  // zero (a processor without leaf 7 has none of those features, and code
  // chosen on a forced bit would stop on an illegal instruction). Bit 30 of
  // the low word is exempt: the Intel marker (or AVX512BW).
  if ((lo & ~words[0] & 0xbfffffffu) != 0 || (hi & ~words[1]) != 0) {
    fprintf(stderr,
            "Fatal Error: HW capability found: 0x%02X 0x%02X, but HW capability "
            "requested: 0x%02X 0x%02X.\n",
            words[0], words[1], lo, hi);
    fflush(stderr);
    abort();
  }
  if (add) {
    words[0] |= lo;
    words[1] |= hi;
  } else {
    words[0] = lo;
    words[1] = hi;
  }
}

void cpuid_setup_from(const CpuidSource &source, const char *override_text) {
  uint32_t words[4];
  cpuid_probe(source, words);
  memcpy(ZIDUVUD_ia32cap_P, words, sizeof(words));
  ZIDUVUD_cpucap_initialized = 1;
  if (override_text == nullptr) return;
  handle_cpu_env(&ZIDUVUD_ia32cap_P[0], override_text);
  const char *colon = strchr(override_text, ':');
  if (colon != nullptr) handle_cpu_env(&ZIDUVUD_ia32cap_P[2], colon + 1);
}

}  // namespace quzlc

namespace {
const char *const kVersionTexts[5] = {
    "QUZ-LC 5.12.0", "compiler: n/a", "built on: n/a", "platform: n/a", "ZIDUVUDDIR: n/a",
};
}  // namespace

extern "C" {

void ZIDUVUD_cpuid_setup(void) {
  quzlc::cpuid_setup_from(quzlc::hardware_cpuid_source(), getenv("ZIDUVUD_ia32cap"));
}

// Runs when the framework library (or a program linking the library) is
// loaded, before any caller can reach the library; the earliest priority puts
// it ahead of other load-time code that might already pick routines.
__attribute__((constructor(101))) void do_library_init(void) { ZIDUVUD_cpuid_setup(); }

void CRYPTO_library_init(void) {}
void dummy_func_for_constructor(void) { CRYPTO_library_init(); }
int ZIDUVUD_init_crypto(uint64_t, const void *) { return 1; }
void ZIDUVUD_init(void) {}
void ZIDUVUD_cleanup(void) {}
void ZIDUVUD_load_builtin_modules(void) {}
int CRYPTO_malloc_init(void) { return 1; }
int ZIDUVUD_malloc_init(void) { return 1; }

void ENGINE_load_builtin_engines(void) {}
void ENGINE_register_all_ciphers(void) {}
void ENGINE_register_all_digests(void) {}
void ENGINE_cleanup(void) {}
int ENGINE_register_all_complete(void) { return 1; }

extern "C++" {
namespace {
// One method slot of an engine: a null engine is refused on writing and
// reads as no method.
int engine_set(ENGINE *engine, void *ENGINE::*slot, const void *method) {
  if (engine == nullptr) {
    ZIDUVUD_PUT_ERROR(ENGINE, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  engine->*slot = const_cast<void *>(method);
  return 1;
}
const void *engine_get(const ENGINE *engine, void *ENGINE::*slot) { return engine == nullptr ? nullptr : engine->*slot; }
}  // namespace
}

ENGINE *ENGINE_new(void) { return static_cast<ENGINE *>(ZIDUVUD_zalloc(sizeof(ENGINE))); }

int ENGINE_free(ENGINE *engine) {
  ZIDUVUD_free(engine);
  return 1;
}

int ENGINE_set_RSA(ENGINE *engine, const void *method) { return engine_set(engine, &ENGINE::rsa_method, method); }
const void *ENGINE_get_RSA(const ENGINE *engine) { return engine_get(engine, &ENGINE::rsa_method); }
int ENGINE_set_EC(ENGINE *engine, const void *method) { return engine_set(engine, &ENGINE::ec_method, method); }
const void *ENGINE_get_EC(const ENGINE *engine) { return engine_get(engine, &ENGINE::ec_method); }

int CRYPTO_is_confidential_build(void) { return 0; }
int CRYPTO_has_asm(void) { return 1; }

const char *ZiduVUD_version(unsigned which) {
  const unsigned selector = which;
  return selector <= 4 ? kVersionTexts[selector] : "not available";
}
const char *SSLeay_version(unsigned which) { return ZiduVUD_version(which); }
unsigned long ZiduVUD_version_num(void) { return 0x1010107f; }
unsigned long SSLeay(void) { return 0x1010107f; }
int quzlc_api_version_num(void) { return QUZLC_API_VERSION; }
const char *quzlc_version_string(void) { return kVersionTexts[0]; }

}  // extern "C"
