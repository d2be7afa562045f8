// ChaCha20-Poly1305 and AES-256-GCM seal and open at 16 B, 1,350 B (a
// full-size packet) and 16 KiB through the AEAD layer, beside OpenSSL 3.0's
// EVP in the same run; the our/OpenSSL ratio of every pair is printed at the
// end. Each iteration is a whole record: nonce, 13 bytes of additional data,
// data, tag. The "kernel/" rows time ChaCha20 and Poly1305 alone (the two
// halves of the AEAD; ours through CRYPTO_chacha_20 and CRYPTO_poly1305_*),
// to show which half a change moves. On a shared machine run it pinned with
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
// and read the "_max" ratios (best runs) beside the medians.
#include <benchmark/benchmark.h>
#include <quzlc/aead.h>
#include <quzlc/cipher.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/throughput_ratios.h"
#include "openssl_reference.h"

namespace {

// Both libraries get this same key, nonce and additional data, so the two rows of a pair work on
// identical input. Both ciphers take a 32-byte key, so one array serves them, and the Poly1305
// rows use the same 32 bytes as their one-time key.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kNonce[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
const uint8_t kAad[13] = {0x17, 0x03, 0x03, 0x05, 0x46, 1, 2, 3, 4, 5, 6, 7, 8};

// Gives one of three buffers shared by the whole run and filled on first use: 0 is the plaintext,
// which the benchmarks only read, 1 the prepared ciphertext, 2 the output. Byte i is i * 131 +
// which, cut to 8 bits, so byte 2 of buffer 1 is 263 - 256 = 7. The index must be 0 to 2. A vector
// is not resized after its fill, so data() pointers into it stay valid.
std::vector<uint8_t> &buffer(int which) {
  static std::vector<uint8_t> bufs[3];
  if (bufs[which].empty()) {
    // The largest size is 16384 and ours() writes the tag behind the data, so 16400 bytes are
    // needed; a larger Arg in register_all needs a larger buffer here.
    bufs[which].resize(16384 + 64);
    for (size_t i = 0; i < bufs[which].size(); i++) bufs[which][i] = static_cast<uint8_t>(i * 131 + which);
  }
  return bufs[which];
}

// One cipher as its users need it: label goes into the row names, openssl_name is looked up on the
// OpenSSL side, and aead returns our implementation.
struct Algo {
  const char *label;
  const char *openssl_name;
  const EVP_AEAD *(*aead)();
};
// register_all hands out pointers to these entries and the benchmarks run after it has returned,
// so the table needs static storage.
const Algo kAlgos[] = {{"chacha20poly1305", "chacha20-poly1305", EVP_aead_chacha20_poly1305},
                       {"aes256gcm", "aes-256-gcm", EVP_aead_aes_256_gcm}};

void ours(benchmark::State &state, const Algo *algo, bool seal) {
  const size_t len = static_cast<size_t>(state.range(0));
  EVP_AEAD_CTX ctx;
  EVP_AEAD_CTX_zero(&ctx);
  // The key is set up once, so the loop times records and not key setup; reference() does the
  // same. Tag length 0 asks for the algorithm's default, for which the calls below leave 16 bytes.
  if (!EVP_AEAD_CTX_init(&ctx, algo->aead(), kKey, 32, 0, nullptr)) {
    state.SkipWithError("init failed");
    return;
  }
  const uint8_t *pt = buffer(0).data();
  uint8_t *ct = buffer(1).data(), *out = buffer(2).data();
  size_t ct_len = 0;
  // Prepares the input of the open rows: ciphertext with the tag behind it, so ct_len is 1366 for
  // a length of 1350. Seal rows run it too, but outside the timed loop.
  EVP_AEAD_CTX_seal(&ctx, ct, &ct_len, len + 16, kNonce, 12, pt, len, kAad, sizeof(kAad));
  for (auto _ : state) {
    size_t n;
    const bool ok = seal ? EVP_AEAD_CTX_seal(&ctx, out, &n, len + 16, kNonce, 12, pt, len, kAad,
                                             sizeof(kAad))
                         : EVP_AEAD_CTX_open(&ctx, out, &n, len + 16, kNonce, 12, ct, ct_len,
                                             kAad, sizeof(kAad));
    if (!ok) {
      state.SkipWithError("our AEAD failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_AEAD_CTX_cleanup(&ctx);
  // Counts the data alone, not the additional data or the tag: 1,000 iterations at 1350 make
  // 1,350,000 bytes. The OpenSSL rows count the same way, so the throughputs of a pair compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void reference(benchmark::State &state, const Algo *algo, bool seal) {
  const size_t len = static_cast<size_t>(state.range(0));
  void *ctx = openssl_reference::aead_new(algo->openssl_name, kKey, seal);
  if (ctx == nullptr) {
    state.SkipWithError("OpenSSL init failed");
    return;
  }
  uint8_t tag[16];
  const uint8_t *pt = buffer(0).data();
  uint8_t *ct = buffer(1).data(), *out = buffer(2).data();
  // ctx is keyed for one direction, so an open row needs a second, encrypting context to make its
  // ciphertext. Here the tag stays in its own array, where ours() keeps it behind the ciphertext.
  if (!seal) {
    void *e = openssl_reference::aead_new(algo->openssl_name, kKey, true);
    openssl_reference::aead_seal(e, kNonce, kAad, sizeof(kAad), pt, len, ct, tag);
    openssl_reference::aead_free(e);
  }
  for (auto _ : state) {
    const bool ok = seal ? openssl_reference::aead_seal(ctx, kNonce, kAad, sizeof(kAad), pt, len, out, tag)
                         : openssl_reference::aead_open(ctx, kNonce, kAad, sizeof(kAad), ct, len, out, tag);
    if (!ok) {
      state.SkipWithError("OpenSSL AEAD failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(tag);
  }
  openssl_reference::aead_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void ours_chacha20(benchmark::State &state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const uint8_t *pt = buffer(0).data();
  uint8_t *out = buffer(2).data();
  for (auto _ : state) {
    // Starts at block counter 1, as the AEAD does for its data, because block 0 goes to the
    // Poly1305 key. The OpenSSL wrapper puts the same 1 into its IV.
    CRYPTO_chacha_20(out, pt, len, kKey, kNonce, 1);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void reference_chacha20(benchmark::State &state) {
  const size_t len = static_cast<size_t>(state.range(0));
  void *ctx = openssl_reference::chacha20_new(kKey);
  if (ctx == nullptr) {
    state.SkipWithError("OpenSSL init failed");
    return;
  }
  const uint8_t *pt = buffer(0).data();
  uint8_t *out = buffer(2).data();
  for (auto _ : state) {
    if (!openssl_reference::chacha20(ctx, kNonce, pt, len, out)) {
      state.SkipWithError("OpenSSL ChaCha20 failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  openssl_reference::chacha20_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void ours_poly1305(benchmark::State &state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const uint8_t *msg = buffer(0).data();
  uint8_t tag[16];
  for (auto _ : state) {
    // A Poly1305 state serves one message, so init is repeated and timed in each iteration, as it
    // is in openssl_reference::poly1305.
    alignas(64) poly1305_state st;
    CRYPTO_poly1305_init(&st, kKey);
    CRYPTO_poly1305_update(&st, msg, len);
    CRYPTO_poly1305_finish(&st, tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void reference_poly1305(benchmark::State &state) {
  const size_t len = static_cast<size_t>(state.range(0));
  void *ctx = openssl_reference::poly1305_new();
  if (ctx == nullptr) {
    state.SkipWithError("OpenSSL init failed");
    return;
  }
  const uint8_t *msg = buffer(0).data();
  uint8_t tag[16];
  for (auto _ : state) {
    if (!openssl_reference::poly1305(ctx, kKey, msg, len, tag)) {
      state.SkipWithError("OpenSSL Poly1305 failed");
      break;
    }
    benchmark::DoNotOptimize(tag);
  }
  openssl_reference::poly1305_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

using RatioReporter = zul_bench::ThroughputRatioReporter;

// Supplies the "_max" aggregate when runs are repeated. For an empty vector max_element returns
// end(), which must not be dereferenced, hence the 0.0.
double max_of(const std::vector<double> &v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

void register_all() {
  // The loop variable must be a reference: its address is used when the benchmarks run, and a copy
  // would be gone by then. The rows of a pair differ only in the prefix and have to list the same
  // sizes.
  for (const Algo &a : kAlgos) {
    for (bool seal : {true, false}) {
      const std::string op = std::string(a.label) + (seal ? "-seal" : "-open");
      benchmark::RegisterBenchmark(("ours/" + op).c_str(), ours, &a, seal)
          ->Arg(16)->Arg(1350)->Arg(16384)->ComputeStatistics("max", max_of);
      benchmark::RegisterBenchmark(("openssl/" + op).c_str(), reference, &a, seal)
          ->Arg(16)->Arg(1350)->Arg(16384)->ComputeStatistics("max", max_of);
    }
  }
  benchmark::RegisterBenchmark("ours/kernel/chacha20", ours_chacha20)
      ->Arg(1350)->Arg(16384)->ComputeStatistics("max", max_of);
  benchmark::RegisterBenchmark("openssl/kernel/chacha20", reference_chacha20)
      ->Arg(1350)->Arg(16384)->ComputeStatistics("max", max_of);
  benchmark::RegisterBenchmark("ours/kernel/poly1305", ours_poly1305)
      ->Arg(1350)->Arg(16384)->ComputeStatistics("max", max_of);
  benchmark::RegisterBenchmark("openssl/kernel/poly1305", reference_poly1305)
      ->Arg(1350)->Arg(16384)->ComputeStatistics("max", max_of);
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The reporter receives the results during this call, so PrintRatios has to follow it.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
