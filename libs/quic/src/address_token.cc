/*
 * Issues and checks single-use Retry tokens, and decides whether a connection attempt is allowed,
 * answered with a Retry or dropped. generate_retry_token fills in a token and signs it through
 * tag; validate_token recomputes the tag from the received bytes and enters it in the key's
 * filter, which refuses a second use. Two keys take turns at signing, and a bit in the token's
 * first byte names the one used. Format keeps a pointer to its clock, which must outlive it.
 */
#include "quic/address_token.h"

#include <algorithm>
#include <cstring>

#include "crypto/hmac.h"
#include "crypto/lc.h"
#include "quic/io.h"
#include "wuk/runtime/panic.h"

namespace quic::address_token {

namespace {

using Tag = std::array<uint8_t, 32>;

// The accepted tags of one secret, hashed under keys of their own.
struct TokenTagHash {
  // Part of the hasher, so a new key needs a new set: tag replaces the whole filter.
  hash::SipKey key;
  size_t operator()(const Tag &t) const {
    hash::SipHasher13 h(key);
    h.write(t.data(), t.size());
    return static_cast<size_t>(h.finish());
  }
};
struct TokenTagEq {
  bool operator()(const Tag &a, const Tag &b) const { return crypto::lc::ct_equal(a.data(), b.data(), a.size()); }
};
using TokenFilter = std::unordered_set<Tag, TokenTagHash, TokenTagEq>;

std::optional<Timestamp> token_checked_add(Timestamp t, Duration d) {
  u128 us = d.as_micros();
  // Subtracting from the maximum keeps the check itself from wrapping. A sum beyond 64 bits gives
  // none, and tag then gives none as well.
  if (us > UINT64_MAX - t.as_micros()) return std::nullopt;
  return Timestamp::from_micros(t.as_micros() + static_cast<uint64_t>(us));
}

}  // namespace

// One signing secret with the tags accepted under it. They are replaced together: the accepted
// tags may be forgotten because the new secret no longer matches their tokens.
struct Format::BaseKey {
  Duration lifetime;
  std::optional<Timestamp> expiry;
  std::unique_ptr<crypto::lc::hmac::Sha256Key> secret;
  TokenFilter filter;
};

Format::Format(Duration period, const quic::Clock &clock) : period_(period), clock_(&clock) {
  // Two periods, so that a key made when its turn to sign begins still verifies during the next
  // turn. With a period of 10 s, a token signed at 9 s by a key made at 0 s can be checked until
  // just before 20 s.
  Duration lifetime = period * 2;  // "overflow when multiplying duration by scalar"
  for (auto &k : keys_) {
    k = std::make_unique<BaseKey>();
    k->lifetime = lifetime;
  }
  next_change_ = clock.get_time();
}
Format::~Format() = default;
Format::Format(Format &&) noexcept = default;
Format &Format::operator=(Format &&) noexcept = default;

// The process's monotonic clock, as the I/O layer's timestamps.
Format Provider::start() const { return start(io::global_clock()); }
Format Provider::start(const quic::Clock &clock) const { return Format(period_, clock); }

std::optional<Tag> Format::tag(Context &cx, BaseKey &key, std::span<const uint8_t> token) {
  Timestamp now = clock_->get_time();
  // Keys are made on first use and remade after expiry, for signing and checking alike. A token
  // from an expired secret is thus compared with a tag under a new one and does not match.
  if (!key.expiry || !(now < *key.expiry) || !key.secret) {
    auto expiry = token_checked_add(now, key.lifetime);
    // Returns before anything is replaced, so the key keeps its earlier state.
    if (!expiry) return std::nullopt;
    std::array<uint8_t, 32> material;
    cx.random.private_random_fill(material);
    key.secret = std::make_unique<crypto::lc::hmac::Sha256Key>(material);
    crypto::lc::wipe(material.data(), material.size());
    hash::SipKey hk;
    uint8_t hk_bytes[16];
    cx.random.private_random_fill(hk_bytes);
    std::memcpy(&hk.k0, hk_bytes, 8);
    std::memcpy(&hk.k1, hk_bytes + 8, 8);
    key.filter = TokenFilter(0, TokenTagHash{hk});
    key.expiry = expiry;
  }
  const SocketAddress &a = cx.remote;
  Bytes ip = a.is_ipv6() ? Bytes(a.v6.ip.octets) : Bytes(a.v4.ip.octets);
  uint8_t port[2] = {static_cast<uint8_t>(a.port() >> 8), static_cast<uint8_t>(a.port())};
  // The offsets follow the layout written by generate_retry_token: 20 bytes for the original ID,
  // then 32 random bytes. With the IP and port signed too, a token brought back from another
  // address does not match.
  return key.secret->sign({token.subspan(2, 20), token.subspan(22, 32), cx.peer_connection_id, ip, Bytes(port, 2)});
}

bool Format::generate_retry_token(Context &cx, Bytes original_dcid, std::span<uint8_t> out) {
  if (out.size() < TOKEN_LEN) wuk::panic("Provided output buffer did not match TOKEN_LEN");
  if (original_dcid.size() > MAX_CONNECTION_ID_LEN) return false;
  Timestamp now = clock_->get_time();
  if (next_change_ < now) {
    current_ ^= 1;
    next_change_ = now + period_;
  }
  // A short ID leaves part of its 20 bytes unused, and those are signed and sent as well. For an
  // 8-byte ID, bytes 10 to 21 stay zero instead of showing what the buffer held before.
  std::fill(out.begin(), out.begin() + TOKEN_LEN, 0);
  // Gives 0x40 for key 0 and 0x60 for key 1. validate_token checks the top two bits and reads the
  // key's index from bit 5.
  out[0] = static_cast<uint8_t>(0x40 | (current_ << 5));
  out[1] = static_cast<uint8_t>(original_dcid.size());
  std::copy(original_dcid.begin(), original_dcid.end(), out.begin() + 2);
  cx.random.public_random_fill(out.subspan(22, 32));
  // The ID and the random bytes must be in place by now, because tag signs them from the buffer.
  auto t = tag(cx, *keys_[current_], out.first(TOKEN_LEN));
  if (!t) return false;
  std::copy(t->begin(), t->end(), out.begin() + 54);
  return true;
}

std::optional<InitialId> Format::validate_token(Context &cx, Bytes token) {
  if (token.size() != TOKEN_LEN) return std::nullopt;
  if ((token[0] & 0xc0) != 0x40) return std::nullopt;
  BaseKey &key = *keys_[(token[0] >> 5) & 1];
  auto t = tag(cx, key, token);
  if (!t) return std::nullopt;
  // Comes before the filter, so that tokens with a wrong tag take up no room in it.
  if (!crypto::lc::ct_equal(t->data(), token.data() + 54, 32)) return std::nullopt;
  // A full filter refuses unused tokens too, since their later reuse could not be detected. Room
  // returns when the key expires and tag replaces the filter.
  if (key.filter.size() >= MAX_ACCEPTED) return std::nullopt;
  if (!key.filter.insert(*t).second) return std::nullopt;
  uint8_t len = token[1];
  if (len < 8 || len > MAX_CONNECTION_ID_LEN) return std::nullopt;
  auto id = InitialId::try_from(token.subspan(2, len));
  if (id.is_err()) return std::nullopt;
  return id.value();
}

}  // namespace quic::address_token

