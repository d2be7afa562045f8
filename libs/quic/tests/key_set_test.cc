// The 1-RTT key set: key updates both ways and the AEAD limits, per suite.
#include <gtest/gtest.h>

#include "quic/connection.h"
#include "quic/protection.h"
#include "test_util.h"

using namespace quic;
using namespace quic::crypto;

namespace {

PacketNumber app(uint64_t n) { return PacketNumber::create(PacketNumberSpace::ApplicationData, n); }

struct Ping final : PacketPayloadEncoder {
  bool has_transmission_interest() const override { return true; }
  void encode(EncoderBuffer &b, size_t min_len, size_t, size_t) override {
    b.write_u8(0x01);
    if (min_len > 1) b.write_repeated(min_len - 1, 0);
  }
};

// A client and a server holding each other's 1-RTT keys.
struct Peers {
  explicit Peers(AeadAlgorithm aead, uint64_t window = KeySet::DEFAULT_KEY_UPDATE_WINDOW) {
    size_t n = aead == AeadAlgorithm::Aes256Gcm ? 48 : 32;
    std::vector<uint8_t> cs(n), ss(n);
    for (size_t i = 0; i < n; ++i) {
      cs[i] = static_cast<uint8_t>(i);
      ss[i] = static_cast<uint8_t>(0x80 + i);
    }
    auto c = KeyPair::new_pair(Role::Client, aead, cs, ss);
    auto s = KeyPair::new_pair(Role::Server, aead, cs, ss);
    client.emplace(std::move(c->first), window);
    client_hk = std::move(c->second);
    server.emplace(std::move(s->first), window);
    server_hk = std::move(s->second);
  }
  std::optional<KeySet> client, server;
  HeaderKeyPair client_hk, server_hk;
  std::vector<uint8_t> wire;

  // Sends packet `n` one way; returns its key phase.
  uint8_t send(bool from_client, uint64_t n) {
    KeySet &ks = from_client ? *client : *server;
    wire.assign(200, 0);
    Ping ping;
    auto r = ks.encrypt_packet(packet::Short{{}, false, 0, app(n)}, ping, from_client ? client_hk : server_hk,
                               app(n ? n - 1 : 0), std::nullopt, wire);
    if (!r) ADD_FAILURE() << r.error().debug();
    wire.resize(r ? r.value().packet.size() : 0);
    std::vector<uint8_t> copy = wire;  // unprotecting works in place
    auto d = decode_packet(copy, ConnectionInfo{}, connection::id::Format(0));
    auto u = unprotect(from_client ? server_hk : client_hk, d.value().value, app(n ? n - 1 : 0));
    return u.value().key_phase;
  }
  Result<KeySet::Opened, OpenError> receive(bool by_server, uint64_t largest, Timestamp deadline) {
    auto d = decode_packet(wire, ConnectionInfo{}, connection::id::Format(0));
    auto u = unprotect(by_server ? server_hk : client_hk, d.value().value, app(largest));
    return (by_server ? *server : *client).decrypt_packet(u.value(), deadline);
  }
};

const AeadAlgorithm kSuites[] = {AeadAlgorithm::Aes128Gcm, AeadAlgorithm::Aes256Gcm,
                                 AeadAlgorithm::ChaCha20Poly1305};

TEST(KeySet, LocalUpdateStartsAtTheWindow) {
  Peers p(AeadAlgorithm::Aes128Gcm);
  EXPECT_EQ(p.client->key(0).aead_confidentiality_limit(), 8'388'608u);
  // Packets 1 .. 8,378,609 of the generation use the current phase; packet
  // 8,378,610 is the first sent with the other one.
  p.client->set_sealed_count_for_test(0, 8'378'608);
  EXPECT_EQ(p.send(true, 10), 0);
  EXPECT_EQ(p.client->sealed_count(0), 8'378'609u);
  EXPECT_EQ(p.send(true, 11), 1);
  EXPECT_EQ(p.client->sealed_count(1), 1u);
  EXPECT_EQ(p.client->key_phase(), 0);  // the send side does not flip by itself
}

TEST(KeySet, RequestedUpdateUntilThePeerAnswers) {
  Peers p(AeadAlgorithm::Aes128Gcm);
  const Timestamp t = Timestamp::from_micros(1'000'000);
  ASSERT_TRUE(p.client->initiate_key_update());
  EXPECT_FALSE(p.client->initiate_key_update());  // one at a time
  EXPECT_EQ(p.send(true, 1), 1);
  auto r = p.receive(true, 0, t);
  ASSERT_TRUE(r.is_ok());
  EXPECT_TRUE(r.value().key_update);  // the server follows
  EXPECT_EQ(p.send(true, 2), 1);      // still the new phase before the answer
  EXPECT_EQ(p.client->key_phase(), 0);
  EXPECT_EQ(p.send(false, 1), 1);  // the server answers in the new phase
  auto back = p.receive(false, 0, t);
  ASSERT_TRUE(back.is_ok());
  EXPECT_EQ(p.client->key_phase(), 1);
  EXPECT_FALSE(p.client->key_update_in_progress());
  // Refused while the previous key is kept, allowed once it was replaced.
  EXPECT_FALSE(p.client->initiate_key_update());
  ASSERT_TRUE(p.client->on_timeout(t + Duration::from_secs(1)));
  EXPECT_TRUE(p.client->initiate_key_update());
  EXPECT_EQ(p.send(true, 3), 0);
}

TEST(KeySet, LimitBelowTheWindowAndExhaustion) {
  Peers p(AeadAlgorithm::Aes128Gcm, uint64_t{1} << 24);
  EXPECT_EQ(p.send(true, 1), 0);
  EXPECT_EQ(p.send(true, 2), 1);
  EXPECT_EQ(p.send(true, 3), 1);

  Peers q(AeadAlgorithm::Aes128Gcm);
  q.client->set_sealed_count_for_test(0, 8'388'608);
  q.client->set_sealed_count_for_test(1, 8'388'608);
  std::vector<uint8_t> buf(200, 0x5a);
  Ping ping;
  auto r = q.client->encrypt_packet(packet::Short{{}, false, 0, app(1)}, ping, q.client_hk, app(0), std::nullopt, buf);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind, PacketEncodingError::Kind::AeadLimitReached);
  EXPECT_EQ(buf, std::vector<uint8_t>(200, 0x5a));
}

