// Named metrics of the event system and their probe recorders. A probe
// point is a function that does nothing itself, a place where an outside
// observation tool (uprobes, a debugger) sees the value passed; recording a
// value calls the metric's probe point with it. Probe points are named after
// their kind and metric (`probe::counter::congestion`,
// `probe::timer::nominal::slow_start_exited__latency`, "." as "__").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quic/time.h"

namespace quic::event::metrics {

namespace info {
// A static text stored with its terminating NUL.
class Str {
 public:
  // `text` must be the whole static text including its final NUL; anything
  // else is a programming error ("provided string is empty", "string does
  // not end in nul byte", "string contains nul byte").
  static Str create(std::string_view text);
  std::string_view view() const { return {p_, n_}; }
  const char *c_str() const { return p_; }
  std::string display() const { return std::string(view()); }
  std::string debug() const { return "\"" + display() + "\""; }

 private:
  const char *p_ = "";
  size_t n_ = 0;
};
}  // namespace info

enum class Units : uint8_t { None, Bytes, Duration, Percent, Float };
const char *as_str(Units u);

enum class Kind : uint8_t { Counter, NominalCounter, BoolCounter, Measure, Gauge, Timer, NominalTimer };

struct Info {
  size_t id = 0;
  info::Str name;
  Units units = Units::None;
  std::string debug() const;
};

inline constexpr size_t METRIC_COUNT = 193;
// The registry in identifier order.
std::span<const Info> registry();
Kind kind_of(size_t id);

// One recorder kind per metric kind; a recorder made from a metric of
// another kind is a programming error ("invalid info: ..."). No metric is a
// gauge, so the gauge recorder refuses every one.
namespace detail {
template <class... Args>
class BasicRecorder {
 public:
  void record(Args... args) const { probe_(args...); }

 protected:
  void (*probe_)(Args...) = nullptr;
};
}  // namespace detail
namespace counter {
struct Recorder : detail::BasicRecorder<uint64_t> {
  static Recorder create(const Info &info);
};
namespace nominal {
struct Recorder : detail::BasicRecorder<std::string_view, uint64_t> {
  static Recorder create(const Info &info);
};
}  // namespace nominal
namespace boolean {
struct Recorder : detail::BasicRecorder<bool> {
  static Recorder create(const Info &info);
};
}  // namespace boolean
}  // namespace counter
namespace measure {
struct Recorder : detail::BasicRecorder<uint64_t> {
  static Recorder create(const Info &info);
};
}  // namespace measure
namespace gauge {
struct Recorder : detail::BasicRecorder<uint64_t> {
  static Recorder create(const Info &info);
};
}  // namespace gauge
namespace timer {
struct Recorder : detail::BasicRecorder<Duration> {
  static Recorder create(const Info &info);
};
namespace nominal {
struct Recorder : detail::BasicRecorder<std::string_view, Duration> {
  static Recorder create(const Info &info);
};
}  // namespace nominal
}  // namespace timer

// Recorders of metrics defined at run time: they hold no state and call one
// probe point per kind with the metric's name.
namespace dynamic {
struct Counter {
  void record(const Info &info, uint64_t value) const;
};
struct NominalCounter {
  void record(const Info &info, std::string_view variant, uint64_t value) const;
};
struct Measure {
  void record(const Info &info, uint64_t value) const;
};
struct Gauge {
  void record(const Info &info, uint64_t value) const;
};
struct Timer {
  void record(const Info &info, Duration value) const;
};
struct NominalTimer {
  void record(const Info &info, std::string_view variant, Duration value) const;
};
}  // namespace dynamic

}  // namespace quic::event::metrics
