// A client and a server connection joined by the seeded simulated path
// (`quic::sim::Link`, one per direction): delay, jitter that reorders,
// loss and duplicates. Time is virtual: the loop jumps to the next arrival
// or timer, so runs are fast and repeatable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quic/connection_machine.h"
#include "quic_sim/sim_path.h"
#include "recovery_harness.h"
#include "tls_support.h"

namespace quic::test {

struct AnyVerifier final : tls::CertificateVerifier {
  bool verify(const std::vector<std::vector<uint8_t>> &, std::string_view) override { return true; }
};

inline tls::Client make_test_client(std::vector<std::string> alpn = {"zul"}) {
  auto b = tls::ClientBuilder().with_certificate(bytes_of(TestIdentity::get().cert_pem));
  if (!b) panic("test client certificate");
  auto c = std::move(b.value()).with_application_protocols(std::move(alpn)).build();
  if (!c) panic("test client");
  return c.value();
}

inline tls::Server make_test_server(std::vector<std::string> alpn = {"zul"}) {
  const auto &id = TestIdentity::get();
  auto b = tls::ServerBuilder().with_certificate(bytes_of(id.cert_pem), bytes_of(id.key_pem));
  if (!b) panic("test server certificate");
  auto s = std::move(b.value()).with_application_protocols(std::move(alpn)).build();
  if (!s) panic("test server");
  return s.value();
}

struct PathConditions {
  double loss = 0;       // probability a datagram is dropped
  double duplicate = 0;  // probability it arrives twice
  Duration jitter;       // extra delay up to this much: reorders
  Duration delay = Duration::from_millis(10);
  double ce_mark = 0;  // probability an ECT datagram arrives CE-marked
  sim::LinkConfig link() const {
    sim::LinkConfig c;
    c.ce_mark = ce_mark;
    c.loss = loss;
    c.duplicate = duplicate;
    c.jitter = jitter;
    c.delay = delay;
    return c;
  }
};

// Collects events for the tests that read them.
struct RecordingSubscriber final : event::Subscriber {
  std::vector<event::HandshakeStatus> statuses;
  std::vector<event::ConnectionState> states;
  std::vector<event::KeyUpdate> keys;
  std::vector<std::string> dropped;
  std::vector<event::PacketSent> sent;
  std::vector<event::FrameReceived> frames;
  int closed = 0;
  void on_handshake_status_updated(std::any &, const event::ConnectionMeta &, event::HandshakeStatus s) override {
    statuses.push_back(s);
  }
  void on_connection_state_changed(std::any &, const event::ConnectionMeta &, event::ConnectionState s) override {
    states.push_back(s);
  }
  void on_key_update(std::any &, const event::ConnectionMeta &, const event::KeyUpdate &k) override {
    keys.push_back(k);
  }
  void on_packet_dropped(std::any &, const event::ConnectionMeta &, const event::PacketDropped &d) override {
    dropped.emplace_back(d.reason);
  }
  void on_packet_sent(std::any &, const event::ConnectionMeta &, const event::PacketSent &p) override {
    sent.push_back(p);
  }
  void on_frame_received(std::any &, const event::ConnectionMeta &, const event::FrameReceived &f) override {
    frames.push_back(f);
  }
  std::vector<event::PacketReceived> received;
  void on_packet_received(std::any &, const event::ConnectionMeta &, const event::PacketReceived &p) override {
    received.push_back(p);
  }
  void on_connection_closed(std::any &, const event::ConnectionMeta &, const connection::Error &) override { ++closed; }
  std::vector<recovery::event::CongestionSource> congestion;
  using event::Subscriber::on_congestion;
  void on_congestion(std::any &, const event::ConnectionMeta &, uint8_t, recovery::event::CongestionSource s) override {
    congestion.push_back(s);
  }
  std::vector<recovery::event::PathInfo> started;
  void on_connection_started(std::any &, const event::ConnectionMeta &, const recovery::event::PathInfo &p) override {
    started.push_back(p);
  }
  std::vector<recovery::event::MtuUpdated> mtus;
  using event::Subscriber::on_mtu_updated;
  void on_mtu_updated(std::any &, const event::ConnectionMeta &, const recovery::event::MtuUpdated &e) override {
    mtus.push_back(e);
  }
};

class ConnectionPair {
 public:
  explicit ConnectionPair(uint64_t seed = 1, PathConditions cond = {}, Limits limits = {}, bool datagrams = false,
                          std::vector<std::string> alpn = {"zul"}, size_t client_id_len = 8)
      : up_(cond.link(), seed * 4 + 1),
        down_(cond.link(), seed * 4 + 2),
        crng_(seed * 2 + 1),
        srng_(seed * 2 + 3),
        id_rng_(seed * 2 + 5) {
    connection::Config c;
    c.limits = limits;
    c.client = make_test_client(alpn);
    c.server_name = "localhost";
    c.local_address = v4_addr(10, 0, 0, 1, 50000);
    c.remote_address = v4_addr(10, 0, 0, 2, 443);
    c.rng = &crng_;
    c.subscriber = &client_events;
    c.local_id_len = client_id_len;
    if (datagrams) c.datagrams = &client_datagrams;
    auto cl = connection::Connection::client(std::move(c), now);
    if (!cl) panic("test client connection");
    client = std::move(cl.value());
    server_cfg_.limits = limits;
    server_cfg_.server = make_test_server(alpn);
    server_cfg_.local_address = v4_addr(10, 0, 0, 2, 443);
    server_cfg_.remote_address = v4_addr(10, 0, 0, 1, 50000);
    server_cfg_.rng = &srng_;
    server_cfg_.subscriber = &server_events;
    if (datagrams) server_cfg_.datagrams = &server_datagrams;
  }

