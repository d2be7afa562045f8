// Address tokens and the default endpoint limiter.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/hmac.h"
#include "quic/address_token.h"
#include "quic/providers.h"

namespace {

using namespace quic;
using namespace quic::address_token;
using quic::endpoint_limits::Outcome;

struct ManualClock final : quic::Clock {
  Timestamp t = Timestamp::from_micros(1'000'000);
  Timestamp get_time() const override { return t; }
  void advance(Duration d) { t = t + d; }
};

SocketAddress client_addr(uint16_t port) {
  return SocketAddress::from(SocketAddressV4::create(IpV4Address{{192, 0, 2, 7}}, port));
}

class AddressToken : public ::testing::Test {
 protected:
  AddressToken() : format_(Provider(Duration::from_secs(1)).start(clock_)) { clock_.advance(Duration::from_micros(1)); }
  std::vector<uint8_t> make(const SocketAddress &a, std::vector<uint8_t> scid, std::vector<uint8_t> odcid) {
    Context cx{a, scid, rng_};
    std::vector<uint8_t> out(TOKEN_LEN);
    EXPECT_TRUE(format_.generate_retry_token(cx, odcid, out));
    return out;
  }
  std::optional<InitialId> check(const SocketAddress &a, std::vector<uint8_t> scid, const std::vector<uint8_t> &token) {
    Context cx{a, scid, rng_};
    return format_.validate_token(cx, token);
  }
  ManualClock clock_;
  provider::random::Generator rng_;
  Format format_;
  std::vector<uint8_t> scid_ = {1, 2, 3, 4};
  std::vector<uint8_t> odcid_ = {9, 8, 7, 6, 5, 4, 3, 2};
};

// A token comes back once, from the address, port and Source Connection ID
// it was made for; a copy from elsewhere fails without using it up.
TEST_F(AddressToken, ValidOnceForItsClient) {
  auto a = client_addr(4433);
  auto t = make(a, scid_, odcid_);
  EXPECT_EQ(t[0], 0x60);  // the first token after start uses key 1
  EXPECT_EQ(t[1], 8);
  EXPECT_FALSE(check(client_addr(4434), scid_, t));
  EXPECT_FALSE(check(a, {1, 2, 3, 5}, t));
  auto other_ip = SocketAddress::from(SocketAddressV4::create(IpV4Address{{192, 0, 2, 8}}, 4433));
  EXPECT_FALSE(check(other_ip, scid_, t));
  auto id = check(a, scid_, t);
  ASSERT_TRUE(id);
  EXPECT_EQ(std::vector<uint8_t>(id->bytes().begin(), id->bytes().end()), odcid_);
  EXPECT_FALSE(check(a, scid_, t));  // replayed
}

TEST_F(AddressToken, MalformedTokens) {
  auto a = client_addr(4433);
  auto t = make(a, scid_, odcid_);
  struct Case {
    const char *name;
    std::vector<uint8_t> token;
    bool valid;
  };
  auto with_first = [&](uint8_t b) {
    auto c = t;
    c[0] = b;
    return c;
  };
  auto shorter = std::vector<uint8_t>(t.begin(), t.end() - 1);
  auto longer = t;
  longer.push_back(0);
  std::vector<Case> cases = {
      {"85 bytes", shorter, false},   {"87 bytes", longer, false},
      {"bit 7 set", with_first(0xc0), false}, {"retry bit clear", with_first(0x00), false},
      {"other key", with_first(0x5f), false},  // bits 0-4 ignored, bit 5 names key 0
      {"low bits ignored", with_first(0x7f), true},
  };
  for (auto &c : cases) EXPECT_EQ(check(a, scid_, c.token).has_value(), c.valid) << c.name;
}

TEST_F(AddressToken, OriginalIdLengths) {
  auto a = client_addr(1);
  std::vector<uint8_t> id20(20, 0xab);
  auto id = check(a, scid_, make(a, scid_, id20));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->len(), 20u);
  // A right tag over a 7-byte ID is still refused.
  EXPECT_FALSE(check(a, scid_, make(a, scid_, std::vector<uint8_t>(7, 1))));
  Context cx{a, scid_, rng_};
  std::vector<uint8_t> out(TOKEN_LEN);
  EXPECT_FALSE(format_.generate_retry_token(cx, std::vector<uint8_t>(21, 1), out));
  std::vector<uint8_t> small(TOKEN_LEN - 1);
  EXPECT_THROW(format_.generate_retry_token(cx, odcid_, small), wuk::Panic);
}

