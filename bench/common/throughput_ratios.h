// A console reporter that also prints, for every benchmark named
// "ours/<case>", its throughput over that of "openssl/<case>". Without
// repetitions: one ratio per pair. With repetitions: the ratio of the medians
// and of the best runs ("_max" of the throughput), the latter being the
// steadier figure on a shared machine.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zul_bench {

class ThroughputRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void PrintRatios() const {
    std::printf("\nour/OpenSSL throughput ratios (above 1: ours faster)\n");
    for (const auto &[name, rate] : rates_) {
      if (name.rfind("ours/", 0) != 0) continue;
      const std::size_t agg = name.find('_');
      if (agg != std::string::npos && name.substr(agg) != "_median" && name.substr(agg) != "_max") continue;
      auto ref = rates_.find("openssl/" + name.substr(5));
      if (ref == rates_.end() || ref->second <= 0) continue;
      std::printf("  %-34s %.2f\n", name.substr(5).c_str(), rate / ref->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace zul_bench
