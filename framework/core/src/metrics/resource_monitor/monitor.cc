/*
 * Feeds process metrics from /proc through a timer on the framework's main context.
 * start_system_resource_monitor() builds the monitor, whose constructor registers the metrics and
 * takes a baseline sample, and then attaches the timer. Each tick reaches sample_values(), which
 * publishes totals and sizes at once but works out CPU utilisation only on every fifth call, from
 * the difference to the stored previous sample. The readers in os return errors as text, and
 * ProcSampler turns those into zeros, so a tick has no failure path of its own.
 */
#include "metrics/resource_monitor/monitor.h"

#include <dirent.h>
#include <errno.h>
#include <fmt/format.h>
#include <glib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "metrics/log.h"
#include "util/fatal.h"
#include "zul/core/main-context.hpp"

namespace zul::metrics {

namespace {

constexpr std::string_view kTarget = "ZUL:system-resource-monitor";
constexpr std::string_view kMonitorModule = "zulcore::system_resource_monitor";

// Streams to end of file instead of asking for the size first, because files under /proc report a
// size of zero.
wuk::Result<std::string, std::string> read_file(const char *path) {
  std::ifstream in(path);
  if (!in) return wuk::err(fmt::format("reading {} failed: {}", path, g_strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each query stands alone: when one fails, its fields keep the zero defaults of ProcessStats and
// the others are still filled in.
class ProcSampler final : public ProcessSampler {
 public:
  ProcessStats process_stats() override {
    ProcessStats s;
    if (auto mem = os::mem_stats()) {
      s.virtual_size = mem.value().virtual_size;
      s.resident_size = mem.value().resident_size;
    }
    if (auto threads = os::thread_count()) s.thread_count = threads.value();
    // Taken right next to the CPU times, since sample_values() divides the CPU difference by the
    // difference of these timestamps.
    s.timestamp = MonoClock::now();
    if (auto cpu = os::cpu_stats()) {
      s.user_time = cpu.value().user;
      s.system_time = cpu.value().system;
    }
    return s;
  }
  unsigned online_cpus() override {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf() gives -1 on failure. The resulting 0 makes sample_values() report 0% instead of
    // dividing by it.
    return n > 0 ? static_cast<unsigned>(n) : 0;
  }
};

// Timer callback. The lock keeps the monitor alive for the whole sample; once the last owner has
// gone, G_SOURCE_REMOVE destroys the source, which in turn frees the weak pointer through its
// destroy notify.
gboolean sample_tick(gpointer data) {
  auto *weak = static_cast<std::weak_ptr<SystemResourceMonitorInner> *>(data);
  auto monitor = weak->lock();
  if (!monitor) return G_SOURCE_REMOVE;
  monitor->sample_values();
  return G_SOURCE_CONTINUE;
}

}  // namespace

namespace os {

// Reads the process's CPU time since its start, in clock ticks, and converts it to nanoseconds. A
// line with too few fields leaves the missing times at zero instead of giving an error.
wuk::Result<CpuTimes, std::string> cpu_stats() {
  auto text = read_file("/proc/self/stat");
  if (!text) return wuk::err(std::move(text).error());
  const std::string &stat = text.value();
  // Fields after the command name, which is in parentheses and may hold spaces.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return wuk::err(std::string("/proc/self/stat has no command field"));
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // state(3) ... utime is field 14, stime field 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return wuk::err(fmt::format("sysconf(_SC_CLK_TCK) failed with {}", ticks));
  // The length of a tick is computed first: at 100 ticks per second it is 10,000,000 ns, so 250
  // ticks become 2,500,000,000 ns, or 2.5 s.
  auto to_ns = [ticks](unsigned long long t) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(t * (1000000000ULL / static_cast<unsigned long long>(ticks))));
  };
  return CpuTimes{to_ns(utime), to_ns(stime)};
}

// Succeeds only when both sizes are found, so a caller never gets one real value beside a missing
// one.
wuk::Result<MemSizes, std::string> mem_stats() {
  auto text = read_file("/proc/self/status");
  if (!text) return wuk::err(std::move(text).error());
  std::istringstream in(text.value());
  std::string line;
  std::optional<std::uint64_t> vm, rss;
  while (std::getline(in, line)) {
    // Matches the key only at the start of the line. strtoull() skips the padding and stops at the
    // unit, so "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152 bytes.
    auto value_kb = [&line](std::string_view key) -> std::optional<std::uint64_t> {
      if (line.rfind(key, 0) != 0) return std::nullopt;
      return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024ULL;
    };
    if (auto v = value_kb("VmSize:")) vm = v;
    if (auto v = value_kb("VmRSS:")) rss = v;
  }
  if (!vm || !rss) return wuk::err(std::string("/proc/self/status has no VmSize or VmRSS"));
  return MemSizes{*vm, *rss};
}

// Each thread has a directory named after its id here; the leading-dot test leaves out "." and
// "..".
wuk::Result<std::uint64_t, std::string> thread_count() {
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return wuk::err(fmt::format("opening /proc/self/task failed: {}", g_strerror(errno)));
  std::uint64_t n = 0;
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace os

std::unique_ptr<ProcessSampler> make_proc_sampler() { return std::make_unique<ProcSampler>(); }

std::string format_memory_size(std::uint64_t bytes) {
  // GLib allocates this string, so it is copied and then released with g_free().
  gchar *text = g_format_size_full(bytes, static_cast<GFormatSizeFlags>(G_FORMAT_SIZE_LONG_FORMAT | G_FORMAT_SIZE_IEC_UNITS));
  std::string out(text);
  g_free(text);
  return out;
}

// A null sampler selects the /proc one. All metrics share the same labels, and the session label
// is present only when a session was given.
SystemResourceMonitorInner::SystemResourceMonitorInner(const std::string &process_name,
                                                       const std::optional<std::string> &session,
                                                       std::unique_ptr<ProcessSampler> sampler)
    : sampler_(sampler ? std::move(sampler) : make_proc_sampler()) {
  std::vector<Label> labels{Label{"process", process_name}};
  if (session) labels.push_back(Label{"session", *session});
  const Metadata md{kTarget, kMonitorModule};
  cpu_total_ = register_counter(Key("process_cpu_utilization_total", labels), md);
  cpu_utilization_ = register_histogram(Key("process_cpu_utilization", labels), md);
  virtual_memory_ = register_histogram(Key("process_virtual_memory", labels), md);
  physical_memory_ = register_histogram(Key("process_physical_memory", labels), md);
  thread_count_ = register_gauge(Key("process_thread_count", labels), md);
  process_identifier_ = register_counter(Key("process_identifier", labels), md);
  // The process id is published as the value of a counter, set once here and not touched by
  // sampling.
  process_identifier_.absolute(static_cast<std::uint64_t>(getpid()));
  // Baseline for the first utilisation figure, which therefore covers the time from construction
  // to the fifth sample.
  previous_ = sampler_->process_stats();
}

// Must run on one thread at a time: samples_ and previous_ are changed without a lock. The timer
// meets this by calling it from the main context.
void SystemResourceMonitorInner::sample_values() {
  ProcessStats current = sampler_->process_stats();
  auto total = current.user_time + current.system_time;
  cpu_total_.absolute(total.count() > 0 ? static_cast<std::uint64_t>(total.count()) : 0);
  virtual_memory_.record(static_cast<double>(current.virtual_size));
  physical_memory_.record(static_cast<double>(current.resident_size));
  thread_count_.set(static_cast<double>(current.thread_count));
  // Runs 1, 2, 3, 4, 0, so the code below is reached on every fifth call, about every five seconds
  // with the one-second timer.
  samples_ = (samples_ + 1) % 5;
  if (samples_ != 0) return;
  ProcessStats previous = previous_;
  previous_ = current;
  // Negative differences become zero, for example when a failed CPU query left the current times
  // at zero.
  auto seconds = [](auto d) {
    double s = std::chrono::duration<double>(d).count();
    return s > 0 ? s : 0.0;
  };
  double wall = seconds(current.timestamp - previous.timestamp);
  double user = seconds(current.user_time - previous.user_time);
  double system = seconds(current.system_time - previous.system_time);
  unsigned cpus = sampler_->online_cpus();
  // Share of the whole machine, not of one CPU: 1.5 s user plus 0.5 s system over 5 s on 4 CPUs is
  // 2 * 100 / 20 = 10%.
  double utilization = (wall > 0 && cpus != 0) ? (user + system) * 100.0 / (wall * cpus) : 0.0;
  cpu_utilization_.record(utilization);
  ZUL_LOG_AT(::zul::log::Level::Debug, kTarget, kMonitorModule,
             "CPU: {:.2f}% (real: {:.6f} user: {:.6f} sys: {:.6f}) - vmem: {} pmem: {}", utilization, wall, user,
             system, format_memory_size(current.virtual_size), format_memory_size(current.resident_size));
}

void SystemResourceMonitorInner::start_monitor(const std::shared_ptr<SystemResourceMonitorInner> &self) {
  ZUL_LOG_AT(::zul::log::Level::Info, kTarget, kMonitorModule, "Start monitoring system resources");
  GMainContext *context = zul::main_context();
  // Ownership is held only while the source is attached. If another thread already runs the
  // context, the start is fatal, since sampling would then happen on a thread other than the
  // caller's.
  if (!g_main_context_acquire(context)) {
    fatal("Cannot start the system resource monitor: the main context is owned by another thread");
  }
  GSource *source = g_timeout_source_new(1000);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source owns this heap-allocated weak pointer, and the notify deletes it when the source is
  // destroyed. A shared pointer here would keep the monitor alive for as long as the timer exists.
  g_source_set_callback(source, sample_tick, new std::weak_ptr<SystemResourceMonitorInner>(self),
                        [](gpointer p) { delete static_cast<std::weak_ptr<SystemResourceMonitorInner> *>(p); });
  g_source_attach(source, context);
  // The context took its own reference when the source was attached, so only the creation
  // reference is dropped.
  g_source_unref(source);
  g_main_context_release(context);
}

std::shared_ptr<SystemResourceMonitorInner> start_system_resource_monitor(const std::string &process_name,
                                                                          const std::optional<std::string> &session,
                                                                          std::unique_ptr<ProcessSampler> sampler) {
  // The monitor has to be held by a shared_ptr before start_monitor() runs, because the timer's
  // weak pointer is made from it.
  auto monitor = std::make_shared<SystemResourceMonitorInner>(process_name, session, std::move(sampler));
  SystemResourceMonitorInner::start_monitor(monitor);
  return monitor;
}

}  // namespace zul::metrics
