// The crypto library's typed API (quzlc::api) against the raw AEAD layer it
// wraps and OpenSSL 3.0's EVP, row by row in one run:
//   ours/<case>    the typed API (what QUIC and the transport call),
//   raw/<case>     the library's EVP_AEAD_CTX calls with no wrapper,
//   openssl/<case> OpenSSL 3.0.
// AEAD seal and open in place of 16 B, 1,350 B and 16 KiB with 13 bytes of
// additional data; the QUIC header mask (AES-128); HKDF-Expand-Label of a
// 16-byte key; HMAC-SHA-256 of 32 bytes; random fills of 16 and 32 bytes.
// The ours/openssl ratio of every pair is printed at the end; the wrapper's
// cost is ours/ against raw/. On a shared machine run it pinned with
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>
#include <quzlc/aead.h>
#include <quzlc/rand.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api_openssl.h"
#include "common/throughput_ratios.h"
#include "quzlc/api/aead.h"
#include "quzlc/api/hkdf.h"
#include "quzlc/api/hmac.h"
#include "quzlc/api/quic.h"
#include "quzlc/api/rand.h"

namespace {

namespace api = quzlc::api;

// All three kinds of row use this key. AES-128-GCM takes its first 16 bytes and the other two
// ciphers all 32; the mask, HKDF and HMAC rows reuse it as well.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::array<uint8_t, 12> kNonce = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
const uint8_t kAad[13] = {0x17, 0x03, 0x03, 0x05, 0x46, 1, 2, 3, 4, 5, 6, 7, 8};

// Ties the three rows of one cipher together: alg for the typed API, raw for the AEAD layer,
// openssl_name for OpenSSL. The raw rows also take their key length from alg, so alg and raw must
// name the same cipher.
struct BenchAead {
  const char *label;
  const char *openssl_name;
  const api::aead::Algorithm *alg;
  const EVP_AEAD *(*raw)();
};
// The benchmarks get pointers to these entries and run after register_all has returned, so the
// table must outlive it.
const BenchAead kAeads[] = {
    {"aes128gcm", "aes-128-gcm", &api::aead::kAes128Gcm, EVP_aead_aes_128_gcm},
    {"aes256gcm", "aes-256-gcm", &api::aead::kAes256Gcm, EVP_aead_aes_256_gcm},
    {"chacha20poly1305", "chacha20-poly1305", &api::aead::kChaCha20Poly1305, EVP_aead_chacha20_poly1305},
};

// Makes a buffer of len patterned bytes plus 16, the room an in-place open needs for the tag
// behind the ciphertext. Byte i is i * 131 cut to 8 bits: 0, 131, 6 and so on.
std::vector<uint8_t> bench_data(size_t len) {
  std::vector<uint8_t> b(len + 16);
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 131);
  return b;
}

