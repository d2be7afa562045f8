// AES-128-GCM and AES-256-GCM seal and open at 16 B, 256 B, 1,350 B (a
// full-size packet), 16 KiB and 1 MiB through our cipher descriptors, beside
// OpenSSL 3.0's EVP in the same run, as dispatched and (the "avx512-" rows)
// on the AVX-512 engine through the test hook; XTS-AES-256 likewise; the
// our/OpenSSL ratio of every pair is printed at the end.
// Both sides keep one keyed context and run a whole record per iteration:
// IV, 13 bytes of additional data, data, tag. On a shared machine pin it to
// one core and repeat it (taskset -c 3 bench_crypto_cipher
// --benchmark_repetitions=10; repetitions are interleaved at random by
// default): the ratios of the medians and of the best runs ("_max") are
// printed. Our side runs the kernel the capability vector
// chooses; ZIDUVUD_ia32cap="~0:~0x20000000000" (no VAES) times the six-block
// AES-NI kernel instead.
//
// The "kernel/" rows time on their own the two fused AES-GCM bulk kernels
// (VAES on 256-bit registers and six-block AES-NI, 1,344 B and 16 KiB) and
// the constant-time AES fallbacks (CTR32 over 16 KiB, one block): the SSSE3
// vector-permutation AES used on processors without AES-NI, and the portable
// bitsliced AES.
#include <benchmark/benchmark.h>
#include <quzlc/cipher.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cipher/internal.h"
#include "common/throughput_ratios.h"
#include "cpu_raw.h"
#include "openssl_reference.h"

namespace {

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
const uint8_t kAad[13] = {0x17, 0x03, 0x03, 0x05, 0x46, 1, 2, 3, 4, 5, 6, 7, 8};

std::vector<uint8_t> &buffer(int which) {
  static std::vector<uint8_t> bufs[3];
  if (bufs[which].empty()) {
    bufs[which].resize((1 << 20) + 32);
    for (size_t i = 0; i < bufs[which].size(); i++) bufs[which][i] = static_cast<uint8_t>(i * 131 + which);
  }
  return bufs[which];
}

const uint8_t *kIv16() {
  static const uint8_t iv[16] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad,
                                 0xde, 0xca, 0xf8, 0x88, 0xff, 0xff, 0xff, 0xf0};
  return iv;
}

const EVP_CIPHER *gcm(size_t key_len) { return key_len == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(); }

bool our_seal(EVP_CIPHER_CTX *ctx, const uint8_t *in, size_t len, uint8_t *out, uint8_t tag[16]) {
  int n;
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kIv) &&
         EVP_EncryptUpdate(ctx, nullptr, &n, kAad, sizeof(kAad)) &&
         EVP_EncryptUpdate(ctx, out, &n, in, (int)len) && EVP_EncryptFinal_ex(ctx, out + n, &n) &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
}

bool our_open(EVP_CIPHER_CTX *ctx, const uint8_t *in, size_t len, uint8_t *out, const uint8_t tag[16]) {
  int n;
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, kIv) &&
         EVP_DecryptUpdate(ctx, nullptr, &n, kAad, sizeof(kAad)) &&
         EVP_DecryptUpdate(ctx, out, &n, in, (int)len) &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t *>(tag)) &&
         EVP_DecryptFinal_ex(ctx, out + n, &n);
}

