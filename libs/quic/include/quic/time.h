// Durations, the microsecond Timestamp and the clock, the ACK-delay scaling
// and the path MTU configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quic/codec.h"

namespace quic {

using u128 = unsigned __int128;

// Seconds plus nanoseconds below one second. Overflowing arithmetic is a
// broken invariant (a panic); the saturating forms serve peer-controlled values.
class Duration {
 public:
  static constexpr uint32_t NANOS_PER_SEC = 1'000'000'000;
  constexpr Duration() = default;
  static Duration create(uint64_t secs, uint64_t nanos);  // "overflow in Duration::new"
  static constexpr Duration from_secs(uint64_t s) { return Duration(s, 0); }
  static constexpr Duration from_millis(uint64_t ms) {
    return Duration(ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000);
  }
  static constexpr Duration from_micros(uint64_t us) {
    return Duration(us / 1'000'000, static_cast<uint32_t>(us % 1'000'000) * 1000);
  }
  static constexpr Duration from_nanos(uint64_t ns) {
    return Duration(ns / NANOS_PER_SEC, static_cast<uint32_t>(ns % NANOS_PER_SEC));
  }
  // Nanoseconds beyond the representable range saturate.
  static Duration from_nanos_u128_saturating(u128 ns);
  static constexpr Duration max() { return Duration(UINT64_MAX, NANOS_PER_SEC - 1); }

  constexpr uint64_t secs() const { return secs_; }
  constexpr uint32_t subsec_nanos() const { return nanos_; }
  constexpr u128 as_nanos() const { return u128{secs_} * NANOS_PER_SEC + nanos_; }
  constexpr u128 as_micros() const { return u128{secs_} * 1'000'000 + nanos_ / 1000; }
  constexpr u128 as_millis() const { return u128{secs_} * 1000 + nanos_ / 1'000'000; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }
  float as_secs_f32() const { return static_cast<float>(secs_) + static_cast<float>(nanos_) / 1e9f; }
  static Duration from_secs_f32(float s);  // "overflow in Duration::new" for negative / huge values

  std::optional<Duration> checked_add(Duration o) const;
  std::optional<Duration> checked_sub(Duration o) const;
  Duration saturating_add(Duration o) const { return checked_add(o).value_or(max()); }
  Duration saturating_sub(Duration o) const { return checked_sub(o).value_or(Duration()); }
  Duration saturating_mul(uint32_t k) const;
  friend Duration operator+(Duration a, Duration b);  // "overflow when adding durations"
  friend Duration operator-(Duration a, Duration b);  // "overflow when subtracting durations"
  friend Duration operator*(Duration a, uint32_t k);  // "overflow when multiplying duration by scalar"
  friend Duration operator/(Duration a, uint32_t k);
  friend constexpr auto operator<=>(Duration, Duration) = default;
  // Like the debug form of a standard duration: "10s", "25ms", "166.5ms", "1µs", "500ns".
  std::string debug() const;

 private:
  constexpr Duration(uint64_t s, uint32_t n) : secs_(s), nanos_(n) {}
  uint64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

// Microseconds on the connection's clock, never zero.
class Timestamp {
 public:
  static Timestamp from_micros(uint64_t us) {
    Timestamp t;
    t.us_ = us == 0 ? 1 : us;
    return t;
  }
  // Microseconds since the clock's origin (saturating; 0 becomes 1).
  static Timestamp from_duration(Duration d);
  uint64_t as_micros() const { return us_; }
  Duration as_duration() const { return Duration::from_micros(us_); }
  // An armed timer has expired when its target is less than now + 1 ms.
  bool has_elapsed(Timestamp now) const;
  friend Timestamp operator+(Timestamp t, Duration d);  // "overflow when adding durations"
  Timestamp saturating_add(Duration d) const;
  friend Duration operator-(Timestamp a, Timestamp b);  // "overflow when subtracting durations"
  Duration saturating_duration_since(Timestamp earlier) const {
    return us_ <= earlier.us_ ? Duration() : Duration::from_micros(us_ - earlier.us_);
  }
  friend constexpr auto operator<=>(Timestamp, Timestamp) = default;
  std::string display() const;
  std::string debug() const { return "Timestamp(" + display() + ")"; }

 private:
  uint64_t us_ = 1;
};

struct Clock {
  virtual ~Clock() = default;
  virtual Timestamp get_time() const = 0;
};

// The process clock: the instant it was created is its origin.
class StdClock final : public Clock {
 public:
  StdClock() : origin_(std::chrono::steady_clock::now()) {}
  Timestamp get_time() const override;

 private:
  std::chrono::steady_clock::time_point origin_;
};

namespace ack {
struct Settings {
  Duration max_ack_delay = Duration::from_millis(25);
  uint8_t ack_delay_exponent = 3;
  uint8_t ack_elicitation_interval = 4;
  // Ranges of received packets kept for ACK frames: a path that reorders
  // across a window of packets leaves about half as many gaps in it, and a
  // late packet below the oldest range kept when all are taken is never
  // acknowledged (its sender retransmits it and cuts its window).
  uint8_t ack_ranges_limit = 64;
  // Microseconds shifted right by the exponent, capped at 2^62 - 1.
  VarInt encode_ack_delay(Duration delay) const;
  // field x 2^exponent microseconds, saturating (the exponent is at most 20 when
  // it comes from validated transport parameters).
  Duration decode_ack_delay(VarInt field) const;
};
}  // namespace ack

namespace mtu {
inline constexpr uint16_t MIN_MTU = 1228;
inline constexpr uint16_t DEFAULT_MAX_MTU = 1500;

struct MtuError {
  std::string display() const {
    return "MTU must have 1228 <= base_mtu (default: 1228) <= initial_mtu (default: 1228) <= max_mtu (default: 1500)";
  }
};

struct Config {
  uint16_t base_mtu = MIN_MTU;
  uint16_t initial_mtu = MIN_MTU;
  uint16_t max_mtu = DEFAULT_MAX_MTU;
};

class Builder {
 public:
  Result<Builder, MtuError> with_max_mtu(uint16_t m) const;
  Result<Builder, MtuError> with_base_mtu(uint16_t b) const;
  Result<Builder, MtuError> with_initial_mtu(uint16_t i) const;
  Result<Config, MtuError> build() const;

 private:
  std::optional<uint16_t> base_, initial_, max_;
};

struct InitialMtu {
  uint16_t value = MIN_MTU;
  static Result<InitialMtu, MtuError> try_from(uint16_t v) {
    if (v < MIN_MTU) return err(MtuError{});
    return InitialMtu{v};
  }
};
}  // namespace mtu

}  // namespace quic
