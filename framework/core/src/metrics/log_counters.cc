// The process warning and error counters: registered by the metrics set-up,
// kept in the logging configuration and counted by the logger for every
// warning and error record it writes.
#include <zul/core/log-setup.hpp>
#include <zul/log.hpp>

#include <atomic>

#include "zul/core/utf8.hpp"
#include "metrics/setup.h"
#include "util/fatal.h"
#include "zul/metrics/facade.h"
#include "zul/zul-metrics.h"

namespace zul::log {
void set_severity_counter(void (*count)(Level)) noexcept;
}

namespace zul::metrics {

namespace {

// Counters handed to the logger are never freed: the logger may be counting
// on another thread while a later set-up replaces them.
std::atomic<const Counter *> g_warnings{nullptr};
std::atomic<const Counter *> g_errors{nullptr};

void count_record(log::Level level) {
  const Counter *c = level == log::Level::Error ? g_errors.load(std::memory_order_acquire)
                                                : g_warnings.load(std::memory_order_acquire);
  if (c) c->increment(1);
}

}  // namespace

}  // namespace zul::metrics

using namespace zul::metrics;

extern "C" gboolean zul_log_setup_metrics(const gchar *process_name, const gchar *session) {
  ZUL_REQUIRE_NON_NULL(process_name);
  std::vector<Label> labels{Label{"process", zul::utf8_lossy(process_name)}};
  if (session) labels.push_back(Label{"session", zul::utf8_lossy(session)});
  bool stored = zul::log::with_log_config_slots([&](zul::log::LogConfigSlots &slots) {
    const Metadata md{"zulcore::metrics", "zulcore::metrics"};
    auto *warnings = new Counter(register_counter(Key("process_warnings", labels), md));
    auto *errors = new Counter(register_counter(Key("process_errors", labels), md));
    slots.process_warnings = std::shared_ptr<void>(warnings, [](void *) {});
    slots.process_errors = std::shared_ptr<void>(errors, [](void *) {});
    g_warnings.store(warnings, std::memory_order_release);
    g_errors.store(errors, std::memory_order_release);
    zul::log::set_severity_counter(count_record);
  });
  return stored ? TRUE : FALSE;
}
