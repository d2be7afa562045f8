/*
 * Counts samples in logarithmic bins, one map per sign plus a zero count, and answers quantiles by
 * walking them from most negative to most positive. add() keeps count_ equal to the sum of all
 * bins and zero_count_, which quantile() relies on. Nothing here locks, so threads sharing a
 * sketch must synchronize.
 */
#include "metrics/facade/sketch.h"

#include <algorithm>
#include <cmath>

namespace zul::metrics {

QuantileSketch::QuantileSketch(double relative_accuracy, std::size_t max_bins, double min_value)
    : gamma_((1.0 + relative_accuracy) / (1.0 - relative_accuracy)),
      log_gamma_(std::log(gamma_)),
      max_bins_(std::max<std::size_t>(max_bins, 1)),
      min_value_(min_value) {}

// Bin i covers magnitudes above gamma^(i-1) up to gamma^i. With accuracy 0.01 gamma is about
// 1.0202, so 1.0 falls in bin 0 and 1.01 in bin 1.
int QuantileSketch::index_of(double magnitude) const {
  return static_cast<int>(std::ceil(std::log(magnitude) / log_gamma_));
}

// For that gamma, bin 0 is represented by 2 / 2.0202 = 0.99, which is 1% off at either edge of the
// bin.
double QuantileSketch::value_of(int index) const {
  return 2.0 * std::pow(gamma_, index) / (gamma_ + 1.0);
}

void QuantileSketch::collapse(std::map<int, std::uint64_t> &bins, std::size_t max_bins) {
  // Merge the lowest bins into the first bin that is kept.
  while (bins.size() > max_bins) {
    auto lowest = bins.begin();
    // A next bin always exists, because max_bins_ is at least 1 and the loop runs only above it.
    auto next = std::next(lowest);
    next->second += lowest->second;
    bins.erase(lowest);
  }
}

void QuantileSketch::add(double value) {
  if (!std::isfinite(value)) return;
  ++count_;
  double magnitude = std::fabs(value);
  if (magnitude < min_value_) {
    ++zero_count_;
    return;
  }
  auto &bins = value > 0 ? positive_ : negative_;
  ++bins[index_of(magnitude)];
  if (bins.size() > max_bins_) collapse(bins, max_bins_);
}

std::optional<double> QuantileSketch::quantile(double q) const {
  if (count_ == 0) return std::nullopt;
  // The negated test also catches NaN, which becomes 0.
  if (!(q >= 0.0)) q = 0.0;
  if (q > 1.0) q = 1.0;
  // For samples 1, 2, 3 and q = 0.5 the rank is 1; the running count first exceeds it at the bin
  // of 2.
  double rank = q * static_cast<double>(count_ - 1);
  double seen = 0;
  // Negative values, most negative (largest magnitude) first.
  for (auto it = negative_.rbegin(); it != negative_.rend(); ++it) {
    seen += static_cast<double>(it->second);
    if (seen > rank) return -value_of(it->first);
  }
  seen += static_cast<double>(zero_count_);
  if (seen > rank) return 0.0;
  for (const auto &[index, n] : positive_) {
    seen += static_cast<double>(n);
    if (seen > rank) return value_of(index);
  }
  // Reached only if rounding of huge counts to double keeps the total from exceeding the rank; the
  // highest bin then answers.
  if (!positive_.empty()) return value_of(positive_.rbegin()->first);
  if (zero_count_ > 0) return 0.0;
  return -value_of(negative_.begin()->first);
}

}  // namespace zul::metrics
