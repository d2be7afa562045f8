// A console reporter that also prints, for every benchmark named
// "ours/<case>", its throughput over that of "openssl/<case>" (or of another
// peer's "<peer>/<case>", named at construction). A single run
// gives one ratio per pair. With repetitions the ratio is that of the medians
// of the repetitions (taken from the repetitions themselves, or from the
// "_median" aggregate when only aggregates are reported), and, where the
// program registers a "max" statistic, also that of the best runs, the
// steadier figure on a shared machine. Programs that time their runs
// themselves (child processes, say) add samples by hand and print the same
// ratios of medians, under a title of their own when the figure is a cost.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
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
  // `peer` prefixes the reference's names; `shown` names it in the title.
  explicit ThroughputRatioReporter(std::string peer = "openssl", std::string shown = "OpenSSL")
      : peer_(std::move(peer)), shown_(std::move(shown)) {}

  // One repetition of "ours/<case>" or "<peer>/<case>", measured outside
  // Google Benchmark.
  void AddSample(const std::string &name, double value) { rates_[name].samples.push_back(value); }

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

  void PrintRatios(const std::string &what = "throughput ratios (above 1: ours faster)") const {
    std::printf("\nour/%s %s\n", shown_.c_str(), what.c_str());
    for (const auto &[name, ours] : rates_) {
      if (name.rfind("ours/", 0) != 0) continue;
      auto ref = rates_.find(peer_ + "/" + name.substr(5));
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
  std::string peer_, shown_;
  std::map<std::string, Rates> rates_;
};

}  // namespace zul_bench
