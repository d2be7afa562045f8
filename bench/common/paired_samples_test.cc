// The nearest-rank quantile behind the paired benchmarks' p50 and p99.
#include "common/paired_samples.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(PairedSamples, QuantileIsTheNearestRankOfTheSortedSamples) {
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
  struct Case {
    std::vector<double> samples;
    double q, expected;
  } cases[] = {
      {{7}, 0.5, 7},   {{7}, 0.99, 7},         {{3, 1, 2}, 0.5, 2}, {{3, 1, 2}, 0.0, 1},
      {{3, 1, 2}, 1.0, 3}, {hundred, 0.5, 51}, {hundred, 0.99, 99}, {hundred, 1.0, 100},
  };
  for (const auto &c : cases) EXPECT_EQ(zul_bench::quantile_of(c.samples, c.q), c.expected) << c.q;
}

}  // namespace
