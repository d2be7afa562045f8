// Own client and server connections over the simulated path: handshakes
// with and without Retry, stream data exact under loss, reorder and
// duplicates, DATAGRAMs, key updates, closes, and the tables of the close
// sender and the padding rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "connection_harness.h"
#include "stream_harness.h"

namespace quic::test {
namespace {

using connection::State;

uint8_t conn_byte(uint64_t id, uint64_t off) { return static_cast<uint8_t>((off * 131 + id * 7 + (off >> 11)) & 0xff); }

// Writes `per_stream` bytes on each of `streams` client streams and reads
// them on the server; true when every byte arrived exactly.
::testing::AssertionResult conn_transfer(ConnectionPair &p, int streams, uint64_t per_stream,
                                         const std::function<void()> &each_step = {}) {
  stream::test::TestWaker w;
  std::vector<uint64_t> ids;
  auto *cs = p.client->streams();
  for (int i = 0; i < streams; ++i) {
    stream::OpenToken t;
    auto o = cs->poll_open_local_stream(StreamType::Bidirectional, t, w.cx);
    if (!o.ready() || !o.value()) return ::testing::AssertionFailure() << "open stream " << i;
    ids.push_back(o.value().value());
  }
  std::map<uint64_t, uint64_t> written, read;
  std::set<uint64_t> done_reading, accepted_set;
  std::vector<uint64_t> accepted;
  std::string failure;
  auto pump = [&] {
    for (uint64_t id : ids) {
      while (written[id] < per_stream) {
        const size_t n = std::min<uint64_t>(16 * 1024, per_stream - written[id]);
        auto chunk = wuk::BytesMut::with_capacity(n);
        for (size_t k = 0; k < n; ++k) chunk.put_u8(conn_byte(id, written[id] + k));
        std::vector<wuk::Bytes> v{std::move(chunk).freeze()};
        stream::ops::Request r;
        r.send(v);
        if (written[id] + n == per_stream) r.finish();
        auto resp = cs->poll_request(id, r, &w.cx);
        if (!resp || resp.value().tx->consumed_chunks == 0) break;
        written[id] += n;
      }
    }
    auto *ss = p.server ? p.server->streams() : nullptr;
    if (!ss) return false;
    for (;;) {
      auto a = ss->poll_accept(StreamType::Bidirectional, w.cx);
      if (a.is_pending() || !a.value() || !a.value().value()) break;
      accepted.push_back(*a.value().value());
    }
    for (uint64_t id : accepted) {
      if (done_reading.count(id)) continue;
      for (;;) {
        std::vector<wuk::Bytes> out(8);
        stream::ops::Request r;
        r.receive(out);
        auto resp = ss->poll_request(id, r, &w.cx);
        if (!resp) {
          failure = "read error on stream " + std::to_string(id) + ": " + resp.error().display() +
                    (p.server->error() ? " server " + p.server->error()->display() : "") +
                    (p.client->error() ? " client " + p.client->error()->display() : "");
          return true;
        }
        for (size_t i = 0; i < resp.value().rx->consumed_chunks; ++i) {
          const auto b = out[i].span();
          for (size_t k = 0; k < b.size(); ++k)
            if (b[k] != conn_byte(id, read[id] + k)) {
              failure = "stream " + std::to_string(id) + " byte " + std::to_string(read[id] + k);
              return true;
            }
          read[id] += b.size();
        }
        if (resp.value().rx->status == stream::ops::Status::Finished) {
          if (read[id] != per_stream) failure = "short stream " + std::to_string(id);
          done_reading.insert(id);
          break;
        }
        if (resp.value().rx->consumed_chunks == 0) break;
      }
    }
    return done_reading.size() == ids.size();
  };
  const bool ok = p.run_until([&] {
    if (each_step) each_step();
    return pump();
  });
  if (!failure.empty()) return ::testing::AssertionFailure() << failure;
  if (!ok)
    return ::testing::AssertionFailure() << "transfer did not finish: " << done_reading.size() << " of " << ids.size()
                                         << " streams";
  return ::testing::AssertionSuccess();
}

uint64_t conn_env_bytes(uint64_t dflt) {
  const char *v = std::getenv("JOV_QUIC_CONNECTION_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : dflt;
}

TEST(Connection, HandshakeOverThePath) {
  ConnectionPair p;
  ASSERT_TRUE(p.handshake());
  // The server is confirmed at completion; its HANDSHAKE_DONE is
  // acknowledged a round trip later.
  ASSERT_TRUE(p.run_until([&] { return p.server_events.statuses.size() >= 3; }));
  EXPECT_EQ(p.client->state(), State::Active);
  EXPECT_EQ(p.server->state(), State::Active);
  EXPECT_EQ(p.client->application_protocol(), "zul");
  EXPECT_EQ(p.server->application_protocol(), "zul");
  ASSERT_NE(p.client->peer_parameters(), nullptr);
  // The client addresses the ID the server chose.
  EXPECT_TRUE(ct_equal(p.client->peer_id(), p.server->local_id()));
  EXPECT_FALSE(p.client->accepted_retry());
  const std::vector<event::HandshakeStatus> client_seen{
      event::HandshakeStatus::Complete, event::HandshakeStatus::HandshakeDoneAcked, event::HandshakeStatus::Confirmed};
  EXPECT_EQ(p.client_events.statuses, client_seen);
  ASSERT_GE(p.server_events.statuses.size(), 3u);
  EXPECT_EQ(p.server_events.statuses[0], event::HandshakeStatus::Complete);
  EXPECT_EQ(p.server_events.statuses[1], event::HandshakeStatus::Confirmed);
  EXPECT_EQ(p.server_events.statuses[2], event::HandshakeStatus::HandshakeDoneAcked);
  // Initial, Handshake, 1-RTT keys in that order on both sides.
  ASSERT_GE(p.client_events.keys.size(), 3u);
  EXPECT_EQ(p.client_events.keys[0].key_type, event::KeyType::Initial);
  EXPECT_EQ(p.client_events.keys[1].key_type, event::KeyType::Handshake);
  EXPECT_EQ(p.client_events.keys[2].key_type, event::KeyType::OneRtt);
}

// The endpoint holds a connection's stream wakes over a batch of received
// datagrams and wakes each task once at the batch's end. While held nothing
// is woken; every task a datagram of the batch woke is handed over, however
// many datagrams came after it; released, wakes happen at once again.
TEST(Connection, HeldStreamWakesAreHandedOverAtTheEnd) {
  ConnectionPair p;
  ASSERT_TRUE(p.handshake());
  stream::test::TestWaker cw;
  auto *cs = p.client->streams();
  auto write = [&](uint64_t id, size_t n) {
    std::vector<wuk::Bytes> v{wuk::Bytes::copy_from(std::string(n, 'x'))};
    stream::ops::Request r;
    r.send(v);
    auto resp = cs->poll_request(id, r, &cw.cx);
    ASSERT_TRUE(resp.is_ok()) << resp.error().display();
    ASSERT_EQ(resp.value().tx->consumed_chunks, 1u);
  };
  uint64_t ids[2] = {};
  for (uint64_t &id : ids) {
    stream::OpenToken t;
    auto o = cs->poll_open_local_stream(StreamType::Bidirectional, t, cw.cx);
    ASSERT_TRUE(o.ready() && o.value());
    id = o.value().value();
    write(id, 1);
  }
  auto *ss = [&]() -> stream::StreamManager * {
    std::vector<uint64_t> accepted;
    p.run_until([&] {
      auto *m = p.server->streams();
      for (;;) {
        auto a = m->poll_accept(StreamType::Bidirectional, cw.cx);
        if (a.is_pending() || !a.value() || !a.value().value()) break;
        accepted.push_back(*a.value().value());
      }
      return accepted.size() == 2;
    });
    return accepted.size() == 2 ? p.server->streams() : nullptr;
  }();
  ASSERT_NE(ss, nullptr);
  stream::test::TestWaker readers[2];
  // Reads what there is; the reader's waker waits for more.
  auto drain = [&](int k) {
    for (;;) {
      std::vector<wuk::Bytes> out(8);
      stream::ops::Request r;
      r.receive(out);
      auto resp = ss->poll_request(ids[k], r, &readers[k].cx);
      ASSERT_TRUE(resp.is_ok()) << resp.error().display();
      if (resp.value().rx->consumed_chunks == 0) return;
    }
  };
  // Runs until the server has received n more STREAM frames.
  auto frames = [&](size_t n) {
    auto stream_frames = [&] {
      size_t k = 0;
      for (const auto &f : p.server_events.frames) k += (f.frame_type & ~uint64_t{7}) == 0x08;
      return k;
    };
    const size_t base = stream_frames();
    ASSERT_TRUE(p.run_until([&] { return stream_frames() >= base + n; }));
  };
  drain(0);
  drain(1);
  p.server->hold_wakes(true);
  write(ids[0], 3000);  // three datagrams
  frames(3);
  write(ids[1], 3000);
  frames(3);
  EXPECT_EQ(readers[0].count(), 0);
  EXPECT_EQ(readers[1].count(), 0);
  std::vector<wuk::rt::Waker> held;
  p.server->hold_wakes(false);
  p.server->take_held_wakes(held);
  for (auto &w : held) w.wake();
  EXPECT_GE(readers[0].count(), 1);
  EXPECT_GE(readers[1].count(), 1);
  drain(0);
  const int before = readers[0].count();
  write(ids[0], 100);
  frames(1);
  EXPECT_GT(readers[0].count(), before);
}

TEST(Connection, ClientInitialDatagramsArePaddedTo1200) {
  ConnectionPair p;
  p.keep_log = true;
  ASSERT_TRUE(p.handshake());
  ASSERT_FALSE(p.to_server_log.empty());
  size_t initials = 0;
  for (const auto &d : p.to_server_log) {
    if ((d[0] & 0xf0) == 0xc0) {  // long header, Initial
      ++initials;
      EXPECT_GE(d.size(), 1200u);
    }
  }
  EXPECT_GE(initials, 1u);
  // The server's first datagram carries its Initial (with the ServerHello):
  // ack-eliciting, so it is padded too.
  ASSERT_FALSE(p.to_client_log.empty());
  EXPECT_GE(p.to_client_log[0].size(), 1200u);
}

// A server ignores a client Initial that comes in a datagram under 1200
// bytes (RFC 9000 section 14.1): here every client datagram after the
// first has room for 1100 bytes only. The handshake still completes (the
// Handshake packets carry it); none of those Initials is taken.
TEST(Connection, ServerIgnoresInitialsInDatagramsUnder1200Bytes) {
  ConnectionPair p(24);
  bool shrunk = false;
  const bool done = p.run_until([&] {
    if (!shrunk && p.server) {
      p.datagram_room = 1100;
      shrunk = true;
    }
    return p.client->is_handshake_confirmed() && p.server && p.server->is_handshake_confirmed();
  });
  ASSERT_TRUE(shrunk);
  EXPECT_TRUE(done);
  const auto &d = p.server_events.dropped;
  EXPECT_NE(std::find(d.begin(), d.end(), "Initial in a datagram under 1200 bytes"), d.end());
  size_t initials = 0;
  for (const auto &r : p.server_events.received)
    if (r.packet_type == recovery::event::PacketType::Initial) ++initials;
  EXPECT_EQ(initials, 1u);  // the first, in its 1200-byte datagram
}

TEST(Connection, ServerSendsAtMostThreeTimesWhatItReceivedBeforeValidation) {
  // Drop everything the client sends after its first datagram: the server
  // must stop at three times the 1200 bytes it got, probes included.
  ConnectionPair p(3);
  p.keep_log = true;
  ASSERT_TRUE(p.run_until([&] { return p.server != nullptr; }));
  const size_t received = 1200;
  // From now on nothing reaches the server.
  for (int i = 0; i < 2000 && p.server->state() != State::Finished; ++i) {
    std::vector<uint8_t> buf(1500);
    size_t n;
    while ((n = p.server->poll_transmit(buf, p.now)) > 0) p.to_client_log.emplace_back(buf.begin(), buf.begin() + n);
    auto t = p.server->next_timeout();
    if (!t) break;
    p.now = *t;
    p.server->on_timeout(p.now);
  }
  size_t sent = 0;
  for (const auto &d : p.to_client_log) sent += d.size();
  EXPECT_LE(sent, 3 * received);
  EXPECT_GT(sent, 0u);
}

TEST(Connection, HandshakeWithRetry) {
  ConnectionPair p(5);
  p.send_retry = true;
  ASSERT_TRUE(p.handshake());
  EXPECT_TRUE(p.client->accepted_retry());
  // The Initial numbers went on after the Retry: the client's Initial
  // packets were numbered 0, then 1 (not 0 again).
  std::vector<uint64_t> initial_pns;
  for (const auto &s : p.client_events.sent)
    if (s.packet_type == recovery::event::PacketType::Initial) initial_pns.push_back(s.packet_number);
  ASSERT_GE(initial_pns.size(), 2u);
  EXPECT_EQ(initial_pns[0], 0u);
  EXPECT_EQ(initial_pns[1], 1u);
  ASSERT_TRUE(conn_transfer(p, 1, 100'000));
}

TEST(Connection, HandshakesWithAndWithoutRetryUnderLoss) {
  uint64_t seed = 300;
  for (double loss : {0.0, 0.01, 0.05, 0.20}) {
    for (bool retry : {false, true}) {
      SCOPED_TRACE("loss " + std::to_string(loss) + (retry ? " with Retry" : ""));
      PathConditions cond;
      cond.loss = loss;
      cond.duplicate = loss > 0 ? 0.05 : 0;
      if (loss > 0) cond.jitter = Duration::from_millis(5);
      ConnectionPair p(seed++, cond);
      p.send_retry = retry;
      ASSERT_TRUE(p.handshake());
      EXPECT_EQ(p.client->accepted_retry(), retry);
      ASSERT_TRUE(conn_transfer(p, 2, 50'000));
    }
  }
}

TEST(Connection, OneStreamAndTenStreamsAtLossWithReorderAndDuplicates) {
  struct Case {
    double loss;
    int streams;
    uint64_t bytes;
  };
  const uint64_t big = conn_env_bytes(4'000'000);
  const Case cases[] = {{0, 1, big}, {0.01, 1, big / 2}, {0.05, 10, big / 4}, {0.20, 1, 200'000}, {0.20, 10, 200'000}};
  uint64_t seed = 11;
  for (const Case &c : cases) {
    SCOPED_TRACE("loss " + std::to_string(c.loss) + " streams " + std::to_string(c.streams));
    PathConditions cond;
    cond.loss = c.loss;
    if (c.loss > 0) cond.jitter = Duration::from_millis(5);
    cond.duplicate = c.loss > 0 ? 0.02 : 0;
    ConnectionPair p(seed++, cond);
    ASSERT_TRUE(p.handshake());
    ASSERT_TRUE(conn_transfer(p, c.streams, c.bytes / c.streams));
  }
}

// The pacer spreads the window over the round trip: a departure time at
// least 1 ms ahead holds every datagram back (acknowledgements included)
// and is the connection's timeout; below a 2 ms round trip nothing is paced.
TEST(Connection, PacingHoldsDatagramsUntilTheDepartureTime) {
  struct Case {
    Duration delay;
    bool paced;
  };
  const Case cases[] = {{Duration::from_millis(10), true}, {Duration::from_micros(400), false}};
  for (const Case &c : cases) {
    SCOPED_TRACE("one-way delay " + c.delay.debug());
    PathConditions cond;
    cond.delay = c.delay;
    ConnectionPair p(5, cond);
    ASSERT_TRUE(p.handshake());
    uint64_t held = 0;
    std::vector<uint8_t> buf(1500);
    auto check = [&] {
      for (auto *conn : {p.client.get(), p.server.get()}) {
        const auto t = conn->pacing_timer();
        if (!t) continue;
        ++held;
        EXPECT_FALSE(t->has_elapsed(p.now));
        const auto i = conn->interests();
        EXPECT_FALSE(i.transmission);
        ASSERT_TRUE(i.timeout.has_value());
        EXPECT_LE(*i.timeout, *t);
        EXPECT_EQ(conn->poll_transmit(buf, p.now), 0u);
      }
    };
    ASSERT_TRUE(conn_transfer(p, 1, 400'000, check));
    if (c.paced) {
      EXPECT_GT(held, 0u);
    } else {
      EXPECT_EQ(held, 0u);
    }
  }
}

// The client's address changes mid-transfer (a NAT rebinding: same
// destination ID): the server follows it once the first packet with more
// than probing frames arrives there, validates the new address with a
// PATH_CHALLENGE, keeps the peer ID, and the bytes arrive exactly.
TEST(Connection, ServerFollowsANatRebindingMidTransfer) {
  PathConditions cond;
  ConnectionPair p(21, cond);
  ASSERT_TRUE(p.handshake());
  const SocketAddress moved = v4_addr(10, 0, 0, 1, 50001);
  const Bytes peer_before = p.server->path().peer_id.bytes();
  std::vector<uint8_t> peer_id(peer_before.begin(), peer_before.end());
  bool rebound = false;
  uint64_t steps = 0;
  ASSERT_TRUE(conn_transfer(p, 1, 300'000, [&] {
    if (!rebound && ++steps == 40) {
      p.client_address = moved;
      rebound = true;
    }
  }));
  ASSERT_TRUE(rebound);
  EXPECT_EQ(p.server->paths().size(), 2u);
  EXPECT_EQ(p.server->paths().active_path_id(), 1u);
  EXPECT_TRUE(p.server->path().handle.remote == moved);
  EXPECT_TRUE(ct_equal(p.server->path().peer_id.bytes(), Bytes(peer_id)));
  // The transfer may end before the challenge's answer is back.
  EXPECT_TRUE(p.run_until([&] { return p.server->path().challenge.is_validated(); }, 10'000));
  EXPECT_FALSE(p.server->path().amplification_limited);
  EXPECT_EQ(p.server->paths().last_known_validated_path(), std::optional<uint8_t>(1));
  EXPECT_FALSE(p.server->error().has_value());
  // Every datagram that carried the challenge or its response was padded
  // to 1200 bytes (the 1-RTT packet ends the datagram).
  for (auto [events, type] : {std::pair{&p.client_events, uint64_t{0x1a}}, std::pair{&p.server_events, uint64_t{0x1b}}}) {
    SCOPED_TRACE(type == 0x1a ? "PATH_CHALLENGE" : "PATH_RESPONSE");
    std::map<uint64_t, size_t> lengths;
    for (const auto &r : events->received)
      if (r.packet_type == recovery::event::PacketType::OneRtt) lengths[r.packet_number] = r.packet_len;
    int seen = 0;
    for (const auto &f : events->frames) {
      if (f.packet_type != recovery::event::PacketType::OneRtt || f.frame_type != type) continue;
      ++seen;
      ASSERT_TRUE(lengths.count(f.packet_number));
      EXPECT_GE(lengths[f.packet_number], 1200u) << "packet " << f.packet_number;
    }
    EXPECT_GT(seen, 0);
  }
}

// A migration whose challenge is never answered (nothing the server sends
// reaches the client's new address) is given up 3 PTO after the first
// PATH_CHALLENGE: the server goes back to the last validated path. Were
// the path's timers not run, it would stay on the unvalidated path,
// limited to three times what it receives, for good.
TEST(Connection, UnansweredMigrationFallsBackToTheValidatedPath) {
  Limits l;
  l.max_idle_timeout_ms = 60'000;
  ConnectionPair p(22, {}, l);
  ASSERT_TRUE(p.handshake());
  // The client moves and keeps talking (PINGs); nothing comes back.
  p.client_address = v4_addr(10, 0, 0, 1, 50001);
  p.server_to_client_cut = true;
  ASSERT_TRUE(p.client->keep_alive(true, p.now));
  ASSERT_TRUE(p.run_until([&] { return p.server->paths().active_path_id() == 1 || p.server->error().has_value(); },
                          100'000));
  ASSERT_FALSE(p.server->error().has_value());
  ASSERT_EQ(p.server->paths().size(), 2u);
  ASSERT_TRUE(p.server->path().amplification_limited);
  const Timestamp moved_at = p.now;
  ASSERT_TRUE(p.run_until([&] {
    return p.server->paths().active_path_id() == 0 || p.server->error().has_value() ||
           !(p.now < moved_at + Duration::from_secs(20));
  }, 200'000));
  EXPECT_EQ(p.server->paths().active_path_id(), 0u);
  EXPECT_TRUE(p.server->paths()[1].challenge.is_abandoned());
  EXPECT_FALSE(p.server->error().has_value());
}

// A packet coalesced behind one with another destination connection ID is
// ignored (RFC 9000 section 12.2): here the client's first Initial (the
// original destination ID) followed by a fresh 1-RTT packet (the server's
// ID), which the server would otherwise have processed.
TEST(Connection, CoalescedPacketWithAnotherDestinationIdIsIgnored) {
  ConnectionPair p(23);
  p.keep_log = true;
  ASSERT_TRUE(p.handshake());
  ASSERT_FALSE(p.to_server_log.empty());
  std::vector<uint8_t> datagram = p.to_server_log.front();  // the first Initial, one packet
  ASSERT_TRUE(p.client->request_ping());
  std::vector<uint8_t> out(1500);
  const size_t n = p.client->poll_transmit(out, p.now);
  ASSERT_GT(n, 0u);
  ASSERT_EQ(out[0] & 0x80, 0);  // a short header
  datagram.insert(datagram.end(), out.begin(), out.begin() + static_cast<long>(n));
  const size_t received_before = p.server_events.received.size();
  p.server_events.dropped.clear();
  p.server->on_datagram(datagram, path::Handle{p.client_address, p.server_address}, p.now,
                        ExplicitCongestionNotification::NotEct);
  EXPECT_EQ(p.server_events.received.size(), received_before);
  EXPECT_NE(std::find(p.server_events.dropped.begin(), p.server_events.dropped.end(),
                      "destination connection ID differs from the datagram's first packet"),
            p.server_events.dropped.end());
  // The same 1-RTT packet alone is taken.
  std::vector<uint8_t> alone(out.begin(), out.begin() + static_cast<long>(n));
  p.server->on_datagram(alone, path::Handle{p.client_address, p.server_address}, p.now,
                        ExplicitCongestionNotification::NotEct);
  EXPECT_EQ(p.server_events.received.size(), received_before + 1);
  EXPECT_FALSE(p.server->error().has_value());
}

// A datagram's first packet as the endpoint decoded it to route it: the
// connection starts from it only when it is a decode of these very bytes
// with our ID length, and decodes the datagram itself otherwise. Each case
// must deliver the PING to the server as a datagram given alone does, opened
// in the datagram's own bytes; the wrong lengths would read the short header's ID short or long,
// so the path lookup or the opening would fail.
TEST(Connection, FirstPacketFromTheCallerIsUsedOnlyWhenItFits) {
  struct Case {
    const char *name;
    int id_len_delta;  // the length the caller decoded with, against ours
    bool other_bytes;  // decoded from a copy of the datagram
    bool given;
  };
  const Case cases[] = {
      {"none given", 0, false, false},
      {"ours", 0, false, true},
      {"one byte shorter", -1, false, true},
      {"one byte longer", 1, false, true},
      {"from a copy", 0, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPair p(300);
    ASSERT_TRUE(p.handshake());
    std::vector<uint8_t> ping{0x01};
    ping.resize(40, 0x00);
    std::vector<uint8_t> out(1500);
    const size_t n = p.client->seal_payload(PacketNumberSpace::ApplicationData, Bytes(ping), out);
    ASSERT_GT(n, 0u);
    std::span<uint8_t> datagram(out.data(), n);
    std::vector<uint8_t> copy(datagram.begin(), datagram.end());
    const std::vector<uint8_t> sealed = copy;
    const size_t ours = p.server->local_id().size();
    const connection::id::Format validator(ours + c.id_len_delta);
    ConnectionInfo info{p.client_address, p.server_address};
    auto first = decode_packet(c.other_bytes ? std::span<uint8_t>(copy) : datagram, info, validator);
    ASSERT_TRUE(first.is_ok());
    const size_t frames_before = p.server_events.frames.size();
    const size_t dropped_before = p.server_events.dropped.size();
    p.server->on_datagram(datagram, path::Handle{p.client_address, p.server_address}, p.now,
                          ExplicitCongestionNotification::NotEct, c.given ? &first.value() : nullptr);
    EXPECT_EQ(p.server_events.dropped.size(), dropped_before);
    std::vector<uint64_t> types;
    for (size_t i = frames_before; i < p.server_events.frames.size(); ++i)
      if (p.server_events.frames[i].frame_type != 0x00) types.push_back(p.server_events.frames[i].frame_type);
    EXPECT_EQ(types, (std::vector<uint64_t>{0x01}));
    // Opened where it lies: the copy a decode came from is left alone.
    EXPECT_EQ(copy, sealed);
    EXPECT_NE(std::vector<uint8_t>(datagram.begin(), datagram.end()), sealed);
  }
}

// A client probes a new address (a padded PATH_CHALLENGE from it): the
// server answers on that path, not the active one, with PATH_RESPONSE and a
// challenge of its own in one datagram padded to 1200 bytes; the active
// path stays, and once both challenge transmissions went out the next
// datagram is the active path's again.
TEST(Connection, ServerAnswersAProbeOnThePathItCameFrom) {
  ConnectionPair p(260);
  ASSERT_TRUE(p.handshake());
  const SocketAddress probe_from = v4_addr(10, 0, 0, 1, 50002);
  std::vector<uint8_t> probe{0x1a, 1, 2, 3, 4, 5, 6, 7, 8};
  probe.resize(1150, 0x00);
  std::vector<uint8_t> out(1500);
  const size_t n = p.client->seal_payload(PacketNumberSpace::ApplicationData, Bytes(probe), out);
  ASSERT_GE(n, 1150u);
  p.server->on_datagram(std::span<uint8_t>(out.data(), n), path::Handle{probe_from, p.server_address}, p.now);
  ASSERT_EQ(p.server->paths().size(), 2u);
  EXPECT_EQ(p.server->paths().active_path_id(), 0u);
  EXPECT_TRUE(p.server->interests().transmission);
  path::Handle to = p.server->next_transmit_path();
  EXPECT_TRUE(to.remote == probe_from);
  // Asked for another path, nothing is written.
  EXPECT_EQ(p.server->poll_transmit(out, p.now, path::Handle{p.client_address, p.server_address}), 0u);
  const size_t events_before = p.client_events.frames.size();
  const size_t m = p.server->poll_transmit(out, p.now, to);
  EXPECT_GE(m, 1200u);
  p.client->on_datagram(std::span<uint8_t>(out.data(), m), p.now);
  std::vector<uint64_t> types;
  for (size_t i = events_before; i < p.client_events.frames.size(); ++i)
    if (p.client_events.frames[i].frame_type != 0x00) types.push_back(p.client_events.frames[i].frame_type);
  EXPECT_EQ(types, (std::vector<uint64_t>{0x1b, 0x1a}));
  // The second challenge transmission, then the active path again.
  to = p.server->next_transmit_path();
  EXPECT_TRUE(to.remote == probe_from);
  EXPECT_GT(p.server->poll_transmit(out, p.now, to), 0u);
  EXPECT_TRUE(p.server->next_transmit_path().remote == p.client_address);
  EXPECT_FALSE(p.server->error().has_value());
}

// Moves the server refuses: its datagrams are dropped with the reason and
// the connection stays on its path.
TEST(Connection, ServerRefusesMigrationsItMustNotFollow) {
  struct Case {
    SocketAddress to;
    const char *reason;
  };
  const Case cases[] = {{v4_addr(10, 0, 0, 1, 53), "RejectedMigration(BlockedPort)"},
                        {v4_addr(10, 0, 0, 1, 1000), "RejectedMigration(PortClassChanged)"},
                        {v4_addr(203, 0, 113, 5, 50000), "RejectedMigration(AddressScope)"},
                        {v4_addr(8, 8, 8, 8, 50000), "RejectedMigration(AddressScope)"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    ConnectionPair p(22);
    ASSERT_TRUE(p.handshake());
    p.client_address = c.to;
    const size_t before = p.server_events.dropped.size();
    ASSERT_TRUE(p.client->request_ping());
    ASSERT_TRUE(p.run_until([&] { return p.server_events.dropped.size() > before; }, 1000));
    EXPECT_EQ(p.server_events.dropped.back(), c.reason);
    EXPECT_EQ(p.server->paths().size(), 1u);
    EXPECT_TRUE(p.server->path().handle.remote == v4_addr(10, 0, 0, 1, 50000));
  }
}

// Before the handshake is confirmed every datagram belongs to the first
// path; a client takes nothing from an address it does not know.
TEST(Connection, ClientDropsDatagramsFromAnUnknownServerAddress) {
  ConnectionPair p(23);
  ASSERT_TRUE(p.handshake());
  p.server_address = v4_addr(10, 0, 0, 9, 443);
  ASSERT_TRUE(p.server->request_ping());
  ASSERT_TRUE(p.run_until(
      [&] {
        return !p.client_events.dropped.empty() && p.client_events.dropped.back() == "UnrecognizedServerAddress";
      },
      1000));
  EXPECT_EQ(p.client->paths().size(), 1u);
}

// A Version Negotiation packet (or a 0-RTT one) is seen and changes
// nothing: the handshake it lands in completes as if it had not come.
TEST(Connection, VersionNegotiationAndZeroRttNeverChangeTheClient) {
  ConnectionPair p(24);
  ASSERT_TRUE(p.run_until([&] { return p.server != nullptr; }, 100));
  const Bytes lid = p.client->local_id();
  const Bytes odcid = p.client->original_destination_id();
  auto long_header = [&](uint8_t first, uint32_t version) {
    std::vector<uint8_t> d{first};
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(version >> s));
    d.push_back(static_cast<uint8_t>(lid.size()));
    d.insert(d.end(), lid.begin(), lid.end());
    d.push_back(static_cast<uint8_t>(odcid.size()));
    d.insert(d.end(), odcid.begin(), odcid.end());
    return d;
  };
  std::vector<uint8_t> vn = long_header(0x80, 0);
  for (uint8_t b : {0x00, 0x00, 0x00, 0x01, 0x1a, 0x2a, 0x3a, 0x4a}) vn.push_back(b);
  std::vector<uint8_t> zero_rtt = long_header(0xd0, 1);
  zero_rtt.push_back(20);  // length
  zero_rtt.resize(zero_rtt.size() + 20, 0x55);
  const State before = p.client->state();
  for (auto *d : {&vn, &zero_rtt}) p.client->on_datagram(*d, path::Handle{p.server_address, p.client_address}, p.now);
  EXPECT_EQ(p.client->state(), before);
  EXPECT_FALSE(p.client->error().has_value());
  std::vector<recovery::event::PacketType> seen;
  for (const auto &r : p.client_events.received)
    if (r.packet_type == recovery::event::PacketType::VersionNegotiation ||
        r.packet_type == recovery::event::PacketType::ZeroRtt)
      seen.push_back(r.packet_type);
  EXPECT_EQ(seen, (std::vector<recovery::event::PacketType>{recovery::event::PacketType::VersionNegotiation,
                                                           recovery::event::PacketType::ZeroRtt}));
  const event::PacketReceived vn_event{recovery::event::PacketType::VersionNegotiation, 0};
  EXPECT_EQ(vn_event.debug(),
            "PacketReceived { packet_header: VersionNegotiation { number: 0 } }");
  ASSERT_TRUE(p.handshake());
}

TEST(Connection, DatagramsAreDeliveredOnceOrCountedLost) {
  PathConditions cond;
  cond.loss = 0.10;
  cond.duplicate = 0.05;
  cond.jitter = Duration::from_millis(5);
  ConnectionPair p(21, cond, Limits{}, true);
  ASSERT_TRUE(p.handshake());
  const int n = 200;
  for (int i = 0; i < n; ++i) {
    std::string s = "datagram " + std::to_string(i) + " ";
    s.resize(500, '.');
    ASSERT_TRUE(p.client_datagrams.send(wuk::Bytes::copy_from(s)));
  }
  std::set<std::string> got;
  int duplicates = 0;
  auto drain = [&] {
    while (auto d = p.server_datagrams.receive())
      if (!got.insert(std::string(d->span().begin(), d->span().end())).second) ++duplicates;
  };
  // A stream keeps acknowledgements flowing after the datagrams, so that
  // every packet that carried them is acknowledged or declared lost.
  ASSERT_TRUE(conn_transfer(p, 1, 200'000));
  drain();
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(p.client_datagrams.pending_send(), 0u);
  EXPECT_EQ(p.client_datagrams.dropped_sends(), 0u);
  EXPECT_LE(got.size(), static_cast<size_t>(n));
  EXPECT_GT(p.client_datagrams.lost(), 0u);
  // Delivered once, or sent in a packet declared lost; a packet declared
  // lost may still have arrived late, so the sum may exceed n.
  EXPECT_GE(got.size() + p.client_datagrams.lost(), static_cast<size_t>(n));
}

TEST(Connection, KeyUpdatesBothWays) {
  ConnectionPair p(31);
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(conn_transfer(p, 1, 50'000));
  ASSERT_TRUE(p.run_until([&] { return p.client->initiate_key_update(); }));
  ASSERT_TRUE(conn_transfer(p, 1, 50'000));
  ASSERT_TRUE(p.run_until([&] { return p.client->key_generation() == 1; }));
  EXPECT_EQ(p.server->key_generation(), 1u);
  ASSERT_TRUE(p.run_until([&] { return p.server->initiate_key_update(); }));
  ASSERT_TRUE(conn_transfer(p, 1, 50'000));
  // The server's packets of the new phase reach the client after the data.
  ASSERT_TRUE(p.run_until([&] { return p.client->key_generation() == 2; }));
  // And the server counts its own update once the client writes in it.
  ASSERT_TRUE(conn_transfer(p, 1, 50'000));
  EXPECT_EQ(p.server->key_generation(), 2u);
}

TEST(Connection, ApplicationCloseDrainsThePeerAndFinishes) {
  ConnectionPair p(41);
  ASSERT_TRUE(p.handshake());
  p.client->close(application::Error{VarInt::unchecked(7)}, p.now);
  EXPECT_EQ(p.client->state(), State::Closing);
  ASSERT_TRUE(p.run_until([&] { return p.server->state() == State::Draining; }));
  ASSERT_TRUE(p.server->error().has_value());
  EXPECT_EQ(p.server->error()->kind, connection::Error::Kind::Application);
  EXPECT_EQ(p.server->error()->initiator, endpoint::Location::Remote);
  EXPECT_EQ(p.server->error()->app_error.code.value(), 7u);
  ASSERT_TRUE(
      p.run_until([&] { return p.client->state() == State::Finished && p.server->state() == State::Finished; }));
  // Draining never answers.
  const std::vector<State> server_states{State::Active, State::Draining, State::Finished};
  EXPECT_EQ(p.server_events.states, server_states);
  const std::vector<State> client_states{State::Active, State::Closing, State::Finished};
  EXPECT_EQ(p.client_events.states, client_states);
}

TEST(Connection, TransportCloseIsSentSanitised) {
  ConnectionPair p(43);
  ASSERT_TRUE(p.handshake());
  // Every TLS alert (here no_application_protocol, 0x178) goes out as
  // handshake_failure (0x128), and the reason text is never disclosed.
  p.server->close_with(
      connection::Error::transport(VarInt::unchecked(0x178), VarInt{}, "internal detail", endpoint::Location::Local),
      p.now);
  ASSERT_TRUE(p.run_until([&] { return p.client->state() == State::Draining; }));
  ASSERT_TRUE(p.client->error().has_value());
  EXPECT_EQ(p.client->error()->kind, connection::Error::Kind::Transport);
  EXPECT_EQ(p.client->error()->code.value(), 0x128u);
  EXPECT_STREQ(p.client->error()->reason, "");
}

TEST(Connection, CloseBeforeTheHandshakeIsConfirmed) {
  ConnectionPair p(45);
  ASSERT_TRUE(p.run_until([&] { return p.server != nullptr && p.client->is_handshake_complete(); }));
  ASSERT_FALSE(p.client->is_handshake_confirmed());
  p.client->close(application::Error{VarInt::unchecked(9)}, p.now);
  ASSERT_TRUE(
      p.run_until([&] { return p.server->state() == State::Draining || p.server->state() == State::Finished; }));
  ASSERT_TRUE(p.server->error().has_value());
}

TEST(Connection, IdleTimeoutFinishesSilently) {
  Limits l;
  l.max_idle_timeout_ms = 2000;
  ConnectionPair p(51, {}, l);
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.run_until([&] { return p.client->state() == State::Finished; }));
  EXPECT_EQ(p.client->error()->kind, connection::Error::Kind::IdleTimerExpired);
  EXPECT_EQ(p.client->close_packets_sent(), 0u);
}

// When three probe timeouts outlast the idle timeout they are the floor,
// counted in whole milliseconds: a packet arriving on a quiet connection
// arms the idle timer a whole number of milliseconds ahead.
TEST(Connection, IdleFloorOfThreeProbeTimeoutsIsWholeMilliseconds) {
  Limits l;
  l.max_idle_timeout_ms = 1;
  PathConditions cond;
  cond.delay = Duration::from_micros(10'333);
  ConnectionPair p(52, cond, l);
  ASSERT_TRUE(p.handshake());
  // One packet of padding arrives; then the client's timers run with
  // nothing sent, so the idle timer armed at that arrival ends it.
  std::vector<uint8_t> out(1500);
  const std::vector<uint8_t> padding{0x00};
  const size_t n = p.server->seal_payload(PacketNumberSpace::ApplicationData, Bytes(padding), out);
  ASSERT_GT(n, 0u);
  const Timestamp arrival = p.now;
  p.client->on_datagram(std::span<uint8_t>(out.data(), n), arrival);
  Timestamp at = arrival;
  for (int i = 0; i < 100 && p.client->state() == State::Active; ++i) {
    const auto t = p.client->next_timeout();
    ASSERT_TRUE(t.has_value());
    at = *t;
    p.client->on_timeout(at);
  }
  ASSERT_EQ(p.client->error()->kind, connection::Error::Kind::IdleTimerExpired);
  const uint64_t ahead = at.as_micros() - arrival.as_micros();
  EXPECT_GT(ahead, 3 * 10'333u);
  EXPECT_EQ(ahead % 1000, 0u) << ahead;
}

// A handshake that outlived both its limit and the idle timeout is closed
// for its limit: the limit is looked at before the idle timer.
TEST(Connection, HandshakeLimitBeforeTheIdleTimer) {
  Limits l;
  l.max_idle_timeout_ms = 5'000;
  l.max_handshake_duration = Duration::from_secs(5);
  ConnectionPair p(52, {}, l);
  ASSERT_TRUE(p.step());  // the client's first Initial goes out and arms the idle timer
  ASSERT_TRUE(p.client->next_timeout().has_value());
  p.client->on_timeout(p.now + Duration::from_secs(60));
  ASSERT_TRUE(p.client->error().has_value());
  EXPECT_EQ(p.client->error()->kind, connection::Error::Kind::MaxHandshakeDurationExceeded);
}

TEST(Connection, IdleTimeoutsThatSaturate) {
  // Ours at 0 and the peer's at 2^62 - 1 ms: the deadline saturates rather
  // than overflowing, and the connection keeps running.
  Limits ours;
  ours.max_idle_timeout_ms = 0;
  ConnectionPair p(53, {}, ours);
  Limits theirs;
  theirs.max_idle_timeout_ms = (uint64_t{1} << 62) - 1;
  p.set_server_limits(theirs);
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(conn_transfer(p, 1, 10'000));
  EXPECT_EQ(p.client->state(), State::Active);
  ASSERT_EQ(p.client->peer_parameters()->max_idle_timeout, (uint64_t{1} << 62) - 1);
  // A day later nothing has timed out.
  const Timestamp later = p.now + Duration::from_secs(86'400);
  p.client->on_timeout(later);
  p.server->on_timeout(later);
  EXPECT_EQ(p.client->state(), State::Active);
  EXPECT_EQ(p.server->state(), State::Active);
}

// Copies after the 1st, 3rd, 7th ... 255th datagram, then every 255th,
// each one latest RTT after the datagram that scheduled it; datagrams that
// arrive while a copy is scheduled are not counted.
TEST(Connection, CloseRepetitionSchedule) {
  connection::CloseRepeats r;
  r.start();
  const Duration rtt = Duration::from_millis(10);
  Timestamp now = Timestamp::from_micros(1'000'000);
  std::vector<uint64_t> scheduled;
  for (uint64_t n = 1; n <= 1100; ++n) {
    r.on_datagram(now, rtt);
    if (!r.timer()) continue;
    scheduled.push_back(n);
    EXPECT_EQ(*r.timer(), now + rtt);
    // Not due before the RTT has passed; datagrams meanwhile change nothing.
    EXPECT_FALSE(r.on_timeout(now + Duration::from_millis(5)));
    r.on_datagram(now + Duration::from_millis(5), rtt);
    EXPECT_EQ(*r.timer(), now + rtt);
    now = now + rtt;
    EXPECT_TRUE(r.on_timeout(now));
    EXPECT_FALSE(r.timer());
  }
  const std::vector<uint64_t> want{1, 3, 7, 15, 31, 63, 127, 255, 510, 765, 1020};
  EXPECT_EQ(scheduled, want);
  EXPECT_EQ(r.limit(), 255);
  // A new close starts the schedule over.
  r.start();
  r.on_datagram(now, rtt);
  EXPECT_TRUE(r.timer());
}

TEST(Connection, ClosingAnswersDatagramsOnTheSchedule) {
  ConnectionPair p(61);
  ASSERT_TRUE(p.handshake());
  p.server->close(application::Error{VarInt::unchecked(1)}, p.now);
  std::vector<uint8_t> buf(1500);
  EXPECT_GT(p.server->poll_transmit(buf, p.now), 0u);
  EXPECT_EQ(p.server->poll_transmit(buf, p.now), 0u);
  std::vector<uint8_t> junk(100, 0x40);
  std::vector<int> answered;
  for (int i = 1; i <= 20; ++i) {
    std::vector<uint8_t> d = junk;
    const auto before = p.server->next_timeout();
    p.server->on_datagram(d, p.now);
    // Never at once: a copy waits one RTT after the datagram that asked.
    EXPECT_EQ(p.server->poll_transmit(buf, p.now), 0u) << i;
    const auto after = p.server->next_timeout();
    ASSERT_TRUE(after);
    if (before && *after >= *before) continue;  // only the closing period's end
    p.server->on_timeout(*after);
    ASSERT_EQ(p.server->state(), State::Closing);
    if (p.server->poll_transmit(buf, *after) > 0) answered.push_back(i);
    p.now = *after;
  }
  EXPECT_EQ(answered, (std::vector<int>{1, 3, 7, 15}));
}

TEST(Connection, ServerBidirectionalReply) {
  ConnectionPair p(71);
  ASSERT_TRUE(p.handshake());
  stream::test::TestWaker w;
  stream::OpenToken t;
  auto o = p.client->streams()->poll_open_local_stream(StreamType::Bidirectional, t, w.cx);
  ASSERT_TRUE(o.ready());
  const uint64_t id = o.value().value();
  std::vector<wuk::Bytes> v{wuk::Bytes::copy_from(std::string_view("ping"))};
  stream::ops::Request r;
  r.send(v).finish();
  ASSERT_TRUE(p.client->streams()->poll_request(id, r, &w.cx));
  std::string reply;
  bool replied = false;
  ASSERT_TRUE(p.run_until([&] {
    auto *ss = p.server->streams();
    if (!replied) {
      std::vector<wuk::Bytes> in(4);
      stream::ops::Request rr;
      rr.receive(in);
      auto resp = ss->poll_request(id, rr, &w.cx);
      if (resp && resp.value().rx->status == stream::ops::Status::Finished) {
        std::vector<wuk::Bytes> out{wuk::Bytes::copy_from(std::string_view("pong"))};
        stream::ops::Request wr;
        wr.send(out).finish();
        replied = ss->poll_request(id, wr, &w.cx).is_ok();
      }
      return false;
    }
    std::vector<wuk::Bytes> in(4);
    stream::ops::Request rr;
    rr.receive(in);
    auto resp = p.client->streams()->poll_request(id, rr, &w.cx);
    if (!resp) return false;
    for (size_t i = 0; i < resp.value().rx->consumed_chunks; ++i)
      reply.append(in[i].span().begin(), in[i].span().end());
    return resp.value().rx->status == stream::ops::Status::Finished;
  }));
  EXPECT_EQ(reply, "pong");
}

// Frames a peer may not send where it sent them: the receiver closes with
// the code, frame type and reason of the table.
TEST(Connection, FramesRefusedBySpaceAndRole) {
  struct Case {
    const char *name;
    int stage;  // 0: the server exists, 2: confirmed
    bool to_client;
    PacketNumberSpace space;
    std::vector<uint8_t> payload;
    uint64_t code, frame_type;
    const char *reason;
  };
  using PNS = PacketNumberSpace;
  const uint64_t PV = transport::error::PROTOCOL_VIOLATION;
  const Case cases[] = {
      {"STREAM in Initial",
       0,
       false,
       PNS::Initial,
       {0x0d, 0x00, 0x01, 0x01, 'a'},
       PV,
       0x0d,
       "invalid frame in initial space"},
      {"NEW_TOKEN in Initial", 0, false, PNS::Initial, {0x07, 0x01, 'a'}, PV, 0x07, "invalid frame in initial space"},
      {"application close in Initial",
       0,
       true,
       PNS::Initial,
       {0x1d, 0x05, 0x00},
       PV,
       0x1d,
       "invalid frame in initial space"},
      {"NEW_CONNECTION_ID in Handshake", 2, false, PNS::Handshake, {}, 0, 0, ""},
      {"HANDSHAKE_DONE from a client",
       2,
       false,
       PNS::ApplicationData,
       {0x1e},
       PV,
       0x1e,
       "Clients MUST NOT send HANDSHAKE_DONE frames"},
      {"NEW_TOKEN to a server",
       2,
       false,
       PNS::ApplicationData,
       {0x07, 0x01, 'a'},
       PV,
       0x07,
       "invalid frame in application space"},
      {"empty NEW_TOKEN to a client",
       2,
       true,
       PNS::ApplicationData,
       {0x07, 0x00},
       transport::error::FRAME_ENCODING_ERROR,
       0x07,
       "empty Token field"},
      {"DATAGRAM we did not announce",
       2,
       false,
       PNS::ApplicationData,
       {0x31, 0x02, 'h', 'i'},
       PV,
       0x31,
       "DATAGRAM frame larger than announced"},
      {"DC_STATELESS_RESET_TOKENS from a peer that shares no secret",
       2,
       true,
       PNS::ApplicationData,
       {0x80, 0xdc, 0x00, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       PV,
       0xdc0000,
       "Invalid frame"},
      {"ACK of a packet never sent",
       2,
       false,
       PNS::ApplicationData,
       {0x02, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00},
       PV,
       0x02,
       "received an ACK for a packet that was not sent"},
      {"a frame of no known type", 2, true, PNS::ApplicationData, {0x1f}, PV, 0, "invalid frame"},
      {"a frame of no known type in Initial", 0, false, PNS::Initial, {0x1f}, PV, 0, "invalid frame"},
      {"NEW_CONNECTION_ID retiring past its own number",
       2,
       true,
       PNS::ApplicationData,
       {0x18, 0x01, 0x02, 0x04, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       PV,
       0,
       "invalid retire prior to value"},
      {"STREAM frame longer than its packet",
       2,
       true,
       PNS::ApplicationData,
       {0x0a, 0x01, 0x3f, 'a'},
       PV,
       0,
       "malformed packet"},
  };
  uint64_t seed = 100;
  for (const Case &c : cases) {
    if (c.code == 0) continue;  // the Handshake space is gone once confirmed; see below
    SCOPED_TRACE(c.name);
    ConnectionPair p(seed++);
    if (c.stage == 0)
      ASSERT_TRUE(p.run_until([&] { return p.server != nullptr; }));
    else
      ASSERT_TRUE(p.handshake());
    auto &from = c.to_client ? *p.server : *p.client;
    auto &to = c.to_client ? *p.client : *p.server;
    std::vector<uint8_t> out(1500);
    const size_t n = from.seal_payload(c.space, Bytes(c.payload), out);
    ASSERT_GT(n, 0u);
    to.on_datagram(std::span<uint8_t>(out.data(), n), p.now);
    EXPECT_EQ(to.state(), State::Closing);
    ASSERT_TRUE(to.error().has_value());
    EXPECT_EQ(to.error()->kind, connection::Error::Kind::Transport);
    EXPECT_EQ(to.error()->code.value(), c.code);
    EXPECT_EQ(to.error()->frame_type.value(), c.frame_type);
    EXPECT_STREQ(to.error()->reason, c.reason);
    EXPECT_EQ(to.error()->initiator, endpoint::Location::Local);
  }
}

// Once the handshake spaces are gone each side asks for IDs up to the
// peer's active_connection_id_limit, sends them in NEW_CONNECTION_ID frames
// and the peer's registry holds them; a RETIRE_CONNECTION_ID retires one
// (it routes for three round trips) and a replacement with the next
// sequence number follows.
TEST(Connection, IssuesConnectionIdsAndHonoursRetirement) {
  using S = connection::id::LocalIdRegistry::Status;
  ConnectionPair p(230);
  p.issue_ids = false;
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.run_until([&] { return p.client->interests().new_connection_id; }, 10'000));
  p.issue_ids = true;
  auto settled = [&](connection::Connection &c) {
    const auto &reg = c.local_ids();
    if (reg.unretired_count() != reg.active_id_limit()) return false;
    for (const auto &e : reg.entries())
      if (e.status != S::Active) return false;
    return true;
  };
  ASSERT_TRUE(p.run_until([&] { return settled(*p.client) && settled(*p.server); }, 100'000));
  EXPECT_EQ(p.client->local_ids().active_id_limit(), 2);  // the peer's default limit
  // The server's registry of the client's IDs holds each of them.
  const auto &issued = p.client->local_ids().entries();
  const auto &held = p.server->paths().peer_id_registry().entries();
  ASSERT_EQ(issued.size(), 2u);
  ASSERT_EQ(held.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(held[i].sequence, issued[i].sequence);
    EXPECT_TRUE(ct_equal(held[i].id.bytes(), issued[i].id.bytes()));
  }
  EXPECT_TRUE(held[1].token.has_value());
  // The server retires the client's sequence 1 (it sends to sequence 0).
  std::vector<uint8_t> out(1500);
  const std::vector<uint8_t> retire{0x19, 0x01};
  size_t n = p.server->seal_payload(PacketNumberSpace::ApplicationData, Bytes(retire), out);
  ASSERT_GT(n, 0u);
  p.client->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
  EXPECT_EQ(p.client->state(), State::Active);
  EXPECT_EQ(p.client->local_ids().entries()[1].status, S::RetiredByPeer);
  // A repeat changes nothing.
  n = p.server->seal_payload(PacketNumberSpace::ApplicationData, Bytes(retire), out);
  p.client->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
  EXPECT_EQ(p.client->state(), State::Active);
  ASSERT_TRUE(p.run_until(
      [&] {
        const auto &e = p.client->local_ids().entries();
        return e.size() == 2 && e[1].sequence == 2 && settled(*p.client);
      },
      100'000));
  EXPECT_FALSE(p.client->error().has_value());
}

// Path MTU discovery: once the handshake is confirmed each side probes its
// path with a PING padded to the probe size, in a datagram of its own,
// and takes the size when the probe is acknowledged. A path that carries
// only 1400-byte payloads loses the larger probes (three per size, no
// congestion response) and the search settles below 1400; a probe that
// does not fit the room a datagram may have ends the search at once.
TEST(Connection, MtuSearch) {
  using St = mtu::Controller::State;
  using Cause = recovery::event::MtuUpdatedCause;
  struct Case {
    const char *name;
    size_t room, path_mtu;
    uint16_t settled;
  } cases[] = {{"a path carrying 1500-byte packets", 1500, SIZE_MAX, 1472},
               {"a path carrying 1400-byte payloads", 1500, 1400, 1370},
               {"datagrams of at most 1228 bytes", 1228, SIZE_MAX, 1200}};
  uint64_t seed = 260;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPair p(seed++);
    p.keep_log = true;
    p.datagram_room = c.room;
    p.path_mtu = c.path_mtu;
    ASSERT_TRUE(p.handshake());
    auto settled = [&](const connection::Connection &x) { return x.path().mtu.state() == St::SearchComplete; };
    ASSERT_TRUE(p.run_until([&] { return settled(*p.client) && settled(*p.server); }, 200'000));
    EXPECT_EQ(p.client->path().max_datagram_size(), c.settled);
    EXPECT_EQ(p.server->path().max_datagram_size(), c.settled);
    EXPECT_EQ(p.client->path().cc.max_datagram_size(), c.settled);
    for (const auto *log : {&p.to_server_log, &p.to_client_log}) {
      size_t largest = 0;
      bool probe_seen = false;
      for (const auto &d : *log) {
        largest = std::max(largest, d.size());
        probe_seen = probe_seen || d.size() == c.settled;
      }
      EXPECT_LE(largest, c.room);
      if (c.settled > 1200) { EXPECT_TRUE(probe_seen); }
    }
    const auto &mtus = p.client_events.mtus;
    ASSERT_FALSE(mtus.empty());
    EXPECT_EQ(mtus.front().cause, Cause::NewPath);
    if (c.settled > 1200) {
      EXPECT_EQ(mtus.back().mtu, c.settled);
      EXPECT_TRUE(mtus.back().search_complete);
    }
    // The sizes the acknowledged probes gave: 1472 at once, or, with 1472
    // and then 1404 lost three times each, 1336 and then 1370.
    std::vector<uint16_t> acked;
    for (const auto &m : mtus)
      if (m.cause == Cause::ProbeAcknowledged) acked.push_back(m.mtu);
    if (c.settled == 1472) { EXPECT_EQ(acked, (std::vector<uint16_t>{1472})); }
    if (c.settled == 1370) { EXPECT_EQ(acked, (std::vector<uint16_t>{1336, 1370})); }
    if (c.settled == 1200) { EXPECT_TRUE(acked.empty()); }
    // Nothing closes either side (the step that ends the search may run
    // the idle timer of a connection with nothing else to do).
    for (const auto *x : {p.client.get(), p.server.get()})
      if (x->error()) { EXPECT_EQ(x->error()->kind, connection::Error::Kind::IdleTimerExpired) << x->error()->display(); }
  }
}

// A path whose MTU falls from 1500 to 1400 bytes in the middle of a bulk
// transfer (10 ms each way): from then on every full-size packet is lost,
// the data and the loss-recovery probes alike unless the probes are
// smaller. The probes go at the base size, get through, and their
// acknowledgements declare the full-size packets lost: the black hole is
// found within a few probe timeouts (0.29 s here), the path goes back to
// 1200 bytes and searches again (1336, 1404 lost, 1370). With full-size
// probes nothing got through any more and the connection ended on its
// idle timer.
TEST(Connection, PathMtuFallsDuringATransfer) {
  using St = mtu::Controller::State;
  using Cause = recovery::event::MtuUpdatedCause;
  ConnectionPair p(265);
  ASSERT_TRUE(p.handshake());
  auto settled = [](const connection::Connection &x) { return x.path().mtu.state() == St::SearchComplete; };
  ASSERT_TRUE(p.run_until([&] { return settled(*p.client) && settled(*p.server); }, 200'000));
  ASSERT_EQ(p.client->path().max_datagram_size(), 1472);
  const Timestamp start = p.now;
  std::optional<Timestamp> fell, found;
  ASSERT_TRUE(conn_transfer(p, 1, 16'000'000, [&] {
    if (!fell && !(p.now < start + Duration::from_millis(60))) {
      p.path_mtu = 1400;
      fell = p.now;
    }
    if (fell && !found && p.client->path().max_datagram_size() <= 1400) found = p.now;
  }));
  ASSERT_TRUE(fell.has_value());
  ASSERT_TRUE(found.has_value());
  const Duration finding = *found - *fell;
  EXPECT_LT(finding, Duration::from_millis(500)) << static_cast<uint64_t>(finding.as_micros()) << " us to find it, "
      << static_cast<uint64_t>((p.now - *fell).as_micros()) << " us to the end";
  const auto &mtus = p.client_events.mtus;
  EXPECT_TRUE(std::any_of(mtus.begin(), mtus.end(), [&](const auto &m) { return m.cause == Cause::Blackhole; }));
  ASSERT_TRUE(p.run_until([&] { return settled(*p.client); }, 200'000));
  EXPECT_EQ(p.client->path().max_datagram_size(), 1370);
  EXPECT_FALSE(p.client->error().has_value());
}

// The path's own timers run with the connection's: a search that settled
// below the largest size tries again 600 s after its last probe (RFC 8899),
// so a path that carries larger datagrams later is found. Without them the
// path kept its first result for good.
TEST(Connection, PathMtuSearchRunsAgainAfterTheRaisePeriod) {
  using St = mtu::Controller::State;
  Limits l;
  l.max_idle_timeout_ms = 30'000;
  ConnectionPair p(266, {}, l);
  p.path_mtu = 1400;
  ASSERT_TRUE(p.handshake());
  auto settled = [](const connection::Connection &x) { return x.path().mtu.state() == St::SearchComplete; };
  ASSERT_TRUE(p.run_until([&] { return settled(*p.client) && settled(*p.server); }, 200'000));
  ASSERT_EQ(p.client->path().max_datagram_size(), 1370);
  ASSERT_TRUE(p.client->path().mtu.next_expiration().has_value());
  ASSERT_TRUE(p.client->keep_alive(true, p.now));
  p.path_mtu = SIZE_MAX;
  const Timestamp settled_at = p.now;
  std::optional<Timestamp> raised;
  ASSERT_TRUE(p.run_until([&] {
    if (!raised && p.client->path().max_datagram_size() > 1370) raised = p.now;
    return (raised && settled(*p.client)) || !(p.now < settled_at + Duration::from_secs(700)) ||
           p.client->state() != State::Active;
  }, 2'000'000));
  EXPECT_EQ(p.client->state(), State::Active);
  ASSERT_TRUE(raised.has_value());
  // Upwards from 1370 towards the largest size: 1421, then 1446 (the next
  // step, 1459, is below the search's smallest step).
  EXPECT_EQ(p.client->path().max_datagram_size(), 1446);
  EXPECT_LT(*raised, settled_at + Duration::from_secs(620));
  EXPECT_FALSE(*raised < settled_at + Duration::from_secs(590));
}

// ECN: each side marks its first ten datagrams ECT(0) and validates the
// peer's ACK_ECN counts. A path that keeps the marks makes both sides
// capable (they go on marking); one that clears them makes ACK frames
// without counts acknowledge marked packets, which fails validation, and
// marking stops; CE marks on a capable path are congestion signals.
TEST(Connection, EcnMarkingAndValidation) {
  using St = ecn::Controller::State;
  using E = ExplicitCongestionNotification;
  using Src = recovery::event::CongestionSource;
  struct Case {
    const char *name;
    bool carry;
    double ce;
    St state;
  } cases[] = {{"a path that keeps the marks", true, 0, St::Capable},
               {"a path that clears them", false, 0, St::Failed},
               {"a path that marks 5 % CE", true, 0.05, St::Capable}};
  uint64_t seed = 280;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PathConditions cond;
    cond.ce_mark = c.ce;
    ConnectionPair p(seed++, cond);
    p.carry_ecn = c.carry;
    ASSERT_TRUE(p.handshake());
    ASSERT_TRUE(conn_transfer(p, 1, 300'000));
    for (const auto *x : {p.client.get(), p.server.get()}) {
      EXPECT_EQ(x->path().ecn.state(), c.state) << ecn::state_name(x->path().ecn.state());
      const E next = x->transmit_ecn(x->path().handle, p.now);
      if (c.state == St::Capable) EXPECT_NE(next, E::NotEct);
      else EXPECT_EQ(next, E::NotEct);
    }
    // The receiver of the stream data counts what arrived marked.
    const auto ecn_sources = [](const RecordingSubscriber &r) {
      return std::count(r.congestion.begin(), r.congestion.end(), Src::Ecn);
    };
    if (c.ce > 0)
      EXPECT_GT(ecn_sources(p.client_events) + ecn_sources(p.server_events), 0);
    else
      EXPECT_EQ(ecn_sources(p.client_events) + ecn_sources(p.server_events), 0);
  }
}

// A path whose ECN validation failed tries again 60 s later: it marks its
// next datagrams ECT(0) once more (the path's timers run with the
// connection's; without them the path never marked again).
TEST(Connection, EcnIsTestedAgainAMinuteAfterItFailed) {
  using St = ecn::Controller::State;
  using E = ExplicitCongestionNotification;
  Limits l;
  l.max_idle_timeout_ms = 30'000;
  ConnectionPair p(283, {}, l);
  p.carry_ecn = false;
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(conn_transfer(p, 1, 300'000));
  ASSERT_EQ(p.client->path().ecn.state(), St::Failed);
  const std::optional<Timestamp> retest = p.client->path().ecn.retest_time();
  ASSERT_TRUE(retest.has_value());
  ASSERT_TRUE(p.client->keep_alive(true, p.now));
  p.carry_ecn = true;
  ASSERT_TRUE(p.run_until([&] {
    return p.client->path().ecn.state() != St::Failed || !(p.now < *retest + Duration::from_secs(30)) ||
           p.client->state() != State::Active;
  }));
  EXPECT_EQ(p.client->state(), State::Active);
  EXPECT_NE(p.client->path().ecn.state(), St::Failed) << ecn::state_name(p.client->path().ecn.state());
  EXPECT_FALSE(p.now < *retest);
  if (p.client->path().ecn.state() == St::Testing) {
    EXPECT_EQ(p.client->transmit_ecn(p.client->path().handle, p.now), E::Ect0);
  }
}

// RETIRE_CONNECTION_ID frames the client must refuse.
TEST(Connection, RetireConnectionIdRefusals) {
  struct Case {
    const char *name;
    std::vector<uint8_t> frame;
  } cases[] = {{"the ID the packet was sent to", {0x19, 0x00}},
               {"a sequence number not issued", {0x19, 0x09}},
               {"a sequence number of 2^32", {0x19, 0xc0, 0, 0, 0x01, 0, 0, 0, 0}}};
  uint64_t seed = 240;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPair p(seed++);
    ASSERT_TRUE(p.handshake());
    std::vector<uint8_t> out(1500);
    const size_t n = p.server->seal_payload(PacketNumberSpace::ApplicationData, Bytes(c.frame), out);
    ASSERT_GT(n, 0u);
    p.client->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
    ASSERT_TRUE(p.client->error().has_value());
    EXPECT_EQ(p.client->error()->code.value(), 0x0au);
    EXPECT_EQ(p.client->error()->frame_type.value(), 0x19u);
    EXPECT_STREQ(p.client->error()->reason, "Invalid sequence number");
  }
}

// The server's reset tokens end the client's connection while their IDs
// are in use, and only then: the token of an ID issued in a
// NEW_CONNECTION_ID frame once the client moves to that ID, the token of
// the transport parameters until the client retires the ID it belongs to.
TEST(Connection, StatelessResetTokensCountWhileTheirIdsAreInUse) {
  ConnectionPair p(250);
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.run_until([&] { return p.client->paths().peer_id_registry().entries().size() == 2; }, 100'000));
  const auto next = p.client->paths().peer_id_registry().entries()[1];
  ASSERT_TRUE(next.token.has_value());
  ASSERT_TRUE(p.client->peer_parameters() && p.client->peer_parameters()->stateless_reset_token);
  const auto first = p.client->peer_parameters()->stateless_reset_token->bytes;
  const auto resets = [&](const std::array<uint8_t, 16> &token) {
    std::vector<uint8_t> reset(40, 0x5a);
    reset[0] = 0x41;
    std::copy(token.begin(), token.end(), reset.end() - 16);
    p.client->on_datagram(reset, p.now);
    return p.client->error().has_value();
  };
  EXPECT_FALSE(resets(*next.token)) << "the token of an ID not yet used";

  // The server repeats the frame of its next ID, retiring every ID before
  // it: the client moves to that ID and retires the first.
  std::vector<uint8_t> frame{0x18, static_cast<uint8_t>(next.sequence), static_cast<uint8_t>(next.sequence),
                             static_cast<uint8_t>(next.id.bytes().size())};
  frame.insert(frame.end(), next.id.bytes().begin(), next.id.bytes().end());
  frame.insert(frame.end(), next.token->begin(), next.token->end());
  std::vector<uint8_t> out(1500);
  const size_t n = p.server->seal_payload(PacketNumberSpace::ApplicationData, Bytes(frame), out);
  ASSERT_GT(n, 0u);
  p.client->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
  ASSERT_FALSE(p.client->error().has_value()) << p.client->error()->display();
  EXPECT_EQ(p.client->path().peer_id, next.id);

  EXPECT_FALSE(resets(first)) << "the token of a retired ID";
  ASSERT_TRUE(resets(*next.token));
  EXPECT_EQ(p.client->error()->kind, connection::Error::Kind::StatelessReset);
}

// A peer that chose zero-length connection IDs cannot change them (RFC 9000
// section 19.15): a NEW_CONNECTION_ID from it ends the connection.
TEST(Connection, NewConnectionIdFromAPeerWithZeroLengthIdsIsRefused) {
  ConnectionPair p(121, {}, {}, false, {"zul"}, 0);
  p.issue_ids = false;
  ASSERT_TRUE(p.handshake());
  std::vector<uint8_t> frame{0x18, 0x01, 0x00, 0x04, 'a', 'b', 'c', 'd'};
  frame.resize(frame.size() + 16, 0x11);
  std::vector<uint8_t> out(1500);
  const size_t n = p.client->seal_payload(PacketNumberSpace::ApplicationData, Bytes(frame), out);
  ASSERT_GT(n, 0u);
  p.server->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
  ASSERT_TRUE(p.server->error().has_value());
  EXPECT_EQ(p.server->error()->kind, connection::Error::Kind::Transport);
  EXPECT_EQ(p.server->error()->code.value(), transport::error::PROTOCOL_VIOLATION);
  EXPECT_EQ(p.server->error()->frame_type.value(), 0x18u);
  EXPECT_STREQ(p.server->error()->reason, "");
}

// Only a client's Initials name the server's first ID once the server has
// its own: a 1-RTT or Handshake packet sent to it is dropped unread, while
// the same packet to the server's ID is taken.
TEST(Connection, HandshakeAndOneRttPacketsToTheInitialIdAreDropped) {
  struct Case {
    const char *name;
    PacketNumberSpace space;
    bool to_initial_id;
    bool taken;
  };
  const Case cases[] = {
      {"1-RTT to the initial ID", PacketNumberSpace::ApplicationData, true, false},
      {"1-RTT to the server's ID", PacketNumberSpace::ApplicationData, false, true},
      {"Handshake to the initial ID", PacketNumberSpace::Handshake, true, false},
      {"Handshake to the server's ID", PacketNumberSpace::Handshake, false, true},
  };
  uint64_t seed = 126;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPair p(seed++);
    if (c.space == PacketNumberSpace::Handshake)
      // The client has its Handshake keys once the server's flight
      // arrived; the server keeps its own until the client finishes.
      ASSERT_TRUE(p.run_until([&] { return p.server && p.client->is_handshake_complete(); }));
    else
      ASSERT_TRUE(p.handshake());
    const std::vector<uint8_t> ping{0x01};
    std::vector<uint8_t> out(1500);
    const std::vector<uint8_t> initial(p.client->original_destination_id().begin(),
                                       p.client->original_destination_id().end());
    const auto to = c.to_initial_id ? std::optional<Bytes>(Bytes(initial)) : std::nullopt;
    const size_t n = p.client->seal_payload(c.space, Bytes(ping), out, to);
    if (n == 0) GTEST_SKIP() << "the client's Handshake space is already gone";
    const size_t before = p.server_events.received.size();
    p.server->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
    EXPECT_EQ(p.server_events.received.size() > before, c.taken);
    EXPECT_FALSE(p.server->error().has_value());
  }
}

// Once the server has its Handshake keys the client's Initial flight is
// over: new bytes at that level are refused as a protocol violation, not
// handed to TLS.
TEST(Connection, InitialCryptoDataAfterTheHandshakeKeysIsRefused) {
  ConnectionPair p(127);
  ASSERT_TRUE(p.run_until([&] { return p.server != nullptr; }));
  // Bytes 0-999: the ClientHello the server read, then more.
  std::vector<uint8_t> frame{0x06, 0x00, 0x43, 0xe8};
  frame.resize(frame.size() + 1000, 0x00);
  std::vector<uint8_t> out(1500);
  const size_t n = p.client->seal_payload(PacketNumberSpace::Initial, Bytes(frame), out);
  ASSERT_GT(n, 0u);
  p.server->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
  ASSERT_TRUE(p.server->error().has_value());
  EXPECT_EQ(p.server->error()->code.value(), transport::error::PROTOCOL_VIOLATION);
  EXPECT_EQ(p.server->error()->frame_type.value(), 0x06u);
}

// Once the client's handshake is complete the server's Handshake flight is
// over too: bytes past what it sent there are refused.
TEST(Connection, HandshakeCryptoDataAfterCompletionIsRefused) {
  ConnectionPair p(128);
  ASSERT_TRUE(p.run_until([&] { return p.server && p.client->is_handshake_complete(); }));
  std::vector<uint8_t> frame{0x06, 0x80, 0x00, 0x4e, 0x20, 0x0a};
  frame.resize(frame.size() + 10, 0x00);
  std::vector<uint8_t> out(1500);
  const size_t n = p.server->seal_payload(PacketNumberSpace::Handshake, Bytes(frame), out);
  if (n == 0) GTEST_SKIP() << "the server's Handshake space is already gone";
  p.client->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
  ASSERT_TRUE(p.client->error().has_value());
  EXPECT_EQ(p.client->error()->code.value(), transport::error::PROTOCOL_VIOLATION);
  EXPECT_EQ(p.client->error()->frame_type.value(), 0x06u);
}

TEST(Connection, NewConnectionIdInHandshakeIsRefused) {
  ConnectionPair p(120);
  // The client has its Handshake keys once the server's flight arrived.
  ASSERT_TRUE(p.run_until([&] { return p.server && p.client->is_handshake_complete(); }));
  std::vector<uint8_t> frame{0x18, 0x01, 0x00, 0x04, 'a', 'b', 'c', 'd'};
  frame.resize(frame.size() + 16, 0x11);
  std::vector<uint8_t> out(1500);
  const size_t n = p.client->seal_payload(PacketNumberSpace::Handshake, Bytes(frame), out);
  if (n == 0) GTEST_SKIP() << "the client's Handshake space is already gone";
  p.server->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
  ASSERT_TRUE(p.server->error().has_value());
  EXPECT_EQ(p.server->error()->frame_type.value(), 0x18u);
  EXPECT_STREQ(p.server->error()->reason, "invalid frame in handshake space");
}

TEST(Connection, DatagramWithinWhatWeAnnouncedIsDelivered) {
  // With an endpoint both sides announce 65535: a DATAGRAM passes.
  ConnectionPair p(130, {}, Limits{}, true);
  ASSERT_TRUE(p.handshake());
  std::vector<uint8_t> out(1500);
  const std::vector<uint8_t> dg{0x31, 0x03, 'a', 'b', 'c'};
  size_t n = p.client->seal_payload(PacketNumberSpace::ApplicationData, Bytes(dg), out);
  p.server->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
  EXPECT_EQ(p.server->state(), State::Active);
  auto got = p.server_datagrams.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->span().begin(), got->span().end()), "abc");
}

TEST(Connection, RemoteCloseIsNeverEchoed) {
  ConnectionPair p(140);
  ASSERT_TRUE(p.handshake());
  std::vector<uint8_t> out(1500);
  // A transport close with a reason from the client.
  const std::vector<uint8_t> close{0x1c, 0x0a, 0x08, 0x04, 'w', 'h', 'y', '!'};
  const size_t n = p.client->seal_payload(PacketNumberSpace::ApplicationData, Bytes(close), out);
  const uint64_t before = p.server->datagrams_sent();
  p.server->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
  EXPECT_EQ(p.server->state(), State::Draining);
  ASSERT_TRUE(p.server->error().has_value());
  EXPECT_EQ(p.server->error()->initiator, endpoint::Location::Remote);
  EXPECT_EQ(p.server->error()->code.value(), transport::error::PROTOCOL_VIOLATION);
  std::vector<uint8_t> buf(1500);
  EXPECT_EQ(p.server->poll_transmit(buf, p.now), 0u);
  EXPECT_EQ(p.server->datagrams_sent(), before);
  EXPECT_EQ(p.server->close_packets_sent(), 0u);
  // It finishes after three probe timeouts without a word.
  ASSERT_TRUE(p.run_until([&] { return p.server->state() == State::Finished; }));
  EXPECT_EQ(p.server->close_packets_sent(), 0u);
}

TEST(Connection, DuplicatedPacketIsDroppedBeforeItsFrames) {
  ConnectionPair p(150);
  ASSERT_TRUE(p.handshake());
  std::vector<uint8_t> out(1500);
  const std::vector<uint8_t> ping{0x01};
  const size_t n = p.client->seal_payload(PacketNumberSpace::ApplicationData, Bytes(ping), out);
  std::vector<uint8_t> copy(out.begin(), out.begin() + n);
  p.server->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
  const size_t drops = p.server_events.dropped.size();
  p.server->on_datagram(copy, p.now);
  ASSERT_EQ(p.server_events.dropped.size(), drops + 1);
  EXPECT_EQ(p.server_events.dropped.back(), "duplicate packet");
}

TEST(Connection, PacketNumbersSkipOneNowAndThen) {
  // No loss, so no probes: every gap in the 1-RTT numbers is the skip
  // countdown's, and the peer never acknowledged a skipped number.
  ConnectionPair p(160);
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(conn_transfer(p, 1, 1'000'000));
  std::vector<uint64_t> pns;
  for (const auto &s : p.client_events.sent)
    if (s.packet_type == recovery::event::PacketType::OneRtt) pns.push_back(s.packet_number);
  size_t gaps = 0;
  for (size_t i = 1; i < pns.size(); ++i) {
    ASSERT_GT(pns[i], pns[i - 1]);
    if (pns[i] > pns[i - 1] + 1) {
      ++gaps;
      EXPECT_EQ(pns[i], pns[i - 1] + 2);
    }
  }
  EXPECT_GE(gaps, 2u) << pns.size() << " packets";
  EXPECT_EQ(p.client->state(), State::Active);
}

TEST(Connection, InterestsThroughTheStates) {
  ConnectionPair p(170);
  // A fresh client has its ClientHello to send.
  auto i = p.client->interests();
  EXPECT_TRUE(i.transmission);
  EXPECT_FALSE(i.accept);
  EXPECT_TRUE(i.timeout.has_value());
  ASSERT_TRUE(p.handshake());
  // Quiet once the handshake traffic settled; ready to be accepted once.
  ASSERT_TRUE(p.run_until([&] { return !p.client->interests().transmission && !p.server->interests().transmission; }));
  i = p.server->interests();
  EXPECT_TRUE(i.accept);
  EXPECT_FALSE(i.finalization);
  EXPECT_FALSE(i.closing);
  EXPECT_FALSE(i.new_connection_id);
  p.server->mark_accepted();
  EXPECT_FALSE(p.server->interests().accept);
  // New stream data makes a transmission wanted.
  stream::test::TestWaker w;
  stream::OpenToken t;
  auto o = p.client->streams()->poll_open_local_stream(StreamType::Bidirectional, t, w.cx);
  ASSERT_TRUE(o.ready());
  std::vector<wuk::Bytes> v{wuk::Bytes::copy_from(std::string_view("x"))};
  stream::ops::Request r;
  r.send(v);
  ASSERT_TRUE(p.client->streams()->poll_request(o.value().value(), r, &w.cx));
  EXPECT_TRUE(p.client->interests().transmission);
  // Closing: the close is due once, then only the closing timer.
  p.client->close(application::Error{VarInt::unchecked(3)}, p.now);
  i = p.client->interests();
  EXPECT_TRUE(i.closing);
  EXPECT_TRUE(i.transmission);
  EXPECT_FALSE(i.finalization);
  std::vector<uint8_t> buf(1500);
  ASSERT_GT(p.client->poll_transmit(buf, p.now), 0u);
  i = p.client->interests();
  EXPECT_TRUE(i.closing);
  EXPECT_FALSE(i.transmission);
  ASSERT_TRUE(i.timeout.has_value());
  // Finished: finalization, never accept.
  ASSERT_TRUE(p.run_until([&] { return p.client->state() == State::Finished; }));
  i = p.client->interests();
  EXPECT_TRUE(i.finalization);
  EXPECT_FALSE(i.accept);
  EXPECT_FALSE(i.transmission);
  EXPECT_FALSE(i.timeout.has_value());
  EXPECT_EQ(i.debug(),
            "Interests { accept: false, finalization: true, closing: false, transmission: false, new_connection_id: "
            "false, timeout: None }");
}

TEST(Connection, ClosingServerAtItsAmplificationLimitWaitsForCredit) {
  ConnectionPair p(180);
  ASSERT_TRUE(p.run_until([&] { return p.server != nullptr; }));
  // Spend the server's allowance: nothing from the client reaches it.
  std::vector<uint8_t> buf(1500);
  for (int k = 0; k < 50; ++k) {
    if (p.server->poll_transmit(buf, p.now) == 0) {
      auto t = p.server->next_timeout();
      if (!t) break;
      p.now = *t;
      p.server->on_timeout(p.now);
    }
    if (p.server->path().at_amplification_limit()) break;
  }
  ASSERT_TRUE(p.server->path().at_amplification_limit());
  p.server->close(application::Error{VarInt::unchecked(1)}, p.now);
  EXPECT_TRUE(p.server->interests().closing);
  EXPECT_FALSE(p.server->interests().transmission);
  EXPECT_EQ(p.server->poll_transmit(buf, p.now), 0u);
  // A datagram from the client raises the credit: the close goes out.
  std::vector<uint8_t> junk(1200, 0);
  p.server->on_datagram(junk, p.now);
  EXPECT_TRUE(p.server->interests().transmission);
  const size_t n = p.server->poll_transmit(buf, p.now);
  EXPECT_GT(n, 0u);
  EXPECT_LE(n, 3 * 1200u);
}

// A new connection first names its path (addresses and both IDs), then
// the path's MTU, saying whether there is any larger size left to search.
TEST(Connection, CreationNamesTheFirstPathThenItsMtu) {
  struct Case {
    mtu::Config mtu;
    bool complete;
  };
  for (const Case &c : {Case{{1228, 1228, 1500}, false}, Case{{1228, 1228, 1240}, true}}) {
    SCOPED_TRACE(c.mtu.max_mtu);
    RecordingSubscriber events;
    SeededRng rng(7);
    connection::Config cfg;
    cfg.client = make_test_client({"zul"});
    cfg.server_name = "localhost";
    cfg.local_address = v4_addr(10, 0, 0, 1, 50000);
    cfg.remote_address = v4_addr(10, 0, 0, 2, 443);
    cfg.rng = &rng;
    cfg.subscriber = &events;
    cfg.mtu = c.mtu;
    auto made = connection::Connection::client(std::move(cfg), Timestamp::from_micros(1));
    ASSERT_TRUE(made.is_ok());
    ASSERT_EQ(events.started.size(), 1u);
    const recovery::event::PathInfo &p = events.started[0];
    EXPECT_EQ(p.id, 0u);
    EXPECT_TRUE(p.is_active);
    EXPECT_EQ(p.local_address, v4_addr(10, 0, 0, 1, 50000));
    EXPECT_EQ(p.remote_address, v4_addr(10, 0, 0, 2, 443));
    EXPECT_EQ(p.local_connection_id.len(), 8u);
    EXPECT_EQ(p.peer_connection_id.len(), 8u);
    ASSERT_FALSE(events.mtus.empty());
    EXPECT_EQ(events.mtus[0].cause, recovery::event::MtuUpdatedCause::NewPath);
    EXPECT_EQ(events.mtus[0].search_complete, c.complete);
  }
}

TEST(Connection, EventRecordTexts) {
  EXPECT_EQ((event::KeyUpdate{event::KeyType::OneRtt, 3, crypto::CipherSuite::TLS_AES_256_GCM_SHA384}).debug(),
            "KeyUpdate { key_type: OneRtt { generation: 3 }, cipher_suite: TLS_AES_256_GCM_SHA384 }");
  EXPECT_EQ((event::KeyUpdate{event::KeyType::Initial, 0, crypto::CipherSuite::TLS_AES_128_GCM_SHA256}).debug(),
            "KeyUpdate { key_type: Initial, cipher_suite: TLS_AES_128_GCM_SHA256 }");
  EXPECT_EQ((event::PacketSent{recovery::event::PacketType::Handshake, 7, 1200}).debug(),
            "PacketSent { packet_header: Handshake { number: 7 }, packet_len: 1200 }");
  EXPECT_EQ((event::PacketReceived{recovery::event::PacketType::OneRtt, 9}).debug(),
            "PacketReceived { packet_header: OneRtt { number: 9 } }");
  EXPECT_STREQ(event::debug(event::ConnectionState::Draining), "Draining");
  EXPECT_STREQ(event::debug(event::HandshakeStatus::HandshakeDoneLost), "HandshakeDoneLost");
}

// A subscriber's per-connection context, read back through a query that
// runs once.
struct CountingSubscriber final : event::Subscriber {
  int contexts = 0;
  std::any create_connection_context(const event::ConnectionMeta &m) override {
    ++contexts;
    return std::make_pair(m.endpoint_type, 0);
  }
  void on_packet_sent(std::any &cx, const event::ConnectionMeta &, const event::PacketSent &) override {
    ++std::any_cast<std::pair<event::EndpointType, int> &>(cx).second;
  }
};

TEST(Connection, SubscriberContextAndQueryOnce) {
  CountingSubscriber sub;
  std::any cx = sub.create_connection_context({event::EndpointType::Client, 1, Timestamp::from_micros(1)});
  EXPECT_EQ(sub.contexts, 1);
  sub.on_packet_sent(cx, {}, {});
  sub.on_packet_sent(cx, {}, {});
  using Context = std::pair<event::EndpointType, int>;
  query::Once<Context, int> q([](Context &c) { return c.second; });
  EXPECT_FALSE(q.is_matched());
  ASSERT_TRUE(q.execute(cx).is_ok());
  EXPECT_EQ(q.value(), 2);
  EXPECT_THROW((void)q.execute(cx), wuk::Panic);  // it matched once already
  // Another context type runs nothing.
  query::Once<std::string, int> other([](std::string &) { return 1; });
  auto r = other.execute(cx);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error(), query::Error::ContextTypeMismatch);
  EXPECT_FALSE(other.is_matched());
}

TEST(Connection, QueryOfAConnectionsContext) {
  ConnectionPair p(240);
  ASSERT_TRUE(p.handshake());
  // The recording subscriber keeps no context of its own.
  query::Once<int, int> q([](int &v) { return v; });
  auto r = p.client->query(q);
  ASSERT_FALSE(r.is_ok());
  EXPECT_STREQ(query::display(r.error()), "ContextTypeMismatch");
}

// A Retry is taken once, only with a valid tag and a source ID other than
// the client's first destination ID; anything else is ignored.
TEST(Connection, RetryAcceptanceRules) {
  struct Case {
    const char *name;
    bool bad_tag, same_id, empty_token, second;
    bool accepted;
  };
  const Case cases[] = {
      {"valid", false, false, false, false, true},
      {"bad integrity tag", true, false, false, false, false},
      {"source ID equal to our first destination ID", false, true, false, false, false},
      {"empty token", false, false, true, false, false},
      {"a second Retry", false, false, false, true, true},
  };
  uint64_t seed = 190;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPair p(seed++);
    const std::vector<uint8_t> odcid(p.client->original_destination_id().begin(),
                                     p.client->original_destination_id().end());
    const std::vector<uint8_t> client_id(p.client->local_id().begin(), p.client->local_id().end());
    auto make_retry = [&](std::vector<uint8_t> scid, std::vector<uint8_t> token, bool bad) {
      Retry r;
      r.version = 1;
      r.destination_connection_id = Bytes(client_id);
      r.source_connection_id = Bytes(scid);
      r.retry_token = Bytes(token);
      std::vector<uint8_t> out(200);
      out.resize(ConnectionPair::encode_retry_for_test(r, odcid, out));
      if (bad) out.back() ^= 1;
      return out;
    };
    const std::vector<uint8_t> new_id{9, 9, 9, 9, 9, 9, 9, 9};
    auto retry = make_retry(c.same_id ? odcid : new_id,
                            c.empty_token ? std::vector<uint8_t>{} : std::vector<uint8_t>{1, 2, 3}, c.bad_tag);
    p.client->on_datagram(retry, p.now);
    if (c.second) {
      auto again = make_retry({7, 7, 7, 7, 7, 7, 7, 7}, {4, 5, 6}, false);
      p.client->on_datagram(again, p.now);
    }
    EXPECT_EQ(p.client->accepted_retry(), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(ct_equal(p.client->peer_id(), Bytes(new_id)));  // the second one changed nothing
    }
    EXPECT_EQ(p.client->state(), State::Handshaking);
  }
}

// The 1-RTT frame order as the peer reads it: ACK first; HANDSHAKE_DONE,
// CRYPTO, PATH_RESPONSE, DATAGRAM, then the stream manager's frames; PING
// (probe, requested, or the ACK manager's) after them; PADDING last.
int conn_frame_rank(uint64_t t) {
  if (t == 0x02 || t == 0x03) return 0;
  if (t == 0x1e) return 1;
  if (t == 0x06) return 2;
  if (t == 0x1b) return 3;  // PATH_RESPONSE
  if (t == 0x1a) return 4;  // PATH_CHALLENGE
  if (t == 0x18) return 5;  // NEW_CONNECTION_ID
  if (t == 0x19) return 6;  // RETIRE_CONNECTION_ID
  if (t == 0x30 || t == 0x31) return 7;
  if (t == 0x01) return 9;
  if (t == 0x00) return 10;
  return 8;  // MAX_DATA, DATA_BLOCKED, stream counts, stream frames
}

TEST(Connection, OneRttFrameOrder) {
  PathConditions cond;
  cond.loss = 0.05;
  cond.jitter = Duration::from_millis(3);
  ConnectionPair p(200, cond, Limits{}, true);
  ASSERT_TRUE(p.handshake());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(p.server_datagrams.send(wuk::Bytes::copy_from(std::string(300, 'd'))));
  ASSERT_TRUE(p.client->request_ping());
  ASSERT_TRUE(conn_transfer(p, 3, 100'000));
  for (auto *events : {&p.client_events, &p.server_events}) {
    std::map<uint64_t, std::vector<uint64_t>> packets;
    for (const auto &f : events->frames)
      if (f.packet_type == recovery::event::PacketType::OneRtt) packets[f.packet_number].push_back(f.frame_type);
    ASSERT_GT(packets.size(), 20u);
    std::set<int> ranks_seen;
    for (const auto &[pn, types] : packets) {
      int last = -1;
      for (uint64_t t : types) {
        const int r = conn_frame_rank(t);
        ranks_seen.insert(r);
        EXPECT_GE(r, last) << "packet " << pn << " frame 0x" << std::hex << t;
        last = r;
      }
    }
    EXPECT_TRUE(ranks_seen.count(0));  // ACKs
    if (events == &p.server_events) {
      EXPECT_TRUE(ranks_seen.count(8));  // the client's stream data
    }
  }
  // The client saw the server's HANDSHAKE_DONE and DATAGRAMs.
  bool done = false, datagram = false;
  for (const auto &f : p.client_events.frames) {
    done = done || f.frame_type == 0x1e;
    datagram = datagram || f.frame_type == 0x31;
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(datagram);
}

// The frames each transmission constraint lets into a 1-RTT packet, as the
// peer received them: a congestion-limited or amplification-limited packet
// carries at most an ACK (and the ACK manager's PING); a retransmission-only
// one no new data (no DATAGRAM); under no constraint anything, in the frame
// order. Loss-recovery probes go under no constraint whatever the window.
TEST(Connection, FramesPerTransmissionConstraint) {
  using C = transmission::Constraint;
  PathConditions cond;
  cond.loss = 0.05;
  cond.jitter = Duration::from_millis(3);
  ConnectionPair p(210, cond, Limits{}, true);
  ASSERT_TRUE(p.handshake());
  // DATAGRAMs both ways and stream data from the client keep both windows full.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(p.server_datagrams.send(wuk::Bytes::copy_from(std::string(700, 's'))));
    ASSERT_TRUE(p.client_datagrams.send(wuk::Bytes::copy_from(std::string(700, 'c'))));
  }
  ASSERT_TRUE(conn_transfer(p, 2, 400'000));
  const auto allowed = [](C c, uint64_t t) {
    if (c == C::CongestionLimited || c == C::AmplificationLimited) return t <= 0x03;  // PADDING, PING, ACK
    if (c == C::RetransmissionOnly) return t != 0x30 && t != 0x31;
    return true;
  };
  std::map<C, size_t> seen;
  for (const auto &[sent, received] : {std::pair{&p.client_constraints, &p.server_events},
                                       std::pair{&p.server_constraints, &p.client_events}}) {
    std::map<uint64_t, std::vector<uint64_t>> packets;
    for (const auto &f : received->frames)
      if (f.packet_type == recovery::event::PacketType::OneRtt) packets[f.packet_number].push_back(f.frame_type);
    for (const auto &[pn, types] : packets) {
      auto it = sent->find(pn);
      ASSERT_NE(it, sent->end()) << "packet " << pn << " was never recorded as sent";
      const auto [constraint, mode] = it->second;
      if (mode == transmission::Mode::LossRecoveryProbing) continue;
      ++seen[constraint];
      for (uint64_t t : types)
        EXPECT_TRUE(allowed(constraint, t)) << "packet " << pn << " frame 0x" << std::hex << t << " under constraint "
                                            << std::dec << int(constraint);
    }
  }
  // The open, retransmission-only and congestion-limited rows were all
  // exercised (the seeded run has about 1200, 30 and 150 such packets).
  EXPECT_GT(seen[C::None], 20u);
  EXPECT_GT(seen[C::RetransmissionOnly], 0u);
  EXPECT_GT(seen[C::CongestionLimited], 0u);
}

TEST(Connection, DatagramEndpointAfterTheConnectionEnded) {
  ConnectionPair p(210, {}, Limits{}, true);
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.client_datagrams.send(wuk::Bytes::copy_from(std::string_view("late"))));
  p.client->close(application::Error{VarInt::unchecked(2)}, p.now);
  ASSERT_TRUE(p.client_datagrams.connection_error().has_value());
  EXPECT_EQ(p.client_datagrams.dropped_sends(), 1u);
  EXPECT_FALSE(p.client_datagrams.send(wuk::Bytes::copy_from(std::string_view("after"))));
  ASSERT_TRUE(p.run_until([&] { return p.server_datagrams.connection_error().has_value(); }));
  EXPECT_EQ(p.server_datagrams.connection_error()->initiator, endpoint::Location::Remote);
}

// The largest DATAGRAM payload a peer takes: its frame limit less the
// frame's type and length, and never past its max_udp_payload_size.
TEST(DatagramQueues, PayloadLimitFromBothPeerParameters) {
  struct Case {
    uint64_t frame, udp, limit;
  };
  for (const Case &c : {Case{65535, 1472, 1472}, Case{65535, 65527, 65527}, Case{65535, 70000, 65530}, Case{1200, 65527, 1197},
                        Case{64, 65527, 61}, Case{63, 65527, 61}, Case{3, 65527, 1}, Case{2, 65527, 0},
                        Case{0, 1200, 0}}) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(connection::DatagramEndpoint::payload_limit(c.frame, c.udp), c.limit);
  }
}

// The default queues' rules, each as a caller of the library meets them:
// the size test first, then the connection's end, then the room.
TEST(DatagramQueues, SendChecksForcedSendsAndWaiters) {
  using K = datagram::Error::Kind;
  auto bytes = [](std::string_view s) { return wuk::Bytes::copy_from(s); };
  connection::DatagramEndpoint q(1, 1);
  q.set_max_datagram_payload(4);
  ASSERT_TRUE(q.send(bytes("one")));
  auto full = q.send(bytes("two"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, K::QueueAtCapacity);
  EXPECT_EQ(full.error().display(), "Queue does not have room for more datagrams.");
  auto forced = q.send_forced(bytes("two"));
  ASSERT_TRUE(forced);
  ASSERT_TRUE(forced.value().has_value());
  EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(forced.value()->data()), forced.value()->size()), "one");
  // A waiter while full: pending, the caller keeps its datagram; woken by a
  // transmit that makes room, its next poll empties its slot.
  struct Count final : wuk::rt::WakeTarget {
    std::atomic<int> n{0};
    void wake() noexcept override { ++n; }
  };
  auto target = std::make_shared<Count>();
  wuk::rt::Waker w(target);
  wuk::rt::Context cx(w);
  wuk::Bytes slot = bytes("tri");
  EXPECT_TRUE(q.poll_send(slot, cx).is_pending());
  EXPECT_EQ(slot.size(), 3u);
  std::array<uint8_t, 64> room{};
  EncoderBuffer buf(room.data(), room.size());
  EXPECT_EQ(q.on_transmit(buf, 65535), 1u);
  EXPECT_EQ(target->n.load(), 1);
  auto sent = q.poll_send(slot, cx);
  ASSERT_FALSE(sent.is_pending());
  EXPECT_TRUE(sent.value());
  EXPECT_EQ(slot.size(), 0u);
  // Ended: the size test still comes first; the latest error is kept.
  q.on_connection_error(connection::Error::of(connection::Error::Kind::IdleTimerExpired));
  q.on_connection_error(connection::Error::of(connection::Error::Kind::StatelessReset));
  EXPECT_EQ(q.send(bytes("12345")).error().kind, K::ExceedsPeerTransportLimits);
  auto ended = q.send(bytes("1"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, K::ConnectionError);
  EXPECT_EQ(ended.error().connection->kind, connection::Error::Kind::StatelessReset);
}

TEST(DatagramQueues, ReceiveKeepsTheNewestAndDrainsAfterTheEnd) {
  connection::DatagramEndpoint q(4, 2);
  for (std::string_view d : {"a", "b", "c"}) q.on_datagram(Bytes(reinterpret_cast<const uint8_t *>(d.data()), 1));
  std::vector<uint8_t> huge(65536, 1);
  q.on_datagram(huge);
  q.on_connection_error(connection::Error::of(connection::Error::Kind::IdleTimerExpired));
  wuk::rt::Waker w;
  wuk::rt::Context cx(w);
  std::string got;
  for (int i = 0; i < 2; ++i) {
    auto p = q.poll_receive(cx);
    ASSERT_FALSE(p.is_pending());
    ASSERT_TRUE(p.value());
    got += std::string(reinterpret_cast<const char *>(p.value().value().data()), p.value().value().size());
  }
  EXPECT_EQ(got, "bc");
  auto end = q.poll_receive(cx);
  ASSERT_FALSE(end.is_pending());
  ASSERT_FALSE(end.value());
  EXPECT_EQ(end.value().error().kind, datagram::Error::Kind::ConnectionError);
  EXPECT_EQ(q.dropped_receives(), 2u);
}

TEST(Connection, KeepAliveHoldsAnIdleConnectionOpen) {
  Limits l;
  l.max_idle_timeout_ms = 2000;
  ConnectionPair p(220, {}, l);
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.client->keep_alive(true, p.now));
  const Timestamp until = p.now + Duration::from_secs(20);
  ASSERT_TRUE(p.run_until([&] { return !(p.now < until) || p.client->state() != State::Active; }));
  EXPECT_EQ(p.client->state(), State::Active);
  EXPECT_EQ(p.server->state(), State::Active);
  // Switched off, the idle timeout ends it.
  ASSERT_TRUE(p.client->keep_alive(false, p.now));
  ASSERT_TRUE(p.run_until([&] { return p.client->state() == State::Finished; }));
  EXPECT_EQ(p.client->error()->kind, connection::Error::Kind::IdleTimerExpired);
}

TEST(Connection, StatelessResetEndsTheClientSilently) {
  ConnectionPair p(230);
  ASSERT_TRUE(p.handshake());
  const auto *tp = p.client->peer_parameters();
  ASSERT_TRUE(tp && tp->stateless_reset_token);
  // A short-header-looking datagram of random bytes ending in the token.
  std::vector<uint8_t> reset(40, 0x5a);
  reset[0] = 0x41;
  std::copy(tp->stateless_reset_token->bytes.begin(), tp->stateless_reset_token->bytes.end(), reset.end() - 16);
  std::vector<uint8_t> wrong = reset;
  wrong.back() ^= 1;
  p.client->on_datagram(wrong, p.now);
  EXPECT_EQ(p.client->state(), State::Active);
  p.client->on_datagram(reset, p.now);
  EXPECT_EQ(p.client->state(), State::Finished);
  ASSERT_TRUE(p.client->error().has_value());
  EXPECT_EQ(p.client->error()->kind, connection::Error::Kind::StatelessReset);
  EXPECT_EQ(p.client->close_packets_sent(), 0u);
}

TEST(Connection, NoApplicationProtocolEndsTheHandshake) {
  ConnectionPair p(250, {}, Limits{}, false, {});
  ASSERT_TRUE(p.run_until([&] { return p.client->error().has_value() || p.client->is_handshake_confirmed(); }));
  ASSERT_TRUE(p.client->error().has_value());
  EXPECT_FALSE(p.client->is_handshake_confirmed());
  // No handshake status was published before the failure.
  EXPECT_TRUE(p.client_events.statuses.empty());
  ASSERT_TRUE(p.server != nullptr);
  ASSERT_TRUE(p.run_until([&] { return p.server->error().has_value(); }));
  // Whichever side noticed first, the code on the wire is 0x178 mapped to
  // handshake_failure, or the local 0x178 itself.
  for (auto *c : {p.client.get(), p.server.get()}) {
    const auto &e = *c->error();
    EXPECT_EQ(e.kind, connection::Error::Kind::Transport);
    if (e.initiator == endpoint::Location::Local) {
      EXPECT_EQ(e.code.value(), 0x178u);
    } else {
      EXPECT_EQ(e.code.value(), 0x128u);
    }
  }
}

// The client's first Initial CRYPTO data must begin a whole ServerHello
// before the TLS session sees any of it.
TEST(Connection, HelloCheckOnTheFirstInitialCryptoData) {
  struct Case {
    const char *name;
    std::vector<uint8_t> data;
    uint64_t code;  // 0: no error
    const char *reason;
  };
  const Case cases[] = {
      {"a ClientHello where a ServerHello belongs",
       {1, 0, 0, 4, 0, 0, 0, 0},
       transport::error::PROTOCOL_VIOLATION,
       "first TLS message should be a hello message"},
      {"a hello announced one byte over 0x20000",
       {2, 0x02, 0x00, 0x01},
       transport::error::CRYPTO_BUFFER_EXCEEDED,
       "hello message cannot exceed 16k"},
      {"a hello of exactly 0x20000 announced", {2, 0x02, 0x00, 0x00}, 0, ""},
      {"three bytes decide nothing", {1, 0, 0}, 0, ""},
  };
  uint64_t seed = 260;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPair p(seed++);
    ASSERT_TRUE(p.run_until([&] { return p.server != nullptr; }));
    // CRYPTO at offset 0 with the case's bytes, from the server's Initial keys.
    std::vector<uint8_t> frame{0x06, 0x00, static_cast<uint8_t>(c.data.size())};
    frame.insert(frame.end(), c.data.begin(), c.data.end());
    std::vector<uint8_t> out(1500);
    const size_t n = p.server->seal_payload(PacketNumberSpace::Initial, Bytes(frame), out);
    ASSERT_GT(n, 0u);
    p.client->on_datagram(std::span<uint8_t>(out.data(), n), p.now);
    if (c.code == 0) {
      EXPECT_EQ(p.client->state(), State::Handshaking);
      EXPECT_FALSE(p.client->error().has_value());
      continue;
    }
    ASSERT_TRUE(p.client->error().has_value());
    EXPECT_EQ(p.client->error()->code.value(), c.code);
    EXPECT_EQ(p.client->error()->frame_type.value(), 0x06u);
    EXPECT_STREQ(p.client->error()->reason, c.reason);
  }
}

}  // namespace
}  // namespace quic::test

namespace quic::test {
namespace {

// A receive batch (the segments of one offload buffer, on_datagrams) is
// taken as the same datagrams one by one: the same packets received, the
// same drops, the same key update. Two pairs from one seed (the same
// packet numbers; TLS's own randomness makes the bytes differ) each take
// their client's datagrams, one pair in a batch: six pings in the current key phase, one of them with a changed
// tag (dropped alone), a key update of the client's, then three in the new
// phase (opened on the usual path after the batch's own), one of them with
// its tag changed too; and a batch handed over again whole (duplicates).
TEST(Connection, ReceiveBatchMatchesDatagramsOneByOne) {
  ConnectionPair batch(71), single(71);
  ASSERT_TRUE(batch.handshake());
  ASSERT_TRUE(single.handshake());
  auto pings = [](ConnectionPair &p, int n) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < n; ++i) {
      if (!p.client->request_ping()) ADD_FAILURE() << "ping refused";
      std::vector<uint8_t> buf(1500);
      const size_t len = p.client->poll_transmit(buf, p.now);
      if (len == 0) ADD_FAILURE() << "nothing sent";
      buf.resize(len);
      out.push_back(std::move(buf));
    }
    return out;
  };
  auto take = [](ConnectionPair &p, std::vector<std::vector<uint8_t>> ds, bool together) {
    const path::Handle from{p.client_address, p.server_address};
    ds[1].back() ^= 0x01;  // the tag's last byte
    if (ds.size() > 7) ds[7].back() ^= 0x01;
    if (!together) {
      for (auto &d : ds) p.server->on_datagram(d, from, p.now, ExplicitCongestionNotification::NotEct);
      return;
    }
    ConnectionInfo info{p.client_address, p.server_address};
    connection::id::Format v(p.server->local_id().size());
    std::vector<DecodedMut<ProtectedPacket>> decoded;
    for (auto &d : ds) decoded.push_back(decode_packet(d, info, v).value());
    std::vector<connection::Connection::RxSegment> segs;
    for (size_t i = 0; i < ds.size(); ++i) segs.push_back({ds[i], &decoded[i]});
    p.server->on_datagrams(segs, from, p.now, ExplicitCongestionNotification::NotEct);
  };
  std::vector<std::vector<uint8_t>> sent[2];
  for (int k = 0; k < 2; ++k) {
    ConnectionPair &p = k == 0 ? batch : single;
    sent[k] = pings(p, 6);
    ASSERT_TRUE(p.client->initiate_key_update());
    auto more = pings(p, 3);
    sent[k].insert(sent[k].end(), more.begin(), more.end());
  }
  ASSERT_EQ(sent[0].size(), sent[1].size());
  const size_t received_before = batch.server_events.received.size();
  ASSERT_EQ(received_before, single.server_events.received.size());
  take(batch, sent[0], true);
  take(single, sent[1], false);
  auto numbers = [&](ConnectionPair &p) {
    std::vector<uint64_t> n;
    for (size_t i = received_before; i < p.server_events.received.size(); ++i)
      n.push_back(p.server_events.received[i].packet_number);
    return n;
  };
  EXPECT_EQ(numbers(batch).size(), 7u);
  EXPECT_EQ(numbers(batch), numbers(single));
  EXPECT_EQ(batch.server_events.dropped, single.server_events.dropped);
  ASSERT_GE(batch.server_events.dropped.size(), 2u);
  EXPECT_EQ(batch.server_events.dropped.back(), "decryption failed");
  EXPECT_EQ(batch.server_events.keys.size(), single.server_events.keys.size());
  EXPECT_EQ(batch.server->key_generation(), 1u);
  EXPECT_EQ(single.server->key_generation(), 1u);
  // The same datagrams again: every packet a duplicate (or undecryptable)
  // both ways.
  const size_t dropped_before = batch.server_events.dropped.size();
  take(batch, sent[0], true);
  take(single, sent[1], false);
  EXPECT_EQ(numbers(batch).size(), 7u);
  EXPECT_EQ(batch.server_events.dropped, single.server_events.dropped);
  EXPECT_EQ(batch.server_events.dropped.size(), dropped_before + 9);
  EXPECT_EQ(batch.server->state(), State::Active);
  EXPECT_EQ(single.server->state(), State::Active);
}

}  // namespace
}  // namespace quic::test
