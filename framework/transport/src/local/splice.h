// Joins two transport streams back to back: every application message that
// arrives complete on one is sent on the other, in both directions, until one
// direction fails. The splice then lets the other direction drain for at most
// one second when the failure was a write, closes both streams and says which
// stream ended it and why.
//
// Dropping an unfinished splice closes nothing: the streams stay open for
// their owners (a caller that wants them closed on cancellation closes them).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"
#include "wuk/transport/log.h"
#include "wuk/stream/network_stream.h"

namespace wuk::local {

enum class SpliceSide : std::uint8_t { First = 0, Second = 1 };
// "first", "second"
const char *side_text(SpliceSide side) noexcept;

// Why a relay, and with it the splice, ended.
struct SpliceEnd {
  std::optional<std::string> stream_name;  // the failing stream's log name then
  transport::StreamError error;
  SpliceSide side;

  transport::StreamError into_error() && { return std::move(error); }
  // "the first ('a') stream ended the splice: ..."
  std::string text() const;
};

// One spliced stream as a relay sees it (borrowed).
struct SpliceStream {
  const transport::NetworkStream *stream;
  SpliceSide side;
  SpliceEnd ended(transport::StreamError error) const { return SpliceEnd{stream->name(), std::move(error), side}; }
};

// The counters of one relay; logs its final report when destroyed.
class RelayStatsReport {
 public:
  explicit RelayStatsReport(std::shared_ptr<transport::Span> span) : span_(std::move(span)) {}
  RelayStatsReport(const RelayStatsReport &) = delete;
  ~RelayStatsReport();
  void add_relayed() { relayed_.fetch_add(1, std::memory_order_relaxed); }
  void add_dropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t relayed() const { return relayed_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<transport::Span> span_;
  std::atomic<std::uint64_t> relayed_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// Moves complete messages from source to destination until one fails; ends
// only with an end record. Incomplete and lost messages are counted and
// dropped. It never closes either stream.
rt::Task<SpliceEnd> relay(SpliceStream source, SpliceStream destination);

// The splice's time source: the runtime's monotonic clock and timers, or a
// test's own.
class SpliceClock {
 public:
  virtual ~SpliceClock() = default;
  virtual rt::Instant now() const = 0;
  virtual rt::Task<void> sleep(rt::Duration d) const = 0;
  // The runtime's clock (the splice must then run inside the runtime).
  static const SpliceClock &runtime();
};

struct SpliceId {
  std::uint64_t value;
  // The current counter value (first 0), raising the counter by one.
  static SpliceId next_id();
};

inline constexpr rt::Duration DRAIN_TIMEOUT = std::chrono::seconds(1);

// The stream's log name, "<unnamed>" without one.
std::string name_of(const transport::NetworkStream &stream);

// Both streams are borrowed for the whole operation and must outlive it.
// The result is the end record of the relay that ended first.
rt::Task<SpliceEnd> splice(const transport::NetworkStream &first, const transport::NetworkStream &second,
                           const SpliceClock &clock = SpliceClock::runtime());

}  // namespace wuk::local
