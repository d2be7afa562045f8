/*
 * Snapshots enter through update, which keeps changed values as pending and restarts a timer; when
 * the timer fires, flush appends one point to each of the three series with a shared timestamp.
 * Each series trims itself to the time window and recomputes its peak. Observers are called
 * synchronously with the name of what changed, while clear drops the timer, the pending values and
 * the baselines together so that nothing from before leaks into later samples.
 */
#include "model/metrics.hpp"

#include <algorithm>
#include <cmath>

namespace zul::viewer {

void MetricSeries::append(double value, Time timestamp, Time window_start) {
  points.push_back({timestamp, value});
  current = value;
  // The search takes the first point inside the window, which relies on points being appended in
  // time order.
  const auto first = std::find_if(points.begin(), points.end(), [&](const Point &p) { return p.timestamp >= window_start; });
  if (first == points.end()) {
    // Reached only when the new point itself is older than the window start; `current` still keeps
    // its value.
    points.clear();
  } else if (first != points.begin()) {
    const Point before = *(first - 1);
    const Point after = *first;
    const double span = std::chrono::duration<double>(after.timestamp - before.timestamp).count();
    const double into = std::chrono::duration<double>(window_start - before.timestamp).count();
    // Linear interpolation keeps the curve reaching the window's left edge. With 10 at 0 s, 30 at
    // 10 s and a window starting at 4 s, the edge point is 10 + 20 * 4 / 10 = 18.
    const double at = span > 0 ? before.value + (after.value - before.value) * into / span : after.value;
    points.erase(points.begin(), first);
    points.insert(points.begin(), Point{window_start, at});
  }
  // Recomputed from scratch because the point that held the old peak may just have been dropped.
  // Starting at 0 means the peak is not negative.
  peak = 0;
  for (const auto &p : points) peak = std::max(peak, p.value);
  if (points.empty()) peak = 0;
}

double MetricSeries::average() const {
  if (points.empty()) return 0;
  double sum = 0;
  for (const auto &p : points) sum += p.value;
  // A plain mean over points, not weighted by the time between them; the interpolated edge point
  // counts like the others.
  return sum / static_cast<double>(points.size());
}

std::optional<MetricSeries::Point> MetricSeries::nearest_point(Time to) const {
  std::optional<Point> best;
  Time::duration best_distance{};
  for (const auto &p : points) {
    // Subtracting the earlier from the later time keeps the distance non-negative. On a tie the
    // earlier point in the list wins, as the comparison below is strict.
    const auto distance = p.timestamp > to ? p.timestamp - to : to - p.timestamp;
    if (!best || distance < best_distance) {
      best = p;
      best_distance = distance;
    }
  }
  return best;
}

Metrics::Scale Metrics::scale_for_value(double value) {
  if (value >= 1e9) return {1e9, "G"};
  if (value >= 1e6) return {1e6, "M"};
  if (value >= 1e3) return {1e3, "k"};
  return {1, ""};
}

void Metrics::notify(std::string_view name) {
  for (const auto &observer : observers_) observer(name);
}

void Metrics::update(const ConnectionStats &stats) {
  const auto now = loop_.now();
  if (stats.fps != previous_fps_) {
    previous_fps_ = stats.fps;
    pending_fps_ = static_cast<double>(stats.fps);
  }
  if (stats.latency != previous_latency_) {
    previous_latency_ = stats.latency;
    pending_latency_ = static_cast<double>(stats.latency);
  }
  if (stats.bytes_received != previous_bytes_received_) {
    const double elapsed = std::chrono::duration<double>(now - last_sample_time_).count();
    // A total below the previous one is a new baseline (the framework's
    // counter started again), never a wrapped difference.
    if (elapsed > 0 && stats.bytes_received > previous_bytes_received_) {
      // Bits per second over the time since the total last changed: 1,250,000 more bytes after 2 s
      // gives 5,000,000. A later change before the flush overwrites this value.
      pending_bandwidth_ = static_cast<double>(stats.bytes_received - previous_bytes_received_) * 8 / elapsed;
    }
    previous_bytes_received_ = stats.bytes_received;
    last_sample_time_ = now;
  }
  if (stats.connect_to_first_frame_duration != connect_to_first_frame_) {
    connect_to_first_frame_ = stats.connect_to_first_frame_duration;
    notify("connectToFirstFrame");
  }
  // Each snapshot cancels the previous wait, so flush runs once 500 ms pass without another one.
  if (coalesce_timer_) coalesce_timer_->invalidate();
  // The timer is held by this object, so a shared pointer in its callback would form a cycle and
  // keep both alive.
  std::weak_ptr<Metrics> weak = weak_from_this();
  coalesce_timer_ = loop_.start_timer(std::chrono::milliseconds(500), [weak] {
    if (auto self = weak.lock()) self->flush();
  });
}

void Metrics::flush() {
  coalesce_timer_.reset();
  const auto now = loop_.now();
  const auto start = now - kTimeWindow;
  // An unchanged frame rate or latency repeats its current value, whereas bandwidth below falls to
  // 0 when no rate was computed, instead of repeating an old one.
  framerate_.append(pending_fps_.value_or(framerate_.current), now, start);
  notify("framerate");
  latency_.append(pending_latency_.value_or(latency_.current), now, start);
  notify("latency");
  bandwidth_.append(pending_bandwidth_.value_or(0), now, start);
  notify("bandwidth");
  pending_fps_.reset();
  pending_latency_.reset();
  pending_bandwidth_.reset();
}

void Metrics::clear() {
  // Cancelled first, so that a waiting flush cannot add a point to the emptied series.
  if (coalesce_timer_) coalesce_timer_->invalidate();
  coalesce_timer_.reset();
  for (auto [series, name] : {std::pair{&framerate_, "framerate"}, std::pair{&latency_, "latency"},
                              std::pair{&bandwidth_, "bandwidth"}}) {
    if (*series != MetricSeries{}) {
      *series = MetricSeries{};
      notify(name);
    }
  }
  if (connect_to_first_frame_ != 0) {
    connect_to_first_frame_ = 0;
    notify("connectToFirstFrame");
  }
  set_network_protocol(0);
  set_network_status(0);
  pending_fps_.reset();
  pending_latency_.reset();
  pending_bandwidth_.reset();
  previous_fps_ = 0;
  previous_latency_ = 0;
  previous_bytes_received_ = 0;
  // The next bandwidth interval is measured from here, with the byte total counted from 0.
  last_sample_time_ = loop_.now();
}

void Metrics::set_network_protocol(std::uint32_t value) {
  if (value == network_protocol_) return;
  network_protocol_ = value;
  notify("networkProtocol");
}

void Metrics::set_network_status(std::uint32_t value) {
  if (value == network_status_) return;
  network_status_ = value;
  notify("networkStatus");
}

}  // namespace zul::viewer
