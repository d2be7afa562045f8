// A fixed-against-random timing check: cycle counts of one operation with a
// fixed secret (class 0) and with random secrets (class 1), the two classes
// interleaved in random order so that a change of load falls on both, then
// Welch's t statistic of the two means. Samples above the 95th percentile of
// all samples (interrupts, migrations) are left out before the means are
// taken. |t| above 4.5 is evidence that the time depends on the secret.
//
// Cycle counts of a busy shared machine are noisy, so the tests built on this
// are disabled by default and run by hand (--gtest_also_run_disabled_tests
// --gtest_filter='*Timing*'); valgrind cannot run the AVX-512 kernels, so
// these checks and the kernels' construction (no branch or address on a
// secret) are their constant-time evidence.
#pragma once

#include <math.h>
#include <stdint.h>
#include <x86intrin.h>

#include <algorithm>
#include <random>
#include <vector>

namespace quzlc_test {

struct WelchResult {
  double t = 0, mean0 = 0, mean1 = 0;
  size_t n0 = 0, n1 = 0;
};

inline uint64_t cycles_now() {
  unsigned aux;
  _mm_lfence();
  const uint64_t c = __rdtscp(&aux);
  _mm_lfence();
  return c;
}

// prepare(cls, i) sets up the inputs of sample i of class cls (not timed);
// run() is the timed operation.
template <typename Prepare, typename Run>
WelchResult welch_fixed_vs_random(size_t samples_per_class, Prepare prepare, Run run, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> cls(2 * samples_per_class);
  for (size_t i = 0; i < cls.size(); i++) cls[i] = i < samples_per_class ? 0 : 1;
  std::shuffle(cls.begin(), cls.end(), rng);
  std::vector<uint32_t> t(cls.size());
  for (size_t i = 0; i < cls.size(); i++) {
    prepare(cls[i], i);
    const uint64_t a = cycles_now();
    run();
    const uint64_t b = cycles_now();
    t[i] = (uint32_t)std::min<uint64_t>(b - a, UINT32_MAX);
  }
  std::vector<uint32_t> sorted = t;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() * 95 / 100, sorted.end());
  const uint32_t cut = sorted[sorted.size() * 95 / 100];
  double s[2] = {0, 0}, s2[2] = {0, 0};
  size_t n[2] = {0, 0};
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] > cut) continue;
    const double x = t[i];
    s[cls[i]] += x;
    s2[cls[i]] += x * x;
    n[cls[i]]++;
  }
  WelchResult r;
  r.n0 = n[0];
  r.n1 = n[1];
  if (n[0] < 2 || n[1] < 2) return r;
  r.mean0 = s[0] / n[0];
  r.mean1 = s[1] / n[1];
  const double v0 = (s2[0] - n[0] * r.mean0 * r.mean0) / (n[0] - 1);
  const double v1 = (s2[1] - n[1] * r.mean1 * r.mean1) / (n[1] - 1);
  const double se = sqrt(v0 / n[0] + v1 / n[1]);
  r.t = se > 0 ? (r.mean0 - r.mean1) / se : 0;
  return r;
}

}  // namespace quzlc_test
