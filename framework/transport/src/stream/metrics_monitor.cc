#include "wuk/stream/metrics_monitor.h"

#include "wuk/net/tcp.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

namespace wuk::transport {

std::string_view to_text(MetricUnit unit) {
  switch (unit) {
    case MetricUnit::Bytes: return "[bytes]";
    case MetricUnit::Count: return "[#]";
    case MetricUnit::Milliseconds: return "[ms]";
  }
  return "";
}

void AggregatorState::reset() {
  min = DBL_MAX;
  max = -DBL_MAX;
  count = 0;
  mean = 0;
  m2 = 0;
}

void AggregatorState::add(double v) {
  if (!std::isnan(v)) {
    min = std::fmin(min, v);
    max = std::fmax(max, v);
  }
  count += 1;
  const double d = v - mean;
  mean += d / static_cast<double>(count);
  m2 += (v - mean) * d;
}

namespace {
void append_fixed(std::string &out, double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  out += buf;
}
}  // namespace

void write_counter_section(std::string &out, std::string_view name, MetricUnit unit, const AggregatorState &s) {
  out += " | ";
  out += name;
  out += '=';
  append_fixed(out, static_cast<double>(s.count) * s.mean, 0);
  out += ' ';
  out += to_text(unit);
}

void write_gauge_section(std::string &out, std::string_view name, MetricUnit unit, const AggregatorState &s) {
  out += " | ";
  out += name;
  out += '=';
  if (s.count == 0) {
    out += "N/A ";
    out += to_text(unit);
    out += " (avg) min=N/A max=N/A stddev=N/A";
    return;
  }
  append_fixed(out, s.mean, 2);
  out += ' ';
  out += to_text(unit);
  out += " (avg) min=";
  append_fixed(out, s.min, 2);
  out += " max=";
  append_fixed(out, s.max, 2);
  out += " stddev=";
  append_fixed(out, std::sqrt(s.m2 / static_cast<double>(s.count)), 2);
}

const std::string &MetricsTracker::report_at(Clock::time_point now) {
  buffer_.clear();
  if (!last_report_tick_) {
    buffer_ += "Report(\xCE\x94t=N/A";
  } else {
    buffer_ += "Report(\xCE\x94t=";
    append_fixed(buffer_, std::chrono::duration<double>(now - *last_report_tick_).count(), 1);
    buffer_ += 's';
  }
  for (auto &[name, agg] : aggregators_) {
    agg->write_report(buffer_);
    agg->reset();
  }
  buffer_ += ')';
  last_report_tick_ = now;
  return buffer_;
}

std::string MetricsTracker::debug_text() const {
  std::string tick = "None";
  if (last_report_tick_) {
    tick = "Some(" + std::to_string(last_report_tick_->time_since_epoch().count()) + ")";
  }
  return "MetricsTracker { num_aggregators: " + std::to_string(aggregators_.size()) +
         ", last_report_tick: " + tick + " }";
}

}  // namespace wuk::transport

namespace wuk::net {

// The network layer's TCP figures feed the stream layer's tracker: defined
// here, above both.
void TcpSocketMetrics::feed_into(transport::MetricsTracker &tracker) const {
  tracker.update<transport::SmoothedRtt>(smoothed_rtt_ms);
  tracker.update<transport::Cwnd>(cwnd);
  tracker.update<transport::Mss>(mss);
  tracker.update<transport::BytesSent>(bytes_sent);
  tracker.update<transport::BytesReceived>(bytes_received);
}

}  // namespace wuk::net
