// A quantile summary with a bounded relative error (DDSketch).
//
// Values are mapped to logarithmic bins so that any value in a bin is within
// `relative_accuracy` of the bin's representative value; a quantile query
// therefore answers within that relative error of a true sample at the same
// rank. When more than `max_bins` bins are in use, the lowest-magnitude bins are
// merged, which only loses accuracy at the low end. Values whose magnitude is
// below `min_value` count as zero.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace zul::metrics {

class QuantileSketch {
 public:
  QuantileSketch(double relative_accuracy = 0.0001, std::size_t max_bins = 32768,
                 double min_value = 1e-9);

  // Adds a finite value; infinite and NaN values are ignored.
  void add(double value);
  std::uint64_t count() const { return count_; }
  // The estimated value at quantile q (clamped to 0..1); none when empty.
  std::optional<double> quantile(double q) const;

 private:
  int index_of(double magnitude) const;
  double value_of(int index) const;
  static void collapse(std::map<int, std::uint64_t> &bins, std::size_t max_bins);

  double gamma_;
  double log_gamma_;
  std::size_t max_bins_;
  double min_value_;
  std::map<int, std::uint64_t> positive_;
  std::map<int, std::uint64_t> negative_;
  std::uint64_t zero_count_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace zul::metrics
