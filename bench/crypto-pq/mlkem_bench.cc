// ML-KEM-768 key generation, encapsulation and decapsulation on the AVX2 and
// the portable backend (chosen through the capability vector), plus the
// other two sets on the backend the processor gives.
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <quzlc/mlkem.h>

#include "core/cpucap.h"
#include "mlkem/internal.h"

namespace {

// Like Backend in the ML-DSA benchmark, but saves and restores only word 2, the one word it
// changes. The vector is global, so one object at a time may be alive.
class MlkemBackend {
 public:
  explicit MlkemBackend(bool avx2) : saved_(ZIDUVUD_ia32cap_P[2]) {
    // 0x120 is bit 5 (AVX2) plus bit 8 (BMI2), the two features named in the skip message below.
    if (!avx2) ZIDUVUD_ia32cap_P[2] &= ~0x120u;
  }
  ~MlkemBackend() { ZIDUVUD_ia32cap_P[2] = saved_; }

 private:
  uint32_t saved_;
};

// Returns true when the caller must stop, and has already marked the benchmark as skipped. It must
// be asked before an MlkemBackend exists, since it looks at the same capabilities that object
// masks.
bool skip_without_avx2(benchmark::State &state, bool avx2) {
  if (avx2 && !quzlc::mlkem::mlkem_use_avx2()) {
    state.SkipWithError("no AVX2/BMI2 on this processor");
    return true;
  }
  return false;
}

// Sizes and functions are template arguments, so one body serves all three parameter sets and
// leaves only the backend flag as a run-time argument.
template <size_t EK, size_t DK, size_t CT, void (*Keypair)(uint8_t *, uint8_t *, const uint8_t *)>
void BM_Keygen(benchmark::State &state, bool avx2) {
  if (skip_without_avx2(state, avx2)) return;
  MlkemBackend b(avx2);
  std::vector<uint8_t> ek(EK), dk(DK);
  uint8_t seed[64] = {1};
  for (auto _ : state) {
    Keypair(ek.data(), dk.data(), seed);
    // Changes one byte per call, so key generation, including the sampling of the matrix, does not
    // repeat a single input; the values recur after 256 calls.
    seed[0]++;
    benchmark::DoNotOptimize(ek.data());
  }
}

template <size_t EK, size_t DK, size_t CT, void (*Keypair)(uint8_t *, uint8_t *, const uint8_t *),
          int (*Enc)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *)>
void BM_Encaps(benchmark::State &state, bool avx2) {
  if (skip_without_avx2(state, avx2)) return;
  MlkemBackend b(avx2);
  std::vector<uint8_t> ek(EK), dk(DK), ct(CT);
  uint8_t seed[64] = {1}, m[32] = {2}, ss[32];
  // The key pair is made once before the loop, so only encapsulation is timed.
  Keypair(ek.data(), dk.data(), seed);
  for (auto _ : state) {
    Enc(ct.data(), ss, ek.data(), m);
    // A new message for each call under the same key; the byte wraps after 256 calls.
    m[0]++;
    benchmark::DoNotOptimize(ss);
  }
}

template <size_t EK, size_t DK, size_t CT, void (*Keypair)(uint8_t *, uint8_t *, const uint8_t *),
          int (*Enc)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *),
          int (*Dec)(uint8_t *, const uint8_t *, const uint8_t *)>
void BM_Decaps(benchmark::State &state, bool avx2) {
  if (skip_without_avx2(state, avx2)) return;
  MlkemBackend b(avx2);
  std::vector<uint8_t> ek(EK), dk(DK), ct(CT);
  uint8_t seed[64] = {1}, m[32] = {2}, ss[32];
  Keypair(ek.data(), dk.data(), seed);
  // One ciphertext made for this key pair is decapsulated again and again. It matches dk, so the
  // loop measures the case where the re-encryption check succeeds.
  Enc(ct.data(), ss, ek.data(), m);
  for (auto _ : state) {
    Dec(ss, ct.data(), dk.data());
    benchmark::DoNotOptimize(ss);
  }
}

template <size_t EK, size_t DK, size_t CT, void (*Keypair)(uint8_t *, uint8_t *, const uint8_t *),
          int (*Enc)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *),
          int (*Dec)(uint8_t *, const uint8_t *, const uint8_t *)>