// With a rotation period of 1 s a secret lives 2 s; its tokens stop
// verifying when it is renewed.
TEST_F(AddressToken, TokensExpireWithTheirSecret) {
  auto a = client_addr(4433);
  auto early = make(a, scid_, odcid_);
  auto late = make(a, scid_, odcid_);
  clock_.advance(Duration::from_millis(1999));
  EXPECT_TRUE(check(a, scid_, early));
  clock_.advance(Duration::from_millis(1));
  EXPECT_FALSE(check(a, scid_, late));
  // Keys alternate: the next token after a period uses the other key.
  auto next = make(a, scid_, odcid_);
  EXPECT_EQ(next[0], 0x40);
  EXPECT_TRUE(check(a, scid_, next));
}

TEST_F(AddressToken, OneSecretAcceptsAtMost16384Tokens) {
  auto a = client_addr(4433);
  for (size_t i = 0; i < MAX_ACCEPTED; ++i) ASSERT_TRUE(check(a, scid_, make(a, scid_, odcid_))) << i;
  EXPECT_FALSE(check(a, scid_, make(a, scid_, odcid_)));
}

// RFC 4231 test case 2, fed in three parts as the token's tag is.
TEST(TokenHmac, Rfc4231Case2) {
  const std::string key = "Jefe", a = "what do ya ", b = "want for ", c = "nothing?";
  auto span = [](const std::string &s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(s.data()), s.size()); };
  crypto::lc::hmac::Sha256Key k(span(key));
  auto tag = k.sign({span(a), span(b), span(c)});
  static const char *hexd = "0123456789abcdef";
  std::string hex;
  for (uint8_t x : tag) {
    hex += hexd[x >> 4];
    hex += hexd[x & 15];
  }
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

ConnectionAttempt attempt(const SocketAddress &a, uint64_t handshakes, Timestamp t) {
  return ConnectionAttempt{handshakes, handshakes, &a, t};
}

TEST(EndpointLimits, PortsAndRates) {
  endpoint_limits::Limits limits;
  Timestamp t0 = Timestamp::from_micros(5'000'000);
  struct Case {
    uint16_t port;
    Outcome outcome;
  } cases[] = {{0, Outcome::Drop},   {53, Outcome::Drop},  {54, Outcome::Allow}, {123, Outcome::Drop},
               {500, Outcome::Drop}, {443, Outcome::Allow}, {389, Outcome::Drop}};
  for (auto c : cases) {
    auto a = client_addr(c.port);
    EXPECT_EQ(limits.on_connection_attempt(attempt(a, 0, t0)), c.outcome) << c.port;
  }
  // Ten attempts a second from a discovery port; the eleventh is dropped,
  // and after the window the next one opens a new window.
  auto mdns = client_addr(5353);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(limits.on_connection_attempt(attempt(mdns, 0, t0 + Duration::from_millis(i))), Outcome::Allow) << i;
  EXPECT_EQ(limits.on_connection_attempt(attempt(mdns, 0, t0 + Duration::from_millis(500))), Outcome::Drop);
  // Another throttled port has a window of its own.
  auto ssdp = client_addr(1900);
  EXPECT_EQ(limits.on_connection_attempt(attempt(ssdp, 0, t0 + Duration::from_millis(500))), Outcome::Allow);
  EXPECT_EQ(limits.on_connection_attempt(attempt(mdns, 0, t0 + Duration::from_millis(1000))), Outcome::Allow);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(limits.on_connection_attempt(attempt(mdns, 0, t0 + Duration::from_millis(1001))), Outcome::Allow) << i;
  EXPECT_EQ(limits.on_connection_attempt(attempt(mdns, 0, t0 + Duration::from_millis(1002))), Outcome::Drop);
}

TEST(EndpointLimits, InflightHandshakeLimit) {
  endpoint_limits::Limits limits(4);
  auto a = client_addr(50000);
  Timestamp t = Timestamp::from_micros(1);
  EXPECT_EQ(limits.on_connection_attempt(attempt(a, 3, t)), Outcome::Allow);
  EXPECT_EQ(limits.on_connection_attempt(attempt(a, 4, t)), Outcome::Retry);
  EXPECT_EQ(limits.on_connection_attempt(attempt(client_addr(53), 9, t)), Outcome::Drop);
}

}  // namespace