  // Sends what both sides have, delivers what is due, runs timers; one step
  // of virtual time. False when nothing is left to happen.
  bool step() {
    // As the endpoint does after a step: our IDs topped up when asked.
    if (issue_ids) {
      top_up_ids(*client);
      if (server) top_up_ids(*server);
    }
    flush(*client, true);
    if (server) flush(*server, false);
    std::optional<Timestamp> next;
    for (auto *l : {&up_, &down_}) {
      auto a = l->next_arrival();
      if (a && (!next || *a < *next)) next = a;
    }
    for (auto *c : {client.get(), server.get()}) {
      if (!c) continue;
      auto t = c->next_timeout();
      if (t && (!next || *t < *next)) next = t;
    }
    if (!next) return false;
    if (now < *next) now = *next;
    for (auto &a : up_.receive(now)) {
      Datagram d{true, std::move(a.datagram.payload), a.datagram.ecn};
      deliver(d);
    }
    for (auto &a : down_.receive(now)) {
      Datagram d{false, std::move(a.datagram.payload), a.datagram.ecn};
      deliver(d);
    }
    for (auto *c : {client.get(), server.get()}) {
      if (!c) continue;
      auto t = c->next_timeout();
      if (t && t->has_elapsed(now)) c->on_timeout(now);
    }
    return true;
  }

  template <class Pred>
  bool run_until(Pred &&done, uint64_t max_steps = 2'000'000) {
    for (uint64_t i = 0; i < max_steps; ++i) {
      if (done()) return true;
      if (!step()) return done();
    }
    return done();
  }

  // The server's own limits (it is made with the client's first datagram).
  void set_server_limits(const Limits &l) { server_cfg_.limits = l; }

  bool handshake() {
    return run_until([&] { return client->is_handshake_confirmed() && server && server->is_handshake_confirmed(); });
  }

