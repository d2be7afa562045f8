// The ratio reporter fed with runs as Google Benchmark reports them: a single
// run, the repetitions one by one (with or without aggregates), and the
// aggregates alone.
#include "common/throughput_ratios.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using BenchRun = benchmark::BenchmarkReporter::Run;

BenchRun rate_run(const std::string &name, double bytes_per_second, const char *aggregate = nullptr) {
  BenchRun r;
  r.run_name.function_name = name;
  r.run_name.args = "1350";
  r.iterations = 1;
  r.counters["bytes_per_second"] = benchmark::Counter(bytes_per_second);
  if (aggregate != nullptr) {
    r.run_type = BenchRun::RT_Aggregate;
    r.aggregate_name = aggregate;
  }
  return r;
}

// Runs of white space collapse to one, so that the cases do not depend on
// the column width.
std::string squeeze(const std::string &s) {
  std::string out;
  for (char ch : s) {
    if (ch == ' ' && (out.empty() || out.back() == ' ' || out.back() == '\n')) continue;
    out += ch;
  }
  return out;
}

// The reporter's ratio lines for the given batches of runs.
std::string ratios_for(const std::vector<std::vector<BenchRun>> &batches) {
  zul_bench::ThroughputRatioReporter reporter;
  std::ostringstream console;
  reporter.SetOutputStream(&console);
  reporter.SetErrorStream(&console);
  for (const auto &b : batches) reporter.ReportRuns(b);
  testing::internal::CaptureStdout();
  reporter.PrintRatios();
  const std::string out = testing::internal::GetCapturedStdout();
  return squeeze(out.substr(out.find("faster)\n") + 8));
}

BenchRun failed_run(const std::string &name, double bytes_per_second) {
  BenchRun r = rate_run(name, bytes_per_second);
  r.error_occurred = true;
  return r;
}

TEST(ThroughputRatios, FromRunsAsReported) {
  const struct Case {
    const char *name;
    std::vector<std::vector<BenchRun>> batches;
    std::string want;
  } cases[] = {
      {"single run", {{rate_run("ours/x", 300), rate_run("openssl/x", 100)}}, "x/1350 3.00\n"},
      // Interleaved repetitions arrive one batch each; the last one alone
      // would give 50.
      {"repetitions",
       {{rate_run("ours/x", 1)}, {rate_run("openssl/x", 1)}, {rate_run("ours/x", 2)},
        {rate_run("openssl/x", 1)}, {rate_run("ours/x", 3)}, {rate_run("openssl/x", 1)},
        {rate_run("ours/x", 50)}, {rate_run("openssl/x", 1)}},
       "x/1350 2.50 (median of 4)\n"},
      {"repetitions with aggregates",
       {{rate_run("ours/x", 4), rate_run("ours/x", 2), rate_run("ours/x", 9),
         rate_run("ours/x", 5, "median"), rate_run("ours/x", 9, "max"), rate_run("ours/x", 5, "mean")},
        {rate_run("openssl/x", 2), rate_run("openssl/x", 2), rate_run("openssl/x", 3),
         rate_run("openssl/x", 2, "median"), rate_run("openssl/x", 3, "max")}},
       "x/1350 2.00 (median of 3)\nx/1350_max 3.00 (best runs)\n"},
      {"aggregates only",
       {{rate_run("ours/x", 6, "median"), rate_run("ours/x", 8, "max")},
        {rate_run("openssl/x", 3, "median"), rate_run("openssl/x", 2, "max")}},
       "x/1350 2.00 (median)\nx/1350_max 4.00 (best runs)\n"},
      {"failed run left out",
       {{rate_run("ours/x", 2), failed_run("ours/x", 1000), rate_run("ours/x", 2)},
        {rate_run("openssl/x", 1)}},
       "x/1350 2.00 (median of 2)\n"},
      {"no reference", {{rate_run("ours/x", 6)}, {rate_run("openssl/y", 3)}}, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, ratios_for(c.batches)) << c.name;
}

// Another peer's runs, added by hand, under a title of the program's own:
// the other peer's name is the reference, openssl's runs are ignored.
TEST(ThroughputRatios, AnotherPeerFromSamples) {
  zul_bench::ThroughputRatioReporter reporter("ngtcp2", "ngtcp2");
  for (double v : {1.0, 4.0, 3.0}) reporter.AddSample("ours/bulk", v);
  for (double v : {2.0, 1.0}) reporter.AddSample("ngtcp2/bulk", v);
  reporter.AddSample("ours/p99", 6);
  reporter.AddSample("openssl/p99", 2);
  testing::internal::CaptureStdout();
  reporter.PrintRatios("CPU s per GB (goal at most 1.0)");
  EXPECT_EQ("\nour/ngtcp2 CPU s per GB (goal at most 1.0)\nbulk 2.00 (median of 3)\n",
            squeeze(testing::internal::GetCapturedStdout()));
}

}  // namespace