void set_bytes(benchmark::State &state, size_t len) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// The typed API: a LessSafeKey, a fresh Nonce per record, seal with the tag
// apart (in place), open of ciphertext and tag.
void ours_aead(benchmark::State &state, const BenchAead *a, bool seal) {
  const size_t len = static_cast<size_t>(state.range(0));
  // The key object is built before the loop, so its setup is not timed. value() takes the key out
  // without a check, which relies on key_len() being the length this algorithm expects and at most
  // the 32 bytes of kKey.
  const api::aead::LessSafeKey key(
      api::aead::UnboundKey::create(*a->alg, std::span<const uint8_t>(kKey, a->alg->key_len())).value());
  std::vector<uint8_t> buf = bench_data(len);
  // The record for the open rows starts as a copy of the plaintext, is sealed in place and then
  // gets its tag appended, so it grows from len to len + 16 bytes, for example from 1350 to 1366.
  std::vector<uint8_t> sealed(buf.begin(), buf.begin() + static_cast<long>(len));
  auto tag = key.seal_in_place_detached_tag(api::aead::Nonce::assume_unique_for_key(kNonce), kAad, sealed).value();
  sealed.insert(sealed.end(), tag.as_ref().begin(), tag.as_ref().end());
  for (auto _ : state) {
    if (seal) {
      // Each pass encrypts what the last one left in buf. The contents change from pass to pass,
      // but the length and so the amount of work stay the same.
      auto t = key.seal_in_place_detached_tag(api::aead::Nonce::assume_unique_for_key(kNonce), kAad,
                                              std::span<uint8_t>(buf.data(), len));
      if (t.is_err()) {
        state.SkipWithError("seal failed");
        break;
      }
      benchmark::DoNotOptimize(t);
    } else {
      // Opening in place overwrites the ciphertext with plaintext, so the record must be put back
      // each time or the second pass would fail authentication. The copy falls inside the timing;
      // the raw and OpenSSL open rows copy in their loops too, so all three carry a similar cost.
      std::copy(sealed.end() - 16, sealed.end(), buf.begin() + static_cast<long>(len));
      std::copy(sealed.begin(), sealed.begin() + static_cast<long>(len), buf.begin());
      auto p = key.open_within(api::aead::Nonce::assume_unique_for_key(kNonce), kAad,
                               std::span<uint8_t>(buf.data(), len + 16));
      if (p.is_err()) {
        state.SkipWithError("open failed");
        break;
      }
      benchmark::DoNotOptimize(p);
    }
    // Makes the compiler treat the bytes written to buf as read, so the work in place can't be
    // dropped as unused.
    benchmark::ClobberMemory();
  }
  set_bytes(state, len);
}

void raw_aead(benchmark::State &state, const BenchAead *a, bool seal) {
  const size_t len = static_cast<size_t>(state.range(0));
  EVP_AEAD_CTX ctx;
  EVP_AEAD_CTX_zero(&ctx);
  // The tag length is given as 16, which matches the room that all buffers here leave for it.
  if (!EVP_AEAD_CTX_init(&ctx, a->raw(), kKey, a->alg->key_len(), 16, nullptr)) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<uint8_t> buf = bench_data(len);
  std::vector<uint8_t> sealed(len + 16);
  size_t n = 0;
  // Makes the record for the open rows, ciphertext and tag in one piece. buf stays plaintext,
  // since the output goes to sealed.
  EVP_AEAD_CTX_seal(&ctx, sealed.data(), &n, len + 16, kNonce.data(), 12, buf.data(), len, kAad, sizeof kAad);
  uint8_t tag[16];
  for (auto _ : state) {
    bool ok;
    if (seal) {
      size_t tag_len = 0;
      // The scatter form writes the tag to its own array, like the typed API's detached tag, so
      // both rows do the same job. Input and output are the same buffer; the null pointer and 0
      // say that there is no extra input.
      ok = EVP_AEAD_CTX_seal_scatter(&ctx, buf.data(), tag, &tag_len, 16, kNonce.data(), 12, buf.data(), len, nullptr,
                                     0, kAad, sizeof kAad) == 1;
    } else {
      std::copy(sealed.begin(), sealed.end(), buf.begin());
      // The input is len + 16 bytes with the tag, but the output limit is len, as the tag yields
      // no plaintext. With 1350 bytes of data, 1366 go in and 1350 come out.
      ok = EVP_AEAD_CTX_open(&ctx, buf.data(), &n, len, kNonce.data(), 12, buf.data(), len + 16, kAad, sizeof kAad) ==
           1;
    }
    if (!ok) {
      state.SkipWithError("raw AEAD failed");
      break;
    }
    benchmark::DoNotOptimize(tag);
    benchmark::ClobberMemory();
  }
  EVP_AEAD_CTX_cleanup(&ctx);
  set_bytes(state, len);
}

