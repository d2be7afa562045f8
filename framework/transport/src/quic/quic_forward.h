// The names the transport's QUIC endpoints and streams are declared with,
// without the QUIC library: its connection, stream and endpoint types stay
// behind pointers to types these headers only name, so that a user of the
// connector, the acceptor or the stream (the test server among them) never
// parses the library's headers.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>

namespace quic::stream {
class BidirectionalStream;
}  // namespace quic::stream

namespace wuk::quic {

// The identifier of a QUIC connection in logs: one process-wide counter,
// from 0, shared by client and server connections.
struct QuicConnectionId {
  std::uint64_t value = 0;
  static QuicConnectionId next_id() noexcept;
  friend bool operator==(QuicConnectionId, QuicConnectionId) = default;
};

class QuicConnection;
using ConnectionHandle = std::shared_ptr<QuicConnection>;
class QuicConnectionGuard;
using SharedConnectionGuard = std::shared_ptr<QuicConnectionGuard>;
class Subscriber;
struct QuicConnectionMetrics;
struct IoQuicEvent;
using BidirectionalStream = ::quic::stream::BidirectionalStream;

namespace io {

// A span of time of the QUIC settings, whole seconds and nanoseconds: an
// idle timeout in milliseconds from C fits it whatever its value. The
// endpoints hand it to the library as the library's own duration.
class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration from_secs(std::uint64_t s) { return Duration(s, 0); }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration(ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000);
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return Duration(us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000);
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return Duration(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
  }
  // `nanos` below one second.
  static constexpr Duration from_secs_nanos(std::uint64_t secs, std::uint32_t nanos) { return Duration(secs, nanos); }
  static constexpr Duration max() { return Duration(UINT64_MAX, 999'999'999); }
  constexpr std::uint64_t secs() const { return secs_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }
  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  constexpr Duration(std::uint64_t s, std::uint32_t n) : secs_(s), nanos_(n) {}
  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace io
}  // namespace wuk::quic
