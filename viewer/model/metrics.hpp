// The live statistics of one session window's connection as the dashboard
// charts them: frame rate, latency and received bandwidth over the last 60
// seconds, each with its latest and highest value. Snapshots are coalesced:
// one sample per series half a second after the last snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_loop.hpp"

namespace zul::viewer {

struct ConnectionStats {
  std::uint32_t fps = 0;
  std::int64_t latency = 0;
  std::uint64_t bytes_received = 0;
  std::int64_t connect_to_first_frame_duration = 0;
};

struct MetricSeries {
  using Time = std::chrono::system_clock::time_point;
  struct Point {
    Time timestamp;
    double value = 0;
    bool operator==(const Point &) const = default;
  };
  std::vector<Point> points;
  double current = 0;
  double peak = 0;

  // Appends, then drops what is older than `window_start`, keeping a point
  // interpolated at the window start.
  void append(double value, Time timestamp, Time window_start);
  double average() const;
  std::optional<Point> nearest_point(Time to) const;
  bool operator==(const MetricSeries &) const = default;
};

class Metrics : public std::enable_shared_from_this<Metrics> {
 public:
  static constexpr std::chrono::seconds kTimeWindow{60};
  struct Scale {
    double divisor;
    std::string prefix;
  };
  static Scale scale_for_value(double value);

  static std::shared_ptr<Metrics> create(MainLoop &loop) { return std::shared_ptr<Metrics>(new Metrics(loop)); }

  void update(const ConnectionStats &stats);
  void clear();

  const MetricSeries &framerate() const { return framerate_; }
  const MetricSeries &latency() const { return latency_; }
  const MetricSeries &bandwidth() const { return bandwidth_; }
  std::int64_t connect_to_first_frame() const { return connect_to_first_frame_; }
  std::uint32_t network_protocol() const { return network_protocol_; }
  std::uint32_t network_status() const { return network_status_; }
  void set_network_protocol(std::uint32_t value);
  void set_network_status(std::uint32_t value);

  // Called with the property's name after each change.
  void observe(std::function<void(std::string_view)> observer) { observers_.push_back(std::move(observer)); }

 private:
  explicit Metrics(MainLoop &loop) : loop_(loop), last_sample_time_(loop.now()) {}
  void flush();
  void notify(std::string_view name);
  MainLoop &loop_;
  MetricSeries framerate_;
  MetricSeries latency_;
  MetricSeries bandwidth_;
  std::int64_t connect_to_first_frame_ = 0;
  std::uint32_t network_protocol_ = 0;
  std::uint32_t network_status_ = 0;
  std::optional<double> pending_fps_;
  std::optional<double> pending_latency_;
  std::optional<double> pending_bandwidth_;
  std::uint32_t previous_fps_ = 0;
  std::int64_t previous_latency_ = 0;
  std::uint64_t previous_bytes_received_ = 0;
  MainLoop::Clock::time_point last_sample_time_;
  std::shared_ptr<Timer> coalesce_timer_;
  std::vector<std::function<void(std::string_view)>> observers_;
};

}  // namespace zul::viewer
