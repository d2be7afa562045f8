// Samples the process's own resource use once a second and records it as
// metrics: CPU time, CPU utilisation, virtual and physical memory, threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "metrics/storage.h"
#include "wuk/runtime/result.h"
#include "zul/metrics/facade.h"

namespace zul::metrics {

struct ProcessStats {
  std::uint64_t virtual_size = 0;
  std::uint64_t resident_size = 0;
  std::uint64_t thread_count = 0;
  MonoInstant timestamp{};
  std::chrono::nanoseconds user_time{0};
  std::chrono::nanoseconds system_time{0};
};

// Where a sample comes from; the default reads /proc.
class ProcessSampler {
 public:
  virtual ~ProcessSampler() = default;
  // Never fails: a query that fails gives zeros.
  virtual ProcessStats process_stats() = 0;
  virtual unsigned online_cpus() = 0;
};

namespace os {
struct CpuTimes {
  std::chrono::nanoseconds user, system;
};
struct MemSizes {
  std::uint64_t virtual_size, resident_size;
};
wuk::Result<CpuTimes, std::string> cpu_stats();
wuk::Result<MemSizes, std::string> mem_stats();
wuk::Result<std::uint64_t, std::string> thread_count();
}  // namespace os

std::unique_ptr<ProcessSampler> make_proc_sampler();

// IEC text with the exact byte count, e.g. "1.0 MiB (1048576 bytes)".
std::string format_memory_size(std::uint64_t bytes);

class SystemResourceMonitorInner {
 public:
  SystemResourceMonitorInner(const std::string &process_name, const std::optional<std::string> &session,
                             std::unique_ptr<ProcessSampler> sampler);
  void sample_values();
  // Logs the start and attaches the one-second sampling timer, which holds
  // only a weak reference and ends once the monitor is gone.
  static void start_monitor(const std::shared_ptr<SystemResourceMonitorInner> &self);

 private:
  Counter cpu_total_;
  Histogram cpu_utilization_;
  Histogram virtual_memory_;
  Histogram physical_memory_;
  Gauge thread_count_;
  std::uint64_t samples_ = 0;
  ProcessStats previous_;
  Counter process_identifier_;
  std::unique_ptr<ProcessSampler> sampler_;
};

// Creates a monitor and starts sampling; must run on a thread that owns or can
// acquire the framework's main context.
std::shared_ptr<SystemResourceMonitorInner> start_system_resource_monitor(
    const std::string &process_name, const std::optional<std::string> &session,
    std::unique_ptr<ProcessSampler> sampler = nullptr);

}  // namespace zul::metrics
