// A console reporter that also prints, for every benchmark named
// "ours/<case>", its throughput over that of "openssl/<case>". A single run
// gives one ratio per pair. With repetitions the ratio is that of the medians
// of the repetitions (taken from the repetitions themselves, or from the
// "_median" aggregate when only aggregates are reported), and, where the
// program registers a "max" statistic, also that of the best runs, the
// steadier figure on a shared machine.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zul_bench {

// Median of a non-empty list (the mean of the middle two for an even count).
inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class ThroughputRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end() || r.error_occurred) continue;
      Rates &rates = rates_[r.run_name.str()];
      if (r.run_type == Run::RT_Aggregate)
        rates.aggregates[r.aggregate_name] = it->second.value;
      else
        rates.samples.push_back(it->second.value);
    }
  }

  void PrintRatios() const {
    std::printf("\nour/OpenSSL throughput ratios (above 1: ours faster)\n");
    for (const auto &[name, ours] : rates_) {
      if (name.rfind("ours/", 0) != 0) continue;
      auto ref = rates_.find("openssl/" + name.substr(5));
      if (ref == rates_.end()) continue;
      const std::string label = name.substr(5);
      double a = 0, b = 0;
      std::size_t n = 0;
      if (ours.median(&a, &n) && ref->second.median(&b, nullptr) && b > 0) {
        if (n > 1)
          std::printf("  %-34s %.2f  (median of %zu)\n", label.c_str(), a / b, n);
        else if (n == 0)
          std::printf("  %-34s %.2f  (median)\n", label.c_str(), a / b);
        else
          std::printf("  %-34s %.2f\n", label.c_str(), a / b);
      }
      if (ours.aggregate("max", &a) && ref->second.aggregate("max", &b) && b > 0)
        std::printf("  %-34s %.2f  (best runs)\n", (label + "_max").c_str(), a / b);
    }
  }

 private:
  struct Rates {
    std::vector<double> samples;               // one per repetition
    std::map<std::string, double> aggregates;  // by statistic name

    // The repetitions' median, else the reported "median" aggregate; *count
    // gets the number of repetitions behind it (0 when unknown).
    bool median(double *out, std::size_t *count) const {
      if (!samples.empty()) {
        *out = median_of(samples);
        if (count) *count = samples.size();
        return true;
      }
      if (count) *count = 0;
      return aggregate("median", out);
    }
    bool aggregate(const std::string &stat, double *out) const {
      auto it = aggregates.find(stat);
      if (it == aggregates.end()) return false;
      *out = it->second;
      return true;
    }
  };
  std::map<std::string, Rates> rates_;
};

}  // namespace zul_bench