// Each side starts an update in turn; the other follows, old packets still
// open with the previous key until the deadline, and a late packet of the
// old phase changes neither phase nor generation.
TEST(KeySet, UpdatesBothWaysPerSuite) {
  for (AeadAlgorithm aead : kSuites) {
    SCOPED_TRACE(static_cast<int>(aead));
    Peers p(aead);
    uint64_t n = 0;
    Timestamp t0 = Timestamp::from_micros(1'000'000);
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      bool client_starts = round % 2 == 0;
      KeySet &starter = client_starts ? *p.client : *p.server;
      KeySet &follower = client_starts ? *p.server : *p.client;
      uint8_t old_phase = starter.key_phase();
      uint16_t gen = follower.generation();

      // A packet of the old phase that will arrive late.
      ++n;
      ASSERT_EQ(p.send(client_starts, n), old_phase);
      std::vector<uint8_t> late = p.wire;
      uint64_t late_pn = n;

      starter.set_sealed_count_for_test(old_phase, starter.key(old_phase).aead_confidentiality_limit());
      ++n;
      ASSERT_EQ(p.send(client_starts, n), old_phase ^ 1);
      Timestamp deadline = t0 + Duration::from_micros(1000 * (round + 1));
      auto o = p.receive(client_starts, n - 1, deadline);
      ASSERT_TRUE(o.is_ok()) << o.error().display();
      EXPECT_TRUE(o.value().key_update);
      EXPECT_EQ(o.value().generation, static_cast<uint16_t>(gen + 1));
      EXPECT_EQ(follower.key_phase(), old_phase ^ 1);
      EXPECT_EQ(follower.key_derivation_deadline(), deadline);

      // The late packet opens with the previous key and changes nothing.
      p.wire = late;
      auto l = p.receive(client_starts, n, deadline);
      ASSERT_TRUE(l.is_ok()) << l.error().display();
      EXPECT_FALSE(l.value().key_update);
      EXPECT_EQ(l.value().packet.packet_number.as_u64(), late_pn);
      EXPECT_EQ(follower.key_phase(), old_phase ^ 1);
      EXPECT_EQ(follower.generation(), static_cast<uint16_t>(gen + 1));

      // The follower answers in the new phase; the starter follows.
      ++n;
      ASSERT_EQ(p.send(!client_starts, n), old_phase ^ 1);
      auto a = p.receive(!client_starts, n - 1, deadline);
      ASSERT_TRUE(a.is_ok()) << a.error().display();
      EXPECT_TRUE(a.value().key_update);
      EXPECT_EQ(starter.key_phase(), old_phase ^ 1);

      // Both deadlines fire: the next generation waits in the old slot.
      EXPECT_FALSE(follower.on_timeout(t0));
      EXPECT_TRUE(follower.on_timeout(deadline + Duration::from_micros(1000)));
      EXPECT_TRUE(starter.on_timeout(deadline + Duration::from_micros(1000)));
      EXPECT_FALSE(follower.key_derivation_deadline());
      // Late packet again: its key is gone now.
      p.wire = late;
      EXPECT_TRUE(p.receive(client_starts, n, deadline).is_err());
    }
    EXPECT_EQ(p.client->generation(), 4);
    EXPECT_EQ(p.server->generation(), 4);
  }
}