namespace quic::endpoint_limits {

const char *outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Allow: return "Allow";
    case Outcome::Retry: return "Retry";
    case Outcome::Drop: return "Drop";
    case Outcome::Close: return "Close";
  }
  return "?";
}

bool BasicRateLimiter::should_throttle(uint64_t limit, Duration window, Timestamp now) {
  ++count;
  // With a limit of 10 and a window of 1 s, the eleventh call is throttled if it comes within 1 s
  // of window_start. Once the window has passed, the call is let through and starts a new window
  // with the count at 0.
  if (count > limit) {
    if (window_start && now.saturating_duration_since(*window_start) < window) return true;
    count = 0;
    window_start = now;
    return false;
  }
  if (!window_start) window_start = now;
  return false;
}

Outcome Limits::on_connection_attempt(const ConnectionAttempt &attempt) {
  // Services whose answers a spoofed source could turn on someone else.
  static constexpr uint16_t kDropped[] = {0, 17, 19, 53, 111, 123, 137, 138, 161, 389, 500};
  // Position i selects rate_limited_[i], so each port has a count of its own and the two arrays
  // must stay in step.
  static constexpr uint16_t kThrottled[] = {1900, 3702, 5353, 5355, 11211};
  // An attempt without an address counts as port 0, which is in kDropped.
  uint16_t port = attempt.remote_address ? attempt.remote_address->port() : 0;
  if (std::find(std::begin(kDropped), std::end(kDropped), port) != std::end(kDropped)) return Outcome::Drop;
  for (size_t i = 0; i < std::size(kThrottled); ++i) {
    if (port == kThrottled[i] && rate_limited_[i].should_throttle(10, Duration::from_secs(1), attempt.timestamp))
      return Outcome::Drop;
  }
  if (inflight_limit_ && attempt.inflight_handshakes >= *inflight_limit_) return Outcome::Retry;
  return Outcome::Allow;
}

}  // namespace quic::endpoint_limits