  // The server's Retry before it creates its connection.
  bool send_retry = false;
  // Whether steps give the connections the IDs they ask for.
  bool issue_ids = true;
  void top_up_ids(connection::Connection &c) {
    if (!c.interests().new_connection_id) return;
    auto r = c.on_new_connection_id(
        [&] {
          std::array<uint8_t, 8> b{};
          id_rng_.public_random_fill(b);
          return LocalId::try_from(Bytes(b.data(), b.size())).value();
        },
        [&](const LocalId &) {
          connection::id::ResetToken t{};
          id_rng_.public_random_fill(t);
          return t;
        },
        std::nullopt, now);
    if (!r) panic("test connection IDs");
  }
  // The active path's transmission constraint as each side's 1-RTT packets
  // were built (before a probe lifts it), and why they were built.
  std::map<uint64_t, std::pair<transmission::Constraint, transmission::Mode>> client_constraints, server_constraints;
  // Every datagram the wire carried, client to server and back.
  std::vector<std::vector<uint8_t>> to_server_log, to_client_log;
  bool keep_log = false;
  // The room each poll_transmit gets, and the largest UDP payload the path
  // carries (larger datagrams are lost).
  size_t datagram_room = 1500;
  size_t path_mtu = SIZE_MAX;
  // Whether the path keeps the datagrams' ECN codepoints (a path that
  // clears them makes the sender's validation fail).
  bool carry_ecn = true;
  // Whether the wire from the server to the client is cut (nothing the
  // server sends arrives).
  bool server_to_client_cut = false;

  Timestamp now = Timestamp::from_micros(1'000'000);
  // Where the client's datagrams come from as the server sees them (a NAT
  // rebinding changes it), and the server's address.
  SocketAddress client_address = v4_addr(10, 0, 0, 1, 50000);
  SocketAddress server_address = v4_addr(10, 0, 0, 2, 443);
  std::unique_ptr<connection::Connection> client, server;
  RecordingSubscriber client_events, server_events;
  connection::DatagramEndpoint client_datagrams, server_datagrams;
  uint64_t dropped = 0, delivered = 0;

 private:
  struct Datagram {
    bool to_server;
    std::vector<uint8_t> bytes;
    ExplicitCongestionNotification ecn = ExplicitCongestionNotification::NotEct;
  };
  void flush(connection::Connection &c, bool from_client) {
    std::vector<uint8_t> buf(datagram_room);
    RecordingSubscriber &events = from_client ? client_events : server_events;
    auto &constraints = from_client ? client_constraints : server_constraints;
    for (int i = 0; i < 1000; ++i) {
      const ExplicitCongestionNotification ecn = c.transmit_ecn(c.path().handle, now);
      const transmission::Constraint constraint = c.path().transmission_constraint();
      const size_t sent_before = events.sent.size();
      const size_t n = c.poll_transmit(buf, now);
      for (size_t k = sent_before; k < events.sent.size(); ++k)
        if (events.sent[k].packet_type == recovery::event::PacketType::OneRtt)
          constraints[events.sent[k].packet_number] = {constraint, events.sent[k].transmission_mode};
      if (n == 0) break;
      std::vector<uint8_t> d(buf.begin(), buf.begin() + static_cast<long>(n));
      if (keep_log) (from_client ? to_server_log : to_client_log).push_back(d);
      launch(Datagram{from_client, std::move(d), ecn});
    }
  }
  void launch(Datagram d) {
    if (!d.to_server && server_to_client_cut) {
      ++dropped;
      return;
    }
    if (d.bytes.size() > path_mtu) {
      ++dropped;  // larger than the path carries
      return;
    }
    if (!carry_ecn) d.ecn = ExplicitCongestionNotification::NotEct;
    auto &link = d.to_server ? up_ : down_;
    if (link.send(now, {std::move(d.bytes), d.ecn}) == sim::Fate::Lost) ++dropped;
  }
  void deliver(Datagram &d) {
    ++delivered;
    if (d.to_server) {
      if (!server) {
        if (!create_server(d)) return;
      }
      server->on_datagram(d.bytes, path::Handle{client_address, server_address}, now, d.ecn);
    } else {
      client->on_datagram(d.bytes, path::Handle{server_address, client_address}, now, d.ecn);
    }
  }
  bool create_server(Datagram &d) {
    ConnectionInfo info{server_cfg_.remote_address, server_cfg_.local_address};
    connection::id::Format v(8);
    auto p = decode_packet(d.bytes, info, v);
    if (!p || p.value().value.kind != ProtectedPacket::Kind::Initial || d.bytes.size() < 1200) return false;
    const ProtectedPacket &pk = p.value().value;
    std::array<uint8_t, 8> lid{};
    srng_.public_random_fill(lid);
    if (send_retry) {
      // A gate in front of the server answers every Initial without its
      // token with a Retry (again, should the first be lost); the token is
      // the original destination ID, so the next Initial tells it.
      const bool valid = retry_sent_ && ct_equal(pk.token_bytes(), retry_odcid_);
      if (!valid) {
        if (!retry_sent_) {
          retry_odcid_.assign(pk.destination_connection_id().begin(), pk.destination_connection_id().end());
          retry_scid_.assign(lid.begin(), lid.end());
        }
        if (!pk.token_bytes().empty()) return false;  // a token, but not ours
        retry_sent_ = true;
        std::vector<uint8_t> out(200);
        Retry r;
        r.version = 1;
        r.destination_connection_id = *pk.source_connection_id();
        r.source_connection_id = Bytes(retry_scid_);
        r.retry_token = Bytes(retry_odcid_);
        out.resize(retry_encode(r, retry_odcid_, out));
        launch(Datagram{false, std::move(out)});
        return false;
      }
    }
    connection::ServerStart start;
    std::vector<uint8_t> dcid(pk.destination_connection_id().begin(), pk.destination_connection_id().end());
    std::vector<uint8_t> scid(pk.source_connection_id()->begin(), pk.source_connection_id()->end());
    start.client_source_id = scid;
    start.local_id = Bytes(lid.data(), lid.size());
    if (send_retry) {
      start.original_destination_id = retry_odcid_;
      start.retry_source_id = Bytes(retry_scid_);
      // The client now addresses the ID the Retry gave; the server keeps it.
      start.local_id = Bytes(retry_scid_);
    } else {
      start.original_destination_id = dcid;
    }
    auto s = connection::Connection::server(server_cfg_, start, now);
    if (!s) panic("test server connection");
    server = std::move(s.value());
    return true;
  }
  static size_t retry_encode(const Retry &r, const std::vector<uint8_t> &odcid, std::vector<uint8_t> &out);

