#include "wuk/stream/end_to_end_rtt.h"

namespace wuk::transport {

std::string EndToEndRttError::text() const {
  switch (kind) {
    case Kind::AlreadySet:
      return "cannot set the number of end-to-end RTT intermediate segments: already set";
    case Kind::ExceedsMaximum:
      return "cannot set the number of end-to-end RTT intermediate segments: " + std::to_string(value) +
             " exceeds the maximum of " + std::to_string(EndToEndRttEstimator::MAX_SEGMENTS);
    case Kind::NumSegmentsUnknown:
      return "cannot record the end-to-end RTT intermediate segment: number of segments unknown";
    case Kind::UnexpectedSegment:
      return "cannot record the end-to-end RTT intermediate segment: unexpected segment " + std::to_string(value);
  }
  return "";
}

EndToEndRttEstimator::EndToEndRttEstimator(std::shared_ptr<const Features> features)
    : features_(std::move(features)) {}

EndToEndRttEstimator::~EndToEndRttEstimator() { delete cells_.load(); }

std::optional<EndToEndRttError> EndToEndRttEstimator::set_num_intermediate_segments(std::uint16_t n) {
  if (n > MAX_SEGMENTS) return EndToEndRttError{EndToEndRttError::Kind::ExceedsMaximum, n};
  auto fresh = std::make_unique<Cells>(n);
  Cells *expected = nullptr;
  if (!cells_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return EndToEndRttError{EndToEndRttError::Kind::AlreadySet, 0};
  }
  fresh.release();
  return std::nullopt;
}

std::optional<EndToEndRttError> EndToEndRttEstimator::record_intermediate_segment_rtt(SegmentId id,
                                                                                      wire::Duration rtt) {
  std::uint64_t micros = rtt.as_micros_saturating();
  if (micros >= UNREPORTED - 1) micros = UNREPORTED - 1;
  return record_intermediate_segment_micros(id, micros);
}

std::optional<EndToEndRttError> EndToEndRttEstimator::record_intermediate_segment_micros(SegmentId id,
                                                                                        std::uint64_t micros) {
  if (micros >= UNREPORTED - 1) micros = UNREPORTED - 1;
  Cells *cells = cells_.load(std::memory_order_acquire);
  if (!cells) return EndToEndRttError{EndToEndRttError::Kind::NumSegmentsUnknown, 0};
  if (id < 1 || id > cells->count) return EndToEndRttError{EndToEndRttError::Kind::UnexpectedSegment, id};
  cells->cells[id - 1].micros.store(micros, std::memory_order_relaxed);
  return std::nullopt;
}

EndToEndRtt EndToEndRttEstimator::end_to_end_rtt(wire::Duration local) const {
  const Cells *cells = cells_.load(std::memory_order_acquire);
  if (!cells) return {EndToEndRtt::Kind::Undetermined, {}};
  if (cells->count == 0) return {EndToEndRtt::Kind::Available, local};
  if (!features_ || !features_->is_transport_network_stats_enabled()) return {EndToEndRtt::Kind::Unsupported, {}};
  wire::Duration total = local;
  for (std::uint16_t i = 0; i < cells->count; ++i) {
    const std::uint64_t v = cells->cells[i].micros.load(std::memory_order_relaxed);
    if (v == UNREPORTED) return {EndToEndRtt::Kind::Pending, {}};
    total = total.saturating_add(wire::Duration::from_micros(v));
  }
  return {EndToEndRtt::Kind::Available, total};
}

std::optional<std::uint16_t> EndToEndRttEstimator::num_segments() const {
  const Cells *cells = cells_.load(std::memory_order_acquire);
  if (!cells) return std::nullopt;
  return cells->count;
}

std::string EndToEndRttEstimator::debug_text() const {
  std::string out = "EndToEndRttEstimator { network_stats_feature: ";
  out += (features_ && features_->is_transport_network_stats_enabled()) ? "true" : "false";
  out += ", intermediate_segments_rtt: ";
  const Cells *cells = cells_.load(std::memory_order_acquire);
  if (!cells) return out + "None }";
  out += "Some([";
  for (std::uint16_t i = 0; i < cells->count; ++i) {
    if (i) out += ", ";
    const std::uint64_t v = cells->cells[i].micros.load(std::memory_order_relaxed);
    out += v == UNREPORTED ? std::string("UNREPORTED") : wire::Duration::from_micros(v).debug_text();
  }
  return out + "]) }";
}

}  // namespace wuk::transport
