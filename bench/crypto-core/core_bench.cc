// Core helpers of the crypto library: constant-time comparison, error pushes,
// DER building and parsing.
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "common/paired_samples.h"
#include "openssl_side.h"

namespace {

void BM_MemcmpQuzlc(benchmark::State &state) {
  std::vector<uint8_t> a(static_cast<size_t>(state.range(0)), 7), b = a;
  for (auto _ : state) benchmark::DoNotOptimize(CRYPTO_memcmp(a.data(), b.data(), a.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemcmpQuzlc)->Arg(16)->Arg(1024);

void BM_MemcmpOpenssl(benchmark::State &state) {
  std::vector<uint8_t> a(static_cast<size_t>(state.range(0)), 7), b = a;
  for (auto _ : state) {
    benchmark::DoNotOptimize(openssl_side::memcmp_ct(a.data(), b.data(), a.size()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemcmpOpenssl)->Arg(16)->Arg(1024);

// Ours and OpenSSL's CRYPTO_memcmp in one loop, batch by batch (256 calls a
// sample, as one call is a few nanoseconds, far below the clock's own
// resolution and cost), both through a function pointer; equal inputs, so
// the whole length is read. The p99 counters are per batch of 256.
void BM_PairedMemcmp(benchmark::State &state) {
  constexpr int kBatch = 256;
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> a(len + 8, 7), b = a;
  // Unaligned by one byte on one side, as a tag in a packet is.
  const uint8_t *pa = a.data(), *pb = b.data() + 1;
  openssl_side::memcmp_fn mine = &CRYPTO_memcmp, theirs = openssl_side::memcmp_ct_fn();
  auto batch = [&](openssl_side::memcmp_fn f) {
    int acc = 0;
    for (int i = 0; i < kBatch; i++) {
      benchmark::DoNotOptimize(f);
      acc |= f(pa, pb, len);
    }
    benchmark::DoNotOptimize(acc);
    return acc == 0;
  };
  zul_bench::run_paired(state, kBatch, [&] { return batch(mine); }, [&] { return batch(theirs); });
}
BENCHMARK(BM_PairedMemcmp)->Arg(16)->Arg(32)->Arg(1024)->MinTime(0.5);

void BM_ErrorPushQuzlc(benchmark::State &state) {
  for (auto _ : state) {
    ZIDUVUD_PUT_ERROR(EVP, 100);
    ERR_clear_error();
  }
}
BENCHMARK(BM_ErrorPushQuzlc);

void BM_ErrorPushOpenssl(benchmark::State &state) {
  for (auto _ : state) openssl_side::put_and_clear_error();
}
BENCHMARK(BM_ErrorPushOpenssl);

// A SEQUENCE of 16 INTEGERs and an OCTET STRING of 300 bytes.
void build_sample_der(uint8_t **out, size_t *len) {
  static const uint8_t octets[300] = {0};
  CBB cbb, seq;
  CBB_init(&cbb, 512);
  CBB_add_asn1(&cbb, &seq, CBS_ASN1_SEQUENCE);
  for (int i = 0; i < 16; i++) CBB_add_asn1_uint64(&seq, 0x1234567ull * static_cast<uint64_t>(i));
  CBB_add_asn1_octet_string(&seq, octets, sizeof(octets));
  CBB_finish(&cbb, out, len);
}

void BM_CbbBuildDer(benchmark::State &state) {
  for (auto _ : state) {
    uint8_t *out;
    size_t len;
    build_sample_der(&out, &len);
    benchmark::DoNotOptimize(out);
    ZIDUVUD_free(out);
  }
}
BENCHMARK(BM_CbbBuildDer);

void BM_CbsParseDer(benchmark::State &state) {
  uint8_t *der;
  size_t der_len;
  build_sample_der(&der, &der_len);
  for (auto _ : state) {
    CBS cbs, body, value;
    CBS_init(&cbs, der, der_len);
    CBS_get_asn1(&cbs, &body, CBS_ASN1_SEQUENCE);
    uint64_t v, sum = 0;
    for (int i = 0; i < 16; i++) {
      CBS_get_asn1_uint64(&body, &v);
      sum += v;
    }
    CBS_get_asn1(&body, &value, CBS_ASN1_OCTETSTRING);
    benchmark::DoNotOptimize(sum);
  }
  ZIDUVUD_free(der);
}
BENCHMARK(BM_CbsParseDer);

}  // namespace

BENCHMARK_MAIN();
