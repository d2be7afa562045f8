/*
 * Checks the random, connection-ID, reset-token and dc providers through their public calls. The
 * random tests replace the operating system's entropy with a counting source whose first key is
 * all zero, so output can be compared with a published ChaCha20 block and each reseed shows up as
 * one more call. The connection-ID tests probe both sides of each builder limit, then generate
 * real IDs. The last test drives a disabled dc manager with events that must leave its state alone
 * and compares its state graph as exact text.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "quic/providers.h"
#include "test_util.h"
#include "wuk/runtime/panic.h"

namespace quic::provider {
namespace {

using random::ReseedingRng;
using test::hex;
using test::hexof;

// The ChaCha20 keystream of the all-zero key and nonce from block 0
// (RFC 8439 appendix A.1, test vector 1).
const std::vector<uint8_t> kZeroBlock0 = hex(
    "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
    "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");

// An entropy source that counts its calls and hands out keys 0, 1, 2, ...
// (the call index in the first byte), or fails from call `fail_at` on.
struct CountingEntropy {
  int calls = 0;
  // With -1 the source doesn't fail, because `calls` counts up from 0.
  int fail_at = -1;
  random::EntropySource source() {
    // The lambda holds a pointer to this struct, so the struct must stay in place and outlive any
    // generator that may still reseed from it.
    return [this](std::span<uint8_t, 32> out) {
      // A failing call returns before the increment, so `calls` counts only successes and every
      // later call fails too.
      if (calls == fail_at) return false;
      std::fill(out.begin(), out.end(), 0);
      out[0] = static_cast<uint8_t>(calls++);
      return true;
    };
  }
};

std::vector<uint8_t> take(ReseedingRng &rng, size_t n) {
  std::vector<uint8_t> v(n);
  rng.fill(v);
  return v;
}

// Returns a sentinel string when nothing is thrown, so a missing panic shows up as a readable
// mismatch in the caller's comparison.
std::string panic_text(const std::function<void()> &f) {
  try {
    f();
  } catch (const wuk::Panic &p) {
    return p.what();
  }
  return "no panic";
}

TEST(RandomProvider, KeystreamInWholeWords) {
  CountingEntropy e;
  ReseedingRng rng(e.source());
  EXPECT_EQ(hexof(take(rng, 64)), hexof(kZeroBlock0));

  // Five bytes use two words: the next request starts with the word after.
  CountingEntropy e2;
  ReseedingRng words(e2.source());
  // The request takes bytes 0 to 4 and discards 5 to 7, the rest of the second word; the next one
  // therefore starts at byte 8 with 40.
  EXPECT_EQ(hexof(take(words, 5)), "76 b8 e0 ad a0");
  EXPECT_EQ(hexof(take(words, 4)), "40 5d 6a e5");
  EXPECT_EQ(hexof(take(words, 1)), "53");
  // The single byte 53 used up the word at bytes 12 to 15, so this request reads from byte 16.
  EXPECT_EQ(hexof(take(words, 3)), "bd d2 19");
}

TEST(RandomProvider, WordsAcrossTheFourBlockBufferMatchOneLongRequest) {
  CountingEntropy a, b;
  ReseedingRng whole(a.source()), pieces(b.source());
  std::vector<uint8_t> expected = take(whole, 1024);
  std::vector<uint8_t> got;
  // The sizes add up to 1024 and are all multiples of 4, so no partial word is thrown away and the
  // pieces can equal the long request. The first three end exactly at byte 256, where four 64-byte
  // blocks run out; the 256-byte request then runs from 260 to 516, across the next such boundary
  // at 512.
  for (size_t n : {4, 8, 244, 4, 256, 12, 496}) {
    auto v = take(pieces, n);
    got.insert(got.end(), v.begin(), v.end());
  }
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(hexof(std::span(expected).first(64)), hexof(kZeroBlock0));
}

TEST(RandomProvider, ReseedsAfter65536BytesOnTheNextRequest) {
  CountingEntropy e;
  ReseedingRng rng(e.source());
  EXPECT_EQ(e.calls, 1);
  // 16 requests of 4096 bytes are exactly 65,536, which brings the budget to zero without
  // overshooting.
  for (int i = 0; i < 16; ++i) take(rng, 4096);
  EXPECT_EQ(rng.budget(), 0);
  EXPECT_EQ(e.calls, 1);  // the budget is spent, but no reseed before it is asked for
  auto first = take(rng, 64);
  EXPECT_EQ(e.calls, 2);
  EXPECT_EQ(rng.reseeds(), 1u);
  // The request that triggers the reseed is itself charged to the new budget.
  EXPECT_EQ(rng.budget(), 65'536 - 64);
  // The new key (first byte 1) starts its keystream at block 0.
  EXPECT_NE(first, kZeroBlock0);

  // One request beyond the budget is served from the current key.
  CountingEntropy big;
  ReseedingRng r2(big.source());
  take(r2, 100'000);
  EXPECT_EQ(big.calls, 1);
  // The 100,000 bytes exceed the budget by 34,464; it stops at zero instead of wrapping, and the
  // next byte asked for reseeds.
  EXPECT_EQ(r2.budget(), 0);
  take(r2, 1);
  EXPECT_EQ(big.calls, 2);
}

TEST(RandomProvider, EntropyFailuresAreFatal) {
  CountingEntropy none;
  // Call 0 happens in the constructor, so the panic comes before any bytes are requested.
  none.fail_at = 0;
  EXPECT_EQ(panic_text([&] { ReseedingRng r(none.source()); }), "entropy source failed during initial seed");

  CountingEntropy later;
  // The initial seed succeeds as call 0 and call 1 fails. The full budget has to be drawn first,
  // since only the request after it asks for entropy again.
  later.fail_at = 1;
  ReseedingRng r(later.source());
  take(r, 65'536);
  EXPECT_EQ(panic_text([&] { take(r, 1); }), "entropy source failed during reseed");
}

TEST(RandomProvider, GeneratorSeedsPublicThenPrivateFromTheirOwnEntropy) {
  CountingEntropy e;
  random::Generator g(e.source());
  EXPECT_EQ(e.calls, 2);
  std::vector<uint8_t> pub(64), priv(64);
  g.public_random_fill(pub);
  g.private_random_fill(priv);
  EXPECT_EQ(pub, kZeroBlock0);  // key 0 went to the public generator
  EXPECT_NE(priv, pub);

  // The operating system's source.
  random::Generator os;
  std::vector<uint8_t> x(32), y(32);
  os.public_random_fill(x);
  os.public_random_fill(y);
  EXPECT_NE(x, y);
}

TEST(ConnectionIdProvider, BuilderLimitsAndDefaults) {
  using connection_id::Format;
  Format f;
  EXPECT_EQ(f.len(), 16u);
  EXPECT_FALSE(f.lifetime().has_value());
  EXPECT_TRUE(f.rotate_handshake_connection_id());

  struct LenCase {
    size_t len;
    bool ok;
  };
  // Lengths 4 and 20 are the inclusive limits; 3 and 21 lie just outside them, and 0 is refused
  // rather than read as "use the default".
  for (LenCase c : {LenCase{3, false}, {4, true}, {20, true}, {21, false}, {0, false}}) {
    auto b = Format::Builder().with_len(c.len);
    EXPECT_EQ(b.is_ok(), c.ok) << c.len;
    if (b.is_ok()) {
      EXPECT_EQ(b.value().build().len(), c.len);
    } else {
      EXPECT_EQ(b.error().display(), "invalid connection id length");
    }
  }
  struct LifetimeCase {
    Duration d;
    bool ok;
  };
  // The accepted range is 60 s to 86,400 s inclusive. The rejected values are 59.999 s, one
  // nanosecond over a day, and zero, which does not mean "no lifetime".
  for (LifetimeCase c : {LifetimeCase{Duration::from_secs(60), true},
                         {Duration::from_secs(86'400), true},
                         {Duration::from_nanos(59'999'000'000), false},
                         {Duration::create(86'400, 1), false},
                         {Duration{}, false}}) {
    auto b = Format::Builder().with_lifetime(c.d);
    EXPECT_EQ(b.is_ok(), c.ok) << c.d.secs() << "." << c.d.subsec_nanos();
    if (b.is_ok()) {
      EXPECT_EQ(b.value().build().lifetime(), c.d);
    } else {
      EXPECT_EQ(b.error().display(), "invalid connection id lifetime");
    }
  }
}

TEST(ConnectionIdProvider, GeneratedIdsHaveTheConfiguredLength) {
  auto f = connection_id::Format::Builder().with_len(20).value().build();
  ConnectionInfo info{};
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 8; ++i) {
    LocalId id = f.generate(info);
    ASSERT_EQ(id.len(), 20u);
    seen.emplace(id.bytes().begin(), id.bytes().end());
  }
  // The set merges equal IDs, so a size of 8 proves that all eight differ.
  EXPECT_EQ(seen.size(), 8u);
  // The buffer passed in is empty, so the 20 comes from the configured format and not from the
  // bytes being validated.
  EXPECT_EQ(f.validate(info, {}), std::optional<size_t>(20));
  EXPECT_EQ(connection_id::Format().generate(info).len(), 16u);

  stateless_reset_token::Random tokens;
  LocalId id = f.generate(info);
  // Two tokens for the same ID differ, so a caller must keep the token it was given; it can't be
  // recomputed from the ID.
  EXPECT_NE(tokens.generate(id), tokens.generate(id));
}

TEST(DcProvider, DisabledManagerStaysInitialAndPrintsItsGraph) {
  dc::Disabled provider;
  EXPECT_FALSE(dc::Disabled::enabled);
  auto m = provider.manager(event::EndpointType::Server);
  EXPECT_EQ(m.state(), dc::State::InitServer);
  EXPECT_FALSE(m.has_transmission_interest());
  // The range covers every possible packet number, yet with no tokens in flight the
  // acknowledgement must not move the state.
  m.on_packet_ack(0, UINT64_MAX);
  EXPECT_EQ(m.state(), dc::State::InitServer);
  EXPECT_EQ(m.delivery(), dc::Manager::Delivery::Idle);
  EXPECT_FALSE(m.has_path());
  // Nothing is pending, so a sent notice changes nothing either.
  m.on_tokens_sent(1, 2);
  EXPECT_EQ(m.delivery(), dc::Manager::Delivery::Idle);

  // The comparison is exact, so the order of states and edges and the whitespace are part of what
  // is checked.
  EXPECT_EQ(m.dot(),
            "digraph {\n"
            "  label = InitServer;\n"
            "  ClientPathSecretsReady;\n"
            "  Complete;\n"
            "  InitClient;\n"
            "  InitServer;\n"
            "  ServerPathSecretsReady;\n"
            "  ServerTokensSent;\n"
            "  InitServer -> ServerPathSecretsReady [label = \"on_path_secrets_ready\"];\n"
            "  InitClient -> ClientPathSecretsReady [label = \"on_path_secrets_ready\"];\n"
            "  ClientPathSecretsReady -> Complete [label = \"on_peer_stateless_reset_tokens\"];\n"
            "  ServerPathSecretsReady -> ServerTokensSent [label = \"on_peer_stateless_reset_tokens\"];\n"
            "  ServerTokensSent -> Complete [label = \"on_stateless_reset_tokens_acked\"];\n"
            "  ServerTokensSent -> Complete [label = \"on_peer_clean_close\"];\n"
            "}\n");
  EXPECT_EQ(provider.manager(event::EndpointType::Client).state(), dc::State::InitClient);
}

}  // namespace
}  // namespace quic::provider
