// LogManager's lines per second from 1 and 8 threads, beside the plain
// reference: fprintf of the same line into a 4 MiB-buffered stream under one
// mutex. The pairs run interleaved (reference, ours, reference, ours) and the
// program prints ours over the reference per thread count; the goal is at
// least 0.8. The system log is replaced by a no-op sink here: its cost is
// the system's, not the log manager's.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <glib.h>

#include "app/log_manager.hpp"

namespace {

using zul::viewer::LogManager;

std::string &bench_dir() {
  static std::string dir = [] {
    char *made = g_dir_make_tmp("zulviewer-log-bench-XXXXXX", nullptr);
    std::string out = made ? made : "/tmp";
    g_free(made);
    return out;
  }();
  return dir;
}

const std::string kBenchMessage = "Connected to the server, display 1920x1080 at 60 Hz";

struct ReferenceSink {
  std::mutex mutex;
  FILE *file = nullptr;
  char *buffer = nullptr;
  ReferenceSink() {
    file = std::fopen((bench_dir() + "/reference.log").c_str(), "w");
    buffer = new char[4 * 1024 * 1024];
    std::setvbuf(file, buffer, _IOFBF, 4 * 1024 * 1024);
  }
};

ReferenceSink &reference() {
  static ReferenceSink sink;
  return sink;
}

void BM_Reference(benchmark::State &state) {
  ReferenceSink &sink = reference();
  const long pid = ::getpid();
  for (auto _ : state) {
    const auto tid = static_cast<unsigned long long>(::syscall(SYS_gettid));
    std::lock_guard lock(sink.mutex);
    std::fprintf(sink.file, "%s,%06d [%6ld:%-8llu] %s %s - %s\n", "2025-03-04 05:06:07", 89, pid, tid, "INFO ",
                 "zulviewer", kBenchMessage.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LogManager(benchmark::State &state) {
  if (state.thread_index() == 0) {
    static bool ready = [] {
      LogManager::set_terminal(false);
      LogManager::set_system_log([](int, std::string_view, std::string_view) {});
      LogManager::Config config;
      config.directory = bench_dir();
      LogManager::setup(config);
      return true;
    }();
    (void)ready;
  }
  for (auto _ : state) LogManager::write(1, LogManager::kDefaultDomain, kBenchMessage);
  state.SetItemsProcessed(state.iterations());
}

// Interleaved: each thread count runs the reference, then ours.
BENCHMARK(BM_Reference)->Name("reference/threads:1")->Threads(1)->UseRealTime();
BENCHMARK(BM_LogManager)->Name("ours/threads:1")->Threads(1)->UseRealTime();
BENCHMARK(BM_Reference)->Name("reference/threads:8")->Threads(8)->UseRealTime();
BENCHMARK(BM_LogManager)->Name("ours/threads:8")->Threads(8)->UseRealTime();

class BenchRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void PrintRatios() const {
    for (const char *threads : {"1", "8"}) {
      const auto ours = rates_.find(std::string("ours/threads:") + threads + "/real_time/threads:" + threads);
      const auto ref = rates_.find(std::string("reference/threads:") + threads + "/real_time/threads:" + threads);
      if (ours == rates_.end() || ref == rates_.end() || ref->second <= 0) continue;
      std::printf("LogManager/fprintf lines per second, %s thread(s): %.2f (goal >= 0.80)\n", threads,
                  ours->second / ref->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  BenchRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  LogManager::teardown();
  std::fclose(reference().file);
  ::unlink((bench_dir() + "/reference.log").c_str());
  ::unlink((bench_dir() + "/viewer.log").c_str());
  ::rmdir(bench_dir().c_str());
  benchmark::Shutdown();
  return 0;
}