void openssl_aead(benchmark::State &state, const BenchAead *a, bool seal) {
  const size_t len = static_cast<size_t>(state.range(0));
  // A context is keyed for one direction. ctx has the direction under test, while enc always
  // encrypts, because the open rows need a valid record first.
  void *ctx = api_openssl::aead_new(a->openssl_name, kKey, seal);
  void *enc = api_openssl::aead_new(a->openssl_name, kKey, true);
  if (ctx == nullptr || enc == nullptr) {
    state.SkipWithError("OpenSSL init failed");
    // Either pointer may be null here; OpenSSL's free function accepts null, so both can be passed
    // without a check.
    api_openssl::aead_free(ctx);
    api_openssl::aead_free(enc);
    return;
  }
  std::vector<uint8_t> buf = bench_data(len);
  std::vector<uint8_t> sealed(buf.begin(), buf.begin() + static_cast<long>(len));
  uint8_t tag[16];
  // Seals the copy in place and leaves the tag in its own array. The open loop only reads that
  // tag, so only the ciphertext has to be restored on each pass.
  api_openssl::aead_seal(enc, kNonce.data(), kAad, sizeof kAad, sealed.data(), len, tag);
  api_openssl::aead_free(enc);
  for (auto _ : state) {
    bool ok;
    if (seal) {
      ok = api_openssl::aead_seal(ctx, kNonce.data(), kAad, sizeof kAad, buf.data(), len, tag);
    } else {
      std::copy(sealed.begin(), sealed.end(), buf.begin());
      ok = api_openssl::aead_open(ctx, kNonce.data(), kAad, sizeof kAad, buf.data(), len, tag);
    }
    if (!ok) {
      state.SkipWithError("OpenSSL AEAD failed");
      break;
    }
    benchmark::DoNotOptimize(tag);
    benchmark::ClobberMemory();
  }
  api_openssl::aead_free(ctx);
  set_bytes(state, len);
}

const uint8_t kSample[16] = {0xd1, 0xb1, 0xc9, 0x8d, 0xd7, 0x68, 0x9f, 0xb8,
                             0xec, 0x11, 0xd2, 0x42, 0xb1, 0x23, 0xdc, 0x9b};

// Computes the mask from one 16-byte sample under a key prepared before the loop. Both mask rows
// count 16 bytes per iteration, the size of the sample, so their throughputs compare.
void ours_mask(benchmark::State &state) {
  const auto key = api::aead::quic::HeaderProtectionKey::create(api::aead::quic::kAes128,
                                                                std::span<const uint8_t>(kKey, 16))
                       .value();
  for (auto _ : state) {
    auto m = key.header_mask(kSample);
    benchmark::DoNotOptimize(m);
  }
  set_bytes(state, 16);
}

void openssl_mask(benchmark::State &state) {
  void *ctx = api_openssl::aes_block_new(kKey);
  uint8_t out[16];
  for (auto _ : state) {
    // Encrypting the sample as a single AES block under the same 16-byte key is OpenSSL's side of
    // header_mask.
    api_openssl::aes_block(ctx, kSample, out);
    benchmark::DoNotOptimize(out);
  }
  api_openssl::aes_block_free(ctx);
  set_bytes(state, 16);
}

// HkdfLabel of "quic key" for 16 bytes.
const uint8_t kLabel[] = {0x00, 0x10, 0x0e, 't', 'l', 's', '1', '3', ' ', 'q', 'u', 'i', 'c', ' ', 'k', 'e', 'y', 0x00};

