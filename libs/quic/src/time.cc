/*
 * Time arithmetic for the transport, with spans held as seconds plus nanoseconds below one second,
 * and points in time as whole microseconds. The operators panic on overflow, while the checked_
 * forms return an empty optional and the saturating_ forms stop at the maximum. Turning a Duration
 * into a Timestamp drops what is below a microsecond. The ack settings scale delays for the wire,
 * and the MTU builder collects sizes that build() checks together.
 */
#include "quic/time.h"

#include <cmath>
#include <cstdio>

namespace quic {

Duration Duration::create(uint64_t secs, uint64_t nanos) {
  // Whole seconds in nanos carry over: 1 s and 2,500,000,000 ns become 3 s and 500,000,000 ns.
  uint64_t extra = nanos / NANOS_PER_SEC;
  if (secs > UINT64_MAX - extra) panic("overflow in Duration::new");
  return Duration(secs + extra, static_cast<uint32_t>(nanos % NANOS_PER_SEC));
}

Duration Duration::from_nanos_u128_saturating(u128 ns) {
  // Below 2^64 ns (584 years, every timer) in 64 bits: the compiler turns
  // that division into a multiplication, where the 128-bit one is a
  // library call, made several times for every packet.
  if (ns <= UINT64_MAX) {
    const uint64_t n = static_cast<uint64_t>(ns);
    return Duration(n / NANOS_PER_SEC, static_cast<uint32_t>(n % NANOS_PER_SEC));
  }
  u128 s = ns / NANOS_PER_SEC;
  if (s > UINT64_MAX) return max();
  return Duration(static_cast<uint64_t>(s), static_cast<uint32_t>(ns % NANOS_PER_SEC));
}

Duration Duration::from_secs_f32(float s) {
  // The negated test also catches NaN, and the bound is 2^64, from which the cast to uint64_t is
  // undefined.
  if (!(s >= 0) || !std::isfinite(s) || s >= 18446744073709551616.0f) panic("overflow in Duration::new");
  double whole = std::floor(static_cast<double>(s));
  double frac = static_cast<double>(s) - whole;
  uint64_t nanos = static_cast<uint64_t>(frac * 1e9);
  if (nanos >= NANOS_PER_SEC) nanos = NANOS_PER_SEC - 1;
  return Duration(static_cast<uint64_t>(whole), static_cast<uint32_t>(nanos));
}

std::optional<Duration> Duration::checked_add(Duration o) const {
  if (secs_ > UINT64_MAX - o.secs_) return std::nullopt;
  uint64_t s = secs_ + o.secs_;
  // Both parts are below 10^9, so the sum fits 32 bits. The carry can overflow the seconds by
  // itself, hence the second test.
  uint32_t n = nanos_ + o.nanos_;
  if (n >= NANOS_PER_SEC) {
    n -= NANOS_PER_SEC;
    if (s == UINT64_MAX) return std::nullopt;
    ++s;
  }
  return Duration(s, n);
}

std::optional<Duration> Duration::checked_sub(Duration o) const {
  if (*this < o) return std::nullopt;
  uint64_t s = secs_ - o.secs_;
  uint32_t n;
  if (nanos_ >= o.nanos_) {
    n = nanos_ - o.nanos_;
  } else {
    // Borrow a second: 2.1 s minus 0.3 s leaves 1 s and 100 + 1000 - 300 = 800 million ns. As
    // *this is not below o, secs_ is the larger one here and s cannot wrap.
    --s;
    n = nanos_ + NANOS_PER_SEC - o.nanos_;
  }
  return Duration(s, n);
}

// Nanoseconds stay below 2^94 and k below 2^32, so the 128-bit product cannot wrap before it is
// clamped.
Duration Duration::saturating_mul(uint32_t k) const { return from_nanos_u128_saturating(as_nanos() * k); }

Duration operator+(Duration a, Duration b) {
  auto r = a.checked_add(b);
  if (!r) panic("overflow when adding durations");
  return *r;
}

Duration operator-(Duration a, Duration b) {
  auto r = a.checked_sub(b);
  if (!r) panic("overflow when subtracting durations");
  return *r;
}

Duration operator*(Duration a, uint32_t k) {
  u128 ns = a.as_nanos() * k;
  if (ns / Duration::NANOS_PER_SEC > UINT64_MAX) panic("overflow when multiplying duration by scalar");
  return Duration::from_nanos_u128_saturating(ns);
}

Duration operator/(Duration a, uint32_t k) {
  if (k == 0) panic("divide by zero error when dividing duration by scalar");
  return Duration::from_nanos_u128_saturating(a.as_nanos() / k);
}

namespace {
// "<int>[.<frac>]<unit>" with trailing zeros of the fraction dropped.
std::string fmt_unit(uint64_t whole, uint64_t frac, int frac_digits, const char *unit) {
  std::string s = std::to_string(whole);
  if (frac != 0) {
    char buf[16];
    // Leading zeros matter: 1 s and 50,000,000 ns give the fraction 050000000, which trims to
    // 1.05s.
    std::snprintf(buf, sizeof buf, "%0*llu", frac_digits, static_cast<unsigned long long>(frac));
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + unit;
}
}  // namespace

std::string Duration::debug() const {
  if (secs_ > 0) return fmt_unit(secs_, nanos_, 9, "s");
  if (nanos_ >= 1'000'000) return fmt_unit(nanos_ / 1'000'000, nanos_ % 1'000'000, 6, "ms");
  if (nanos_ >= 1'000) return fmt_unit(nanos_ / 1'000, nanos_ % 1'000, 3, "\xc2\xb5s");
  return std::to_string(nanos_) + "ns";
}

Timestamp Timestamp::from_duration(Duration d) {
  u128 us = d.as_micros();
  return from_micros(us > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(us));
}

bool Timestamp::has_elapsed(Timestamp now) const {
  // A deadline counts as reached just under 1 ms early: one at 5000 us has elapsed at 4001 but not
  // at 4000.
  uint64_t limit = now.us_ > UINT64_MAX - 1000 ? UINT64_MAX : now.us_ + 1000;
  return us_ < limit;
}

Timestamp operator+(Timestamp t, Duration d) {
  u128 us = u128{t.us_} + d.as_micros();
  if (us > UINT64_MAX) panic("overflow when adding durations");
  return Timestamp::from_micros(static_cast<uint64_t>(us));
}

Timestamp Timestamp::saturating_add(Duration d) const {
  u128 us = u128{us_} + d.as_micros();
  return from_micros(us > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(us));
}

Duration operator-(Timestamp a, Timestamp b) {
  if (a.us_ < b.us_) panic("overflow when subtracting durations");
  return Duration::from_micros(a.us_ - b.us_);
}

std::string Timestamp::display() const {
  uint64_t us = us_ % 1'000'000;
  // Hours do not wrap into days: 90061.5 s prints as 25:01:01.500000.
  uint64_t total = us_ / 1'000'000;
  char buf[64];
  if (us == 0)
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(total / 3600),
                  static_cast<unsigned long long>(total / 60 % 60), static_cast<unsigned long long>(total % 60));
  else
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu.%06llu", static_cast<unsigned long long>(total / 3600),
                  static_cast<unsigned long long>(total / 60 % 60), static_cast<unsigned long long>(total % 60),
                  static_cast<unsigned long long>(us));
  return buf;
}

Timestamp StdClock::get_time() const {
  auto d = std::chrono::steady_clock::now() - origin_;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A reading before origin_ becomes zero, as a negative count would turn huge when cast.
  return Timestamp::from_micros(static_cast<uint64_t>(ns < 0 ? 0 : ns) / 1000);
}

namespace ack {

VarInt Settings::encode_ack_delay(Duration delay) const {
  if (ack_delay_exponent >= 32) panic("ack delay exponent must be below 32");
  // The shift drops the remainder: with exponent 3, both 1000 us and 1007 us are sent as 125,
  // which decode_ack_delay turns back into 1000.
  u128 v = delay.as_micros() >> ack_delay_exponent;
  return VarInt::unchecked(v > VarInt::MAX ? VarInt::MAX : static_cast<uint64_t>(v));
}

Duration Settings::decode_ack_delay(VarInt field) const {
  if (ack_delay_exponent >= 32) panic("ack delay exponent must be below 32");
  // A field is below 2^62 and the shift at most 31, so the result fits 128 bits.
  u128 us = u128{field.value()} << ack_delay_exponent;
  return Duration::from_nanos_u128_saturating(us > (~u128{0}) / 1000 ? ~u128{0} : us * 1000);
}

}  // namespace ack

namespace mtu {

Result<Builder, MtuError> Builder::with_max_mtu(uint16_t m) const {
  // Compares only with values already set, so the with_ calls can come in any order. The change is
  // made on a copy, so this builder stays as it was.
  if (m < MIN_MTU || (base_ && m < *base_) || (initial_ && m < *initial_)) return err(MtuError{});
  Builder b = *this;
  b.max_ = m;
  return b;
}

Result<Builder, MtuError> Builder::with_base_mtu(uint16_t v) const {
  if (v < MIN_MTU || (initial_ && *initial_ < v) || (max_ && *max_ < v)) return err(MtuError{});
  Builder b = *this;
  b.base_ = v;
  return b;
}

Result<Builder, MtuError> Builder::with_initial_mtu(uint16_t v) const {
  if (v < MIN_MTU || (base_ && v < *base_) || (max_ && *max_ < v)) return err(MtuError{});
  Builder b = *this;
  b.initial_ = v;
  return b;
}

Result<Config, MtuError> Builder::build() const {
  Config c;
  c.max_mtu = max_.value_or(DEFAULT_MAX_MTU);
  c.base_mtu = base_.value_or(MIN_MTU);
  c.initial_mtu = initial_ ? *initial_ : std::min(c.base_mtu, c.max_mtu);
  // Defaults can clash with what was set: a base above DEFAULT_MAX_MTU passes with_base_mtu when
  // no maximum is given, and is refused here.
  if (!(c.base_mtu <= c.initial_mtu && c.initial_mtu <= c.max_mtu)) return err(MtuError{});
  return c;
}

}  // namespace mtu
}  // namespace quic
