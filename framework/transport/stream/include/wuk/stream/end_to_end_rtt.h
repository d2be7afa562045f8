// End-to-end round-trip time: the stream's own round-trip time plus the
// latest report of every intermediate segment behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "wuk/stream/features.h"
#include "wuk/wire/duration.h"

namespace wuk::transport {

using SegmentId = std::uint64_t;

struct EndToEndRtt {
  enum class Kind { Available = 0, Pending = 1, Unsupported = 2, Undetermined = 3 };
  Kind kind = Kind::Undetermined;
  wire::Duration rtt;  // for Available
  friend bool operator==(const EndToEndRtt &, const EndToEndRtt &) = default;
};

struct EndToEndRttError {
  enum class Kind { AlreadySet, ExceedsMaximum, NumSegmentsUnknown, UnexpectedSegment };
  Kind kind;
  std::uint64_t value = 0;  // the requested count or the segment id
  std::string text() const;
};

class EndToEndRttEstimator {
 public:
  static constexpr std::uint16_t MAX_SEGMENTS = 16;
  static constexpr std::uint64_t UNREPORTED = UINT64_MAX;

  explicit EndToEndRttEstimator(std::shared_ptr<const Features> features);
  ~EndToEndRttEstimator();
  EndToEndRttEstimator(const EndToEndRttEstimator &) = delete;
  EndToEndRttEstimator &operator=(const EndToEndRttEstimator &) = delete;

  std::optional<EndToEndRttError> set_num_intermediate_segments(std::uint16_t n);
  std::optional<EndToEndRttError> record_intermediate_segment_rtt(SegmentId id, wire::Duration rtt);
  // Stores a value already in microseconds (at most 2^64 - 2).
  std::optional<EndToEndRttError> record_intermediate_segment_micros(SegmentId id, std::uint64_t micros);
  EndToEndRtt end_to_end_rtt(wire::Duration local) const;

  std::optional<std::uint16_t> num_segments() const;
  std::string debug_text() const;

 private:
  struct alignas(128) Cell {
    std::atomic<std::uint64_t> micros{UNREPORTED};
  };
  struct Cells {
    explicit Cells(std::uint16_t n) : count(n), cells(new Cell[n]) {}
    std::uint16_t count;
    std::unique_ptr<Cell[]> cells;
  };

  std::shared_ptr<const Features> features_;
  // Set once; never changes afterwards.
  std::atomic<Cells *> cells_{nullptr};
};

}  // namespace wuk::transport