TEST(KeySet, GenerationWraps) {
  Peers p(AeadAlgorithm::Aes128Gcm);
  p.server->set_generation_for_test(65535);
  p.client->set_sealed_count_for_test(0, UINT64_MAX);
  ASSERT_EQ(p.send(true, 1), 1);
  auto o = p.receive(true, 0, Timestamp::from_micros(5));
  ASSERT_TRUE(o.is_ok());
  EXPECT_TRUE(o.value().key_update);
  EXPECT_EQ(o.value().generation, 0);
}

TEST(KeySet, IntegrityLimitAcrossGenerations) {
  for (AeadAlgorithm aead : kSuites) {
    SCOPED_TRACE(static_cast<int>(aead));
    Peers p(aead);
    uint64_t limit = p.server->key(0).aead_integrity_limit();
    EXPECT_EQ(limit, aead == AeadAlgorithm::ChaCha20Poly1305 ? uint64_t{1} << 36 : uint64_t{1} << 52);
    p.server->set_decryption_failures_for_test(limit - 2);
    // One failure in generation 0, then an update, then one in generation 1.
    p.send(true, 1);
    p.wire.back() ^= 1;
    auto f1 = p.receive(true, 0, Timestamp::from_micros(5));
    ASSERT_TRUE(f1.is_err());
    EXPECT_FALSE(f1.error().is_transport());
    p.client->set_sealed_count_for_test(0, UINT64_MAX);
    p.send(true, 2);
    ASSERT_TRUE(p.receive(true, 1, Timestamp::from_micros(5)).is_ok());
    p.send(true, 3);
    p.wire.back() ^= 1;
    auto f2 = p.receive(true, 2, Timestamp::from_micros(5));
    ASSERT_TRUE(f2.is_err());
    ASSERT_TRUE(f2.error().is_transport());
    EXPECT_EQ(f2.error().transport->code.value.value(), transport::error::AEAD_LIMIT_REACHED);
  }
}

TEST(KeySet, GenerationsDifferAndHeaderKeysStay) {
  for (AeadAlgorithm aead : kSuites) {
    size_t n = aead == AeadAlgorithm::Aes256Gcm ? 48 : 32;
    std::vector<uint8_t> secret(n, 7);
    auto k0 = KeyPair::new_pair(Role::Client, aead, secret, secret);
    ASSERT_TRUE(k0);
    KeyPair k1 = k0->first.derive_next_key();
    KeyPair k1b = k0->first.derive_next_key();
    KeyPair k2 = k1.derive_next_key();
    auto key_of = [](const KeyPair &k) { return SuiteKey::new_key_secret(k.sealer().secret()); };
    EXPECT_EQ(key_of(k1), key_of(k1b));
    EXPECT_FALSE(key_of(k0->first) == key_of(k1));
    EXPECT_FALSE(key_of(k1) == key_of(k2));
    EXPECT_EQ(k2.sealer().secret().value.size(), n);
    EXPECT_EQ(k2.debug(), cipher_suite_name(*suite_for(aead)));
  }
  EXPECT_FALSE(KeyPair::new_pair(Role::Client, AeadAlgorithm::Aes256GcmSiv, std::vector<uint8_t>(32),
                                 std::vector<uint8_t>(32)));
}

}  // namespace

namespace {

// Fixed bytes, then an optional segment attached after them: a chunk held
// by reference (as stream data is) or a borrowed slice.
struct ChunkPayload final : PacketPayloadEncoder {
  std::vector<uint8_t> bytes;
  wuk::Bytes chunk;
  std::vector<uint8_t> borrowed;
  bool has_transmission_interest() const override { return true; }
  void encode(EncoderBuffer &b, size_t min_len, size_t, size_t) override {
    b.write_bytes(bytes);
    const size_t seg = chunk.size() + borrowed.size();
    if (bytes.size() + seg < min_len) b.write_repeated(min_len - bytes.size() - seg, 0);
    if (chunk.size() > 0) b.attach_segment(chunk);
    else if (!borrowed.empty()) b.attach_segment(Bytes(borrowed));
  }
};

}  // namespace