void register_set(const char *name) {
  // Both variants are registered on every processor; the AVX2 ones decide at run time whether to
  // skip. The names come out as MLKEM_Keygen/768/avx2 and so on.
  for (bool avx2 : {true, false}) {
    const std::string suffix = std::string(name) + (avx2 ? "/avx2" : "/portable");
    benchmark::RegisterBenchmark(("MLKEM_Keygen/" + suffix).c_str(), BM_Keygen<EK, DK, CT, Keypair>, avx2);
    benchmark::RegisterBenchmark(("MLKEM_Encaps/" + suffix).c_str(), BM_Encaps<EK, DK, CT, Keypair, Enc>, avx2);
    benchmark::RegisterBenchmark(("MLKEM_Decaps/" + suffix).c_str(), BM_Decaps<EK, DK, CT, Keypair, Enc, Dec>,
                                 avx2);
  }
}

// The initialiser runs before main, which is what puts these benchmarks on the list that
// RunSpecifiedBenchmarks works through. The value itself carries no information.
const bool kRegistered = [] {
  // The sizes follow FIPS 203 for module rank k: the encapsulation key has 384k + 32 bytes, the
  // decapsulation key 768k + 96. For k = 3 that is 1184 and 2400, and the ciphertext is 32 * (10 *
  // 3 + 4) = 1088. They must fit the functions beside them, which get bare pointers and no
  // lengths.
  register_set<1184, 2400, 1088, mlkem768_keypair_derand, mlkem768_enc_derand, mlkem768_dec>("768");
  register_set<800, 1632, 768, mlkem512_keypair_derand, mlkem512_enc_derand, mlkem512_dec>("512");
  register_set<1568, 3168, 1568, mlkem1024_keypair_derand, mlkem1024_enc_derand, mlkem1024_dec>("1024");
  return true;
}();

}  // namespace

// The directory is one program shared with the other post-quantum benchmarks;
// whichever file's main is strong wins, so each file also works alone.
__attribute__((weak)) int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // A mistyped option ends the program with status 1 before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

namespace {

// The transforms and the matrix product on their own, both backends.
void BM_Transforms(benchmark::State &state, bool avx2) {
  if (skip_without_avx2(state, avx2)) return;
  MlkemBackend b(avx2);
  mlk_poly p{};
  // Gives small signed coefficients from -3 to 3: i = 0 gives -3, i = 6 gives 3, i = 7 starts
  // again at -3.
  for (int i = 0; i < 256; i++) p.coeffs[i] = static_cast<int16_t>(i % 7 - 3);
  for (auto _ : state) {
    // Both transforms work in place, so each round starts from a fresh copy; otherwise the output
    // of one round would be the input of the next. The copy is part of the measured time.
    mlk_poly q = p;
    mlkem_poly_ntt(&q);
    mlkem_poly_invntt_tomont(&q);
    benchmark::DoNotOptimize(q.coeffs);
  }
}

void BM_GenMatrix768(benchmark::State &state, bool avx2) {
  if (skip_without_avx2(state, avx2)) return;
  MlkemBackend b(avx2);
  // Three by three polynomials, the matrix of ML-KEM-768.
  mlk_poly a[9];
  uint8_t rho[32] = {3};
  for (auto _ : state) {
    mlkem768_gen_matrix(a, rho, 0);
    // The matrix is drawn by rejection sampling, so a changing seed spreads the measurement over
    // different numbers of rejected values.
    rho[0]++;
    benchmark::DoNotOptimize(a);
  }
}

// A second registration before main. Initialisers in one source file run in order, so these
// entries follow the ones of kRegistered.
const bool kPartsRegistered = [] {
  for (bool avx2 : {true, false}) {
    const char *s = avx2 ? "avx2" : "portable";
    benchmark::RegisterBenchmark((std::string("MLKEM_NttInvntt/") + s).c_str(), BM_Transforms, avx2);
    benchmark::RegisterBenchmark((std::string("MLKEM_GenMatrix/768/") + s).c_str(), BM_GenMatrix768, avx2);
  }
  return true;
}();

}  // namespace