 public:
  static size_t encode_retry_for_test(const Retry &r, const std::vector<uint8_t> &odcid, std::vector<uint8_t> &out) {
    return retry_encode(r, odcid, out);
  }

 private:
  sim::Link<std::vector<uint8_t>> up_, down_;
  SeededRng crng_, srng_;
  // A seed of its own, never either side's generator's, whose first
  // IDs an issued one would repeat (a fixed seed did for pairs 37 and 38).
  SeededRng id_rng_;
  connection::Config server_cfg_;
  bool retry_sent_ = false;
  std::vector<uint8_t> retry_odcid_, retry_scid_;
};

// The Retry packet's bytes with its integrity tag (RFC 9001 section 5.8).
inline size_t ConnectionPair::retry_encode(const Retry &r, const std::vector<uint8_t> &odcid,
                                           std::vector<uint8_t> &out) {
  std::vector<uint8_t> pkt;
  pkt.push_back(0xf0);
  for (int s = 24; s >= 0; s -= 8) pkt.push_back(static_cast<uint8_t>(r.version >> s));
  pkt.push_back(static_cast<uint8_t>(r.destination_connection_id.size()));
  pkt.insert(pkt.end(), r.destination_connection_id.begin(), r.destination_connection_id.end());
  pkt.push_back(static_cast<uint8_t>(r.source_connection_id.size()));
  pkt.insert(pkt.end(), r.source_connection_id.begin(), r.source_connection_id.end());
  pkt.insert(pkt.end(), r.retry_token.begin(), r.retry_token.end());
  std::vector<uint8_t> pseudo;
  pseudo.push_back(static_cast<uint8_t>(odcid.size()));
  pseudo.insert(pseudo.end(), odcid.begin(), odcid.end());
  pseudo.insert(pseudo.end(), pkt.begin(), pkt.end());
  const auto tag = crypto::RetryKey::generate_tag(pseudo);
  pkt.insert(pkt.end(), tag.begin(), tag.end());
  std::copy(pkt.begin(), pkt.end(), out.begin());
  return pkt.size();
}

}  // namespace quic::test