void ours_hkdf(benchmark::State &state) {
  // kKey is taken directly as the pseudorandom key, so no extract step runs on either side.
  const auto prk = api::hkdf::Prk::new_less_safe(api::hkdf::kHkdfSha256, std::span<const uint8_t>(kKey, 32));
  uint8_t out[16];
  for (auto _ : state) {
    // kLabel opens with the output length, 0x0010 = 16, then 0x0e = 14 for the 14 characters of
    // "tls13 quic key", and ends with 0x00 for an empty context. That 16, the Len here and the
    // size of out state one length and have to change together.
    auto okm = prk.expand({std::span<const uint8_t>(kLabel)}, api::hkdf::Len{16});
    if (okm.is_err() || okm.value().fill(out).is_err()) {
      state.SkipWithError("expand failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, 16);
}

void openssl_hkdf(benchmark::State &state) {
  uint8_t out[16];
  for (auto _ : state) {
    // Builds a new derivation context on each call, whereas ours_hkdf makes its key object once
    // before the loop; read the ratio with that in mind.
    if (!api_openssl::hkdf_expand_sha256(kKey, 32, kLabel, sizeof kLabel, out, 16)) {
      state.SkipWithError("OpenSSL HKDF failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, 16);
}

void ours_hmac(benchmark::State &state) {
  // The key object is made once, outside the timing. The OpenSSL row passes the raw key on each
  // call, so its time includes keying the HMAC.
  const api::hmac::Key key(api::hmac::kHmacSha256, std::span<const uint8_t>(kKey, 32));
  for (auto _ : state) {
    auto tag = api::hmac::sign(key, std::span<const uint8_t>(kKey, 32));
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state, 32);
}

void openssl_hmac(benchmark::State &state) {
  uint8_t out[32];
  for (auto _ : state) {
    api_openssl::hmac_sha256(kKey, 32, kKey, 32, out);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, 32);
}

void ours_fill(benchmark::State &state) {
  const size_t len = static_cast<size_t>(state.range(0));
  // Holds the largest registered size, 32; a larger Arg for the fill rows needs a larger array
  // here and in openssl_fill.
  uint8_t out[32];
  for (auto _ : state) {
    if (api::rand::fill(std::span<uint8_t>(out, len)).is_err()) {
      state.SkipWithError("fill failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, len);
}

void openssl_fill(benchmark::State &state) {
  const size_t len = static_cast<size_t>(state.range(0));
  uint8_t out[32];
  for (auto _ : state) {
    api_openssl::rand_bytes(out, len);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, len);
}

double bench_max_of(const std::vector<double> &v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

void register_all() {
  // The address of the entry itself is registered, so the loop variable has to stay a reference.
  for (const BenchAead &a : kAeads) {
    for (bool seal : {true, false}) {
      const std::string op = std::string(a.label) + (seal ? "-seal" : "-open");
      benchmark::RegisterBenchmark(("ours/" + op).c_str(), ours_aead, &a, seal)
          ->Arg(16)->Arg(1350)->Arg(16384)->ComputeStatistics("max", bench_max_of);
      benchmark::RegisterBenchmark(("raw/" + op).c_str(), raw_aead, &a, seal)
          ->Arg(16)->Arg(1350)->Arg(16384)->ComputeStatistics("max", bench_max_of);
      benchmark::RegisterBenchmark(("openssl/" + op).c_str(), openssl_aead, &a, seal)
          ->Arg(16)->Arg(1350)->Arg(16384)->ComputeStatistics("max", bench_max_of);
    }
  }
  // These cases have one fixed size, so they take no Arg and their names carry no size at the end.
  benchmark::RegisterBenchmark("ours/header-mask-aes128", ours_mask)->ComputeStatistics("max", bench_max_of);
  benchmark::RegisterBenchmark("openssl/header-mask-aes128", openssl_mask)->ComputeStatistics("max", bench_max_of);
  benchmark::RegisterBenchmark("ours/hkdf-expand-label", ours_hkdf)->ComputeStatistics("max", bench_max_of);
  benchmark::RegisterBenchmark("openssl/hkdf-expand-label", openssl_hkdf)->ComputeStatistics("max", bench_max_of);
  benchmark::RegisterBenchmark("ours/hmac-sha256-32", ours_hmac)->ComputeStatistics("max", bench_max_of);
  benchmark::RegisterBenchmark("openssl/hmac-sha256-32", openssl_hmac)->ComputeStatistics("max", bench_max_of);
  benchmark::RegisterBenchmark("ours/fill", ours_fill)->Arg(16)->Arg(32)->ComputeStatistics("max", bench_max_of);
  benchmark::RegisterBenchmark("openssl/fill", openssl_fill)->Arg(16)->Arg(32)->ComputeStatistics("max", bench_max_of);
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  // Collects the results while the benchmarks run, so the ratios can be printed only afterwards.
  zul_bench::ThroughputRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