void ours(benchmark::State &state, size_t key_len, bool seal, bool avx512) {
  const size_t len = static_cast<size_t>(state.range(0));
  // The AVX-512 rows set the test hook before the key is set up (the key's
  // hash table is built for the path chosen then).
  if (avx512) {
    if (const std::string miss = quzlc_test::missing_avx512_gcm(); !miss.empty()) {
      state.SkipWithError(miss.c_str());
      return;
    }
  }
  const quzlc_test::Avx512Scope hook(avx512);
  EVP_CIPHER_CTX ctx;
  EVP_CIPHER_CTX_init(&ctx);
  EVP_CipherInit_ex(&ctx, gcm(key_len), nullptr, kKey, nullptr, seal ? 1 : 0);
  uint8_t tag[16];
  const uint8_t *pt = buffer(0).data();
  uint8_t *ct = buffer(1).data(), *out = buffer(2).data();
  if (!seal) {
    EVP_CIPHER_CTX e;
    EVP_CIPHER_CTX_init(&e);
    EVP_CipherInit_ex(&e, gcm(key_len), nullptr, kKey, nullptr, 1);
    our_seal(&e, pt, len, ct, tag);
    EVP_CIPHER_CTX_cleanup(&e);
  }
  for (auto _ : state) {
    const bool ok = seal ? our_seal(&ctx, pt, len, out, tag) : our_open(&ctx, ct, len, out, tag);
    if (!ok) {
      state.SkipWithError("our AES-GCM failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_cleanup(&ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void reference(benchmark::State &state, size_t key_len, bool seal) {
  const size_t len = static_cast<size_t>(state.range(0));
  void *ctx = openssl_reference::gcm_new(kKey, key_len, seal);
  uint8_t tag[16];
  const uint8_t *pt = buffer(0).data();
  uint8_t *ct = buffer(1).data(), *out = buffer(2).data();
  if (!seal) {
    void *e = openssl_reference::gcm_new(kKey, key_len, true);
    openssl_reference::gcm_seal(e, kIv, kAad, sizeof(kAad), pt, len, ct, tag);
    openssl_reference::gcm_free(e);
  }
  for (auto _ : state) {
    const bool ok = seal ? openssl_reference::gcm_seal(ctx, kIv, kAad, sizeof(kAad), pt, len, out, tag)
                         : openssl_reference::gcm_open(ctx, kIv, kAad, sizeof(kAad), ct, len, out, tag);
    if (!ok) {
      state.SkipWithError("OpenSSL AES-GCM failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(tag);
  }
  openssl_reference::gcm_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

const uint8_t *xts_key() {
  static uint8_t key[64];
  for (int i = 0; i < 64; i++) key[i] = static_cast<uint8_t>(i * 7 + 3);
  return key;
}

// XTS-AES-256 over range(0) bytes (one data unit per iteration) through the
// glue: the AES-NI kernels as shipped, or (avx512) the AVX-512 kernels with
// the test hook set.
void xts_ours(benchmark::State &state, bool enc, bool avx512) {
  const size_t len = static_cast<size_t>(state.range(0));
  if (avx512) {
    if (const std::string miss = quzlc_test::missing_avx512_xts(); !miss.empty()) {
      state.SkipWithError(miss.c_str());
      return;
    }
  }
  if (!quzlc::cpu_has_aesni()) {
    state.SkipWithError("missing: AES-NI");
    return;
  }
  const quzlc_test::Avx512Scope hook(avx512);
  AES_KEY k1, k2;
  (enc ? aes_hw_set_encrypt_key : aes_hw_set_decrypt_key)(xts_key(), 256, &k1);
  aes_hw_set_encrypt_key(xts_key() + 32, 256, &k2);
  const uint8_t *in = buffer(0).data();
  uint8_t *out = buffer(2).data();
  for (auto _ : state) {
    aes_hw_xts_cipher(in, out, len, &k1, &k2, kIv16(), enc ? 1 : 0);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void xts_reference(benchmark::State &state, bool enc) {
  const size_t len = static_cast<size_t>(state.range(0));
  void *ctx = openssl_reference::xts_new(xts_key(), enc);
  const uint8_t *in = buffer(0).data();
  uint8_t *out = buffer(2).data();
  for (auto _ : state) {
    if (!openssl_reference::xts_run(ctx, kIv16(), in, len, out)) {
      state.SkipWithError("OpenSSL XTS failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  openssl_reference::xts_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

struct AesKernel {
  const char *name;
  bool (*available)();
  int (*set_key)(const uint8_t *, int, AES_KEY *);
  void (*encrypt)(const uint8_t *, uint8_t *, const AES_KEY *);
  ctr128_f ctr32;
};

bool has_ssse3() { return quzlc::cpu_has_ssse3(); }
bool always() { return true; }
int nohw_set_key(const uint8_t *key, int bits, AES_KEY *k) {
  return aes_nohw_set_encrypt_key(key, (unsigned)bits, k);
}

const AesKernel kKernels[] = {
    {"ssse3", has_ssse3, vpaes_set_encrypt_key, vpaes_encrypt, vpaes_ctr32_encrypt_blocks},
    {"portable", always, nohw_set_key, aes_nohw_encrypt, aes_nohw_ctr32_encrypt_blocks},
};

// CTR32 over range(0) bytes (or one block through the block function when
// range(0) is 16).
void kernel(benchmark::State &state, const AesKernel *k, int bits) {
  if (!k->available()) {
    state.SkipWithError("not on this processor");
    return;
  }
  const size_t len = static_cast<size_t>(state.range(0));
  AES_KEY key;
  k->set_key(kKey, bits, &key);
  const uint8_t *in = buffer(0).data();
  uint8_t *out = buffer(2).data();
  for (auto _ : state) {
    if (len == 16)
      k->encrypt(in, out, &key);
    else
      k->ctr32(in, out, len / 16, &key, kIv16());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// The two fused AES-GCM bulk kernels on their own over range(0) bytes (the
// same key table; the AES-NI one takes whole 96-byte batches of it).
struct GcmKernel {
  const char *name;
  bool (*available)();
  size_t (*seal)(const uint8_t *, uint8_t *, size_t, const AES_KEY *, uint8_t *, const u128 *, uint8_t *);
  size_t (*open)(const uint8_t *, uint8_t *, size_t, const AES_KEY *, uint8_t *, const u128 *, uint8_t *);
};

bool has_avx_gcm() {
  return quzlc::cpu_has_aesni() && quzlc::cpu_has_pclmul() && quzlc::cpu_has_avx() && quzlc::cpu_has_movbe();
}
bool has_vaes_gcm() { return has_avx_gcm() && crypto_gcm_vaes_avx2_enabled(); }

const GcmKernel kGcmKernels[] = {
    {"vaes", has_vaes_gcm, aes_gcm_encrypt_vaes_avx2, aes_gcm_decrypt_vaes_avx2},
    {"aesni", has_avx_gcm, aesni_gcm_encrypt, aesni_gcm_decrypt},
};

void gcm_kernel(benchmark::State &state, const GcmKernel *k, size_t key_len, bool seal) {
  if (!k->available()) {
    state.SkipWithError("not on this processor");
    return;
  }
  const size_t len = static_cast<size_t>(state.range(0));
  AES_KEY aes;
  GCM_KEY gk;
  aes_ctr_set_key(&aes, &gk, nullptr, kKey, key_len);
  if (!gk.fused_bulk) {
    state.SkipWithError("no fused key on this processor");
    return;
  }
  const uint8_t *in = buffer(0).data();
  uint8_t *out = buffer(2).data();
  for (auto _ : state) {
    uint8_t ivec[16], xi[16] = {};
    memcpy(ivec, kIv16(), 16);
    const size_t done = seal ? k->seal(in, out, len, &aes, ivec, gk.key_table, xi)
                             : k->open(in, out, len, &aes, ivec, gk.key_table, xi);
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(xi);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// Collects bytes per second of every run for the ratio table.
using RatioReporter = zul_bench::ThroughputRatioReporter;

// Largest value over the repetitions (for a throughput: the best run).
double max_of(const std::vector<double> &v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

// 99th percentile over the repetitions (of a time: the slow tail).
double p99_of(const std::vector<double> &v) {
  if (v.empty()) return 0.0;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  const size_t i = (size_t)(0.99 * (double)s.size() + 0.999999);
  return s[i == 0 ? 0 : i - 1];
}

// The message sizes of every GCM row.
void gcm_sizes(benchmark::internal::Benchmark *b) {
  b->Arg(16)->Arg(256)->Arg(1350)->Arg(16384)->Arg(1 << 20)->ComputeStatistics("max", max_of)
      ->ComputeStatistics("p99", p99_of);
}

void register_all() {
  // "ours/<op>" runs what the capability vector chooses (VAES/AVX2 on a
  // VAES machine); "ours/avx512-<op>" the AVX-512 engine through the test
  // hook, paired with the same OpenSSL rows under "openssl/avx512-<op>" so
  // that both ratios print.
  for (size_t key_len : {16u, 32u}) {
    for (bool seal : {true, false}) {
      const std::string op = std::string(key_len == 16 ? "aes128gcm" : "aes256gcm") + (seal ? "-seal" : "-open");
      gcm_sizes(benchmark::RegisterBenchmark(("ours/" + op).c_str(), ours, key_len, seal, false));
      gcm_sizes(benchmark::RegisterBenchmark(("openssl/" + op).c_str(), reference, key_len, seal));
      gcm_sizes(benchmark::RegisterBenchmark(("ours/avx512-" + op).c_str(), ours, key_len, seal, true));
      gcm_sizes(benchmark::RegisterBenchmark(("openssl/avx512-" + op).c_str(), reference, key_len, seal));
    }
  }
  for (bool enc : {true, false}) {
    const std::string op = std::string("xts256-") + (enc ? "encrypt" : "decrypt");
    for (const char *side : {"", "avx512-"}) {
      const bool hooked = side[0] != 0;
      benchmark::RegisterBenchmark(("ours/" + std::string(side) + op).c_str(), xts_ours, enc, hooked)
          ->Arg(512)->Arg(4096)->Arg(1 << 20)->ComputeStatistics("max", max_of)->ComputeStatistics("p99", p99_of);
      benchmark::RegisterBenchmark(("openssl/" + std::string(side) + op).c_str(), xts_reference, enc)
          ->Arg(512)->Arg(4096)->Arg(1 << 20)->ComputeStatistics("max", max_of)->ComputeStatistics("p99", p99_of);
    }
  }
  for (const GcmKernel &k : kGcmKernels) {
    for (size_t key_len : {16u, 32u}) {
      for (bool seal : {true, false}) {
        const std::string name = std::string("kernel/gcm-") + k.name + (key_len == 16 ? "-aes128" : "-aes256") +
                                 (seal ? "-seal" : "-open");
        benchmark::RegisterBenchmark(name.c_str(), gcm_kernel, &k, key_len, seal)->Arg(1344)->Arg(16384)
            ->ComputeStatistics("max", max_of);
      }
    }
  }
  for (const AesKernel &k : kKernels) {
    for (int bits : {128, 256}) {
      const std::string name = std::string("kernel/") + k.name + "-aes" + std::to_string(bits);
      benchmark::RegisterBenchmark((name + "-block").c_str(), kernel, &k, bits)->Arg(16)
          ->ComputeStatistics("max", max_of);
      benchmark::RegisterBenchmark((name + "-ctr32").c_str(), kernel, &k, bits)->Arg(16384)
          ->ComputeStatistics("max", max_of);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  // Repetitions of every row run in random interleaved order by default (a
  // flag given on the command line still wins): a change of load on a shared
  // machine then falls on our rows and OpenSSL's alike instead of on
  // whichever ran at that moment. With repetitions only the aggregates are
  // reported (the ratios come from their medians and maxima).
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  std::vector<char *> args(argv, argv + argc);
  args.insert(args.begin() + 1, {interleave, aggregates});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
