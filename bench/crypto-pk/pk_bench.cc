// X25519 key generation and agreement, Ed25519 signing and verification
// (64-byte messages): ours, OpenSSL 3 EVP and libsodium in one run.
#include <benchmark/benchmark.h>
#include <quzlc/curve25519.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "references.h"

using namespace pk_reference;

namespace {

// Serves both as the X25519 private key and as the Ed25519 seed, so the three libraries work on
// the same key in the agreement and signing rows.
const uint8_t kPriv[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                           0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                           0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
// Fixed remote side for the agreement rows: its private key is the byte series 1, 4, 7 up to 94,
// and only the public key derived from it is kept.
struct Peer {
  uint8_t pub[32];
  Peer() {
    uint8_t priv[32];
    for (int i = 0; i < 32; i++) priv[i] = (uint8_t)(i * 3 + 1);
    X25519_public_from_private(pub, priv);
  }
};
// Built on the first call and then shared, so the three agreement rows use one peer.
const Peer &the_peer() {
  static Peer p;
  return p;
}
uint8_t kMsg[64] = {1, 2, 3};

void BM_X25519_Keygen_Ours(benchmark::State &st) {
  uint8_t pub[32], priv[32];
  for (auto _ : st) {
    X25519_keypair(pub, priv);
    benchmark::DoNotOptimize(pub);
  }
}
// Each iteration also creates and frees an EVP_PKEY, so that allocation is part of the time.
void BM_X25519_Keygen_OpenSSL(benchmark::State &st) {
  for (auto _ : st) benchmark::DoNotOptimize(ossl_x25519_keygen());
}
void BM_X25519_Keygen_Sodium(benchmark::State &st) {
  // libsodium has to be initialised before its other functions are used; a repeated call from
  // another row does nothing more.
  sodium_setup();
  uint8_t pub[32], priv[32];
  for (auto _ : st) {
    sodium_x25519_keygen(pub, priv);
    benchmark::DoNotOptimize(pub);
  }
}
void BM_X25519_Agree_Ours(benchmark::State &st) {
  uint8_t out[32];
  for (auto _ : st) benchmark::DoNotOptimize(X25519(out, kPriv, the_peer().pub));
}
void BM_X25519_Agree_OpenSSL(benchmark::State &st) {
  // Key import and context set-up stay outside the loop, which leaves the derivation to be timed.
  OsslX25519 *s = ossl_x25519_new(kPriv, the_peer().pub);
  uint8_t out[32];
  for (auto _ : st) benchmark::DoNotOptimize(ossl_x25519_derive(s, out));
  ossl_x25519_free(s);
}
void BM_X25519_Agree_Sodium(benchmark::State &st) {
  sodium_setup();
  uint8_t out[32];
  for (auto _ : st) benchmark::DoNotOptimize(sodium_x25519(out, kPriv, the_peer().pub));
}

void BM_Ed25519_Sign_Ours(benchmark::State &st) {
  uint8_t pub[32], priv[64], sig[64];
  // Expands the 32-byte seed into the 64-byte private key that ED25519_sign expects.
  ED25519_keypair_from_seed(pub, priv, kPriv);
  for (auto _ : st) benchmark::DoNotOptimize(ED25519_sign(sig, kMsg, sizeof(kMsg), priv));
}
void BM_Ed25519_Sign_OpenSSL(benchmark::State &st) {
  OsslEd25519 *s = ossl_ed25519_new(kPriv);
  uint8_t sig[64];
  for (auto _ : st) benchmark::DoNotOptimize(ossl_ed25519_sign(s, kMsg, sizeof(kMsg), sig));
  ossl_ed25519_free(s);
}
void BM_Ed25519_Sign_Sodium(benchmark::State &st) {
  sodium_setup();
  uint8_t pub[32], priv[64], sig[64];
  sodium_ed25519_keypair(pub, priv, kPriv);
  for (auto _ : st) {
    sodium_ed25519_sign(sig, kMsg, sizeof(kMsg), priv);
    benchmark::DoNotOptimize(sig);
  }
}
void BM_Ed25519_Verify_Ours(benchmark::State &st) {
  uint8_t pub[32], priv[64], sig[64];
  ED25519_keypair_from_seed(pub, priv, kPriv);
  ED25519_sign(sig, kMsg, sizeof(kMsg), priv);
  for (auto _ : st) benchmark::DoNotOptimize(ED25519_verify(kMsg, sizeof(kMsg), sig, pub));
}
void BM_Ed25519_Verify_OpenSSL(benchmark::State &st) {
  uint8_t pub[32], priv[64], sig[64];
  ED25519_keypair_from_seed(pub, priv, kPriv);
  // OpenSSL checks a signature made by our code. Its key object comes from the same seed and so
  // has the same public key, which is why pub is not passed to it.
  ED25519_sign(sig, kMsg, sizeof(kMsg), priv);
  OsslEd25519 *s = ossl_ed25519_new(kPriv);
  for (auto _ : st) benchmark::DoNotOptimize(ossl_ed25519_verify(s, kMsg, sizeof(kMsg), sig));
  ossl_ed25519_free(s);
}
void BM_Ed25519_Verify_Sodium(benchmark::State &st) {
  sodium_setup();
  uint8_t pub[32], priv[64], sig[64];
  ED25519_keypair_from_seed(pub, priv, kPriv);
  ED25519_sign(sig, kMsg, sizeof(kMsg), priv);
  for (auto _ : st) benchmark::DoNotOptimize(sodium_ed25519_verify(sig, kMsg, sizeof(kMsg), pub));
}

}  // namespace

// The function names double as lookup keys: PrintRatios assembles strings such as
// BM_X25519_Agree_Ours, and a renamed row would silently drop out of its table.
BENCHMARK(BM_X25519_Keygen_Ours);
BENCHMARK(BM_X25519_Keygen_OpenSSL);
BENCHMARK(BM_X25519_Keygen_Sodium);
BENCHMARK(BM_X25519_Agree_Ours);
BENCHMARK(BM_X25519_Agree_OpenSSL);
BENCHMARK(BM_X25519_Agree_Sodium);
BENCHMARK(BM_Ed25519_Sign_Ours);
BENCHMARK(BM_Ed25519_Sign_OpenSSL);
BENCHMARK(BM_Ed25519_Sign_Sodium);
BENCHMARK(BM_Ed25519_Verify_Ours);
BENCHMARK(BM_Ed25519_Verify_OpenSSL);
BENCHMARK(BM_Ed25519_Verify_Sodium);
namespace {

// Prints, after the runs, each operation's time under OpenSSL and libsodium
// over ours (above 1: ours faster); with repetitions, from the medians.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores the CPU time per iteration by row name. With repetitions the median arrives after the
  // single runs; its suffix is cut, so BM_X25519_Agree_Ours_median becomes BM_X25519_Agree_Ours
  // and replaces the last single time. Other aggregates, such as the mean, are skipped.
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.benchmark_name();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        name = name.substr(0, name.rfind('_'));
      }
      times_[name] = r.GetAdjustedCPUTime();
    }
  }
  // Divides the other library's time by ours, so 30 against 20 prints 1.50. An operation without
  // our row, or a library without its row, is passed over, as happens under a filter.
  void PrintRatios() const {
    std::printf("\ntime ratios, other/ours (above 1: ours faster)\n");
    for (const char *op : {"X25519_Keygen", "X25519_Agree", "Ed25519_Sign", "Ed25519_Verify"}) {
      auto ours = times_.find(std::string("BM_") + op + "_Ours");
      if (ours == times_.end()) continue;
      for (const char *other : {"OpenSSL", "Sodium"}) {
        auto t = times_.find(std::string("BM_") + op + "_" + other);
        if (t != times_.end()) std::printf("  %-16s %-8s %.2f\n", op, other, t->second / ours->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, which fills times_.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