// Packets written through a seal queue are, once it is flushed, the bytes
// of the same packets sealed one at a time: 20 packets of a GSO batch laid
// end to end, stream chunks, borrowed slices and no segment, a key update
// of ours in the middle (two runs of one key each), per suite. The queue
// holds only packets whose segment it can keep (a borrowed slice is sealed
// at once), seals by itself each time it holds SealQueue::FLUSH_AT, and a
// ChaCha20 key never queues.
TEST(KeySet, QueuedPacketsMatchPacketsSealedAtOnce) {
  for (AeadAlgorithm aead : kSuites) {
    SCOPED_TRACE(static_cast<int>(aead));
    Peers queued(aead), direct(aead);
    const size_t lens[] = {0, 1, 15, 16, 17, 40, 300, 1100, 1400, 1431};
    std::vector<uint8_t> batch_a(20 * 1500), batch_b(20 * 1500);
    std::vector<std::pair<size_t, size_t>> at;  // each packet's place and length
    SealQueue queue;
    const std::vector<uint8_t> dcid = hex("0102030405060708");
    size_t off = 0, most = 0, deferred = 0, last_queued = 0;
    for (uint64_t n = 0; n < 20; ++n) {
      if (n == 11) {
        ASSERT_TRUE(queued.server->initiate_key_update());
        ASSERT_TRUE(direct.server->initiate_key_update());
      }
      ChunkPayload p;
      p.bytes.assign(lens[n % 10] / 3 + 1, static_cast<uint8_t>(0x10 + n));
      const size_t seg = std::min(lens[(n * 7) % 10], 1400 - p.bytes.size());
      std::vector<uint8_t> data(seg);
      for (size_t i = 0; i < seg; ++i) data[i] = static_cast<uint8_t>(i * 3 + n);
      const int kind = static_cast<int>(n % 3);  // chunk, borrowed, none
      if (kind == 0) p.chunk = wuk::Bytes::from_vector(data);
      if (kind == 1) p.borrowed = data;
      const size_t before = queue.size();
      auto a = queued.server->encrypt_packet(packet::Short{dcid, false, 0, app(n)}, p,
                                             queued.server_hk, app(0), std::nullopt,
                                             std::span(batch_a).subspan(off, 1500), &queue);
      auto b = direct.server->encrypt_packet(packet::Short{dcid, false, 0, app(n)}, p,
                                             direct.server_hk, app(0), std::nullopt,
                                             std::span(batch_b).subspan(off, 1500));
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a.value().packet.size(), b.value().packet.size());
      const bool queues = aead != AeadAlgorithm::ChaCha20Poly1305 && (kind != 1 || seg == 0);
      if (queues) {
        ++deferred;
        last_queued = n;
      }
      EXPECT_EQ(queues ? (before + 1) % SealQueue::FLUSH_AT : before, queue.size()) << n;
      most = std::max(most, queue.size());
      at.emplace_back(off, a.value().packet.size());
      off += a.value().packet.size();
    }
    EXPECT_LT(most, SealQueue::FLUSH_AT);
    if (aead != AeadAlgorithm::ChaCha20Poly1305) {
      EXPECT_GT(deferred, SealQueue::FLUSH_AT);
      ASSERT_GT(queue.size(), 0u);
      // Unsealed until the flush: the last packet queued differs.
      const auto [o, l] = at[last_queued];
      EXPECT_NE(std::vector<uint8_t>(batch_a.begin() + o, batch_a.begin() + o + l),
                std::vector<uint8_t>(batch_b.begin() + o, batch_b.begin() + o + l));
    }
    queue.flush();
    EXPECT_TRUE(queue.empty());
    for (size_t i = 0; i < at.size(); ++i) {
      const auto [o, l] = at[i];
      EXPECT_EQ(quic::test::to_hex(std::vector<uint8_t>(batch_a.begin() + o, batch_a.begin() + o + l)),
                quic::test::to_hex(std::vector<uint8_t>(batch_b.begin() + o, batch_b.begin() + o + l)))
          << "packet " << i;
    }
    EXPECT_EQ(queued.server->sealed_count(0), direct.server->sealed_count(0));
    EXPECT_EQ(queued.server->sealed_count(1), direct.server->sealed_count(1));
  }
}
