// The endpoint: datagrams to their connections, server connections from
// Initials, the answers to strangers, wake-ups, timers and transmission,
// and the connection container's interest lists.
#include "endpoint/endpoint_impl.h"

#include <algorithm>
#include <cstring>

namespace quic::endpoint {

namespace {

using L = endpoint::Location;

constexpr size_t MAX_CONNECTION_ID_LEN_EP = 20;

connection::Error endpoint_unspecified_error() { return connection::Error::of(connection::Error::Kind::Unspecified); }

// Datagrams of one receive entry share the first timestamp of the call.
Timestamp endpoint_now(const quic::Clock &clock) { return clock.get_time(); }

}  // namespace

void detail::EndpointState::close() {
  std::vector<wuk::rt::Waker> ws;
  {
    std::lock_guard l(m);
    closed = true;
    ws.swap(waiters);
  }
  for (auto &w : ws) w.wake();
}

Endpoint::Endpoint(EndpointConfig cfg, std::optional<wuk::rt::Receiver<Request>> requests,
                   std::optional<wuk::rt::UnboundedSender<api::Connection>> accepted,
                   std::shared_ptr<detail::EndpointState> state, WakeupQueue wakeups)
    : cfg_(std::move(cfg)),
      mapper_(random_, cfg_.role),
      requests_(std::move(requests)),
      accepted_(std::move(accepted)),
      state_(std::move(state)),
      wakeups_(std::move(wakeups)),
      ends_wake_(wakeups_.handle(HANDLE_DROPPED_ID)) {
  if (is_server()) {
    tokens_.emplace(address_token::Provider(cfg_.token_period).start());
    limiter_ = cfg_.limiter ? cfg_.limiter : std::make_shared<endpoint_limits::Limits>();
    gate_.emplace(cfg_.ids, *tokens_, *limiter_, random_);
  }
}

Endpoint::~Endpoint() {
  closed_ = true;
  close_all(connection::Error::of(connection::Error::Kind::EndpointClosing));
  // Attempts still waiting hear EndpointClosing; their senders go with the map.
  for (auto &[id, w] : waiters_) w.send(ConnectResult(err(connection::Error::of(connection::Error::Kind::EndpointClosing))));
  waiters_.clear();
  if (requests_) {
    requests_->close();
    while (true) {
      auto r = requests_->try_recv();
      if (r.is_err()) break;
      r.value().answer.send(ConnectResult(err(connection::Error::of(connection::Error::Kind::EndpointClosing))));
    }
  }
  if (state_) state_->close();
}

void Endpoint::close_all(const connection::Error &e) {
  for (auto &[id, n] : nodes_) {
    std::lock_guard l(n->m);
    if (n->conn) {
      n->conn->close_with(e, io::now());
      n->final_error = n->conn->error() ? *n->conn->error() : e;
    }
    n->datagram_waker.wake();
    n->datagram_waker = {};
  }
}

bool Endpoint::is_open() const {
  if (!nodes_.empty()) return true;
  if (is_server()) return accepted_ && !accepted_->is_closed();
  return requests_.has_value();
}

// ---------------------------------------------------------------------------
// The container's interest lists

namespace {
// What every step under a node's lock ends with: its interests, the IDs
// it asks for, the DATAGRAM reader's wake.
template <class Config>
connection::Interests after_step(detail::Node &n, Config &cfg, Timestamp pass_now) {
  connection::Interests i = n.conn->interests();
  if (i.new_connection_id) {
    // Our IDs for the peer: the endpoint's format and reset tokens, routed
    // here through the shared tables the connection's registry updates.
    const ConnectionInfo info{n.conn->path().handle.remote, n.conn->path().handle.local};
    auto r = n.conn->on_new_connection_id([&] { return cfg.ids.generate(info); },
                                          [](const LocalId &id) {
                                            return provider::stateless_reset_token::Random().generate(id);
                                          },
                                          cfg.ids.lifetime(), pass_now);
    if (!r)
      n.conn->close_with(connection::Error::from_transport(transport::Error::from_code(
                             transport::error::INTERNAL_ERROR, "Generated connection ID was already in use")),
                         pass_now);
    i = n.conn->interests();
  }
  // A datagram reader waits for what this step received.
  if (n.datagram_waker && (n.datagrams.received() != n.datagrams_seen || n.conn->error())) {
    n.datagrams_seen = n.datagrams.received();
    n.datagram_waker.wake();
    n.datagram_waker = {};
  }
  return i;
}
}  // namespace

template <class F>
void Endpoint::with_connection(const NodePtr &n, F &&f, const bool &front) {
  connection::Interests i;
  {
    std::lock_guard l(n->m);
    if (!n->conn) return;
    f(*n->conn);
    i = after_step(*n, cfg_, pass_now_);
  }
  update_interests(n, i, front);
}

void Endpoint::update_interests(const NodePtr &n, const connection::Interests &i, bool front) {
  if (n->done) return;
  if (i.transmission != n->in_transmission) {
    n->in_transmission = i.transmission;
    if (i.transmission) {
      if (front) transmission_.push_front(n->internal_id);
      else transmission_.push_back(n->internal_id);
    }
    // Unlinked lazily: the transmission pass skips nodes no longer in it.
  }
  if (i.timeout != n->timeout) {
    if (n->timeout) timeouts_.erase(n->timeout_it);
    n->timeout = i.timeout;
    if (i.timeout) n->timeout_it = timeouts_.emplace(*i.timeout, n->internal_id);
  }
  if (i.accept && n->stage == detail::Node::Stage::Handshaking) {
    {
      std::lock_guard l(n->m);
      n->conn->mark_accepted();
    }
    n->stage = detail::Node::Stage::HandedOut;
    if (handshaking_) --handshaking_;
    api::Connection handle(n);
    if (is_server()) {
      if (accepted_) {
        // A closed queue gives the handle back; dropping it closes the
        // connection (it was the only one).
        auto r = accepted_->send(std::move(handle));
        (void)r;
      }
    } else if (auto it = waiters_.find(n->internal_id); it != waiters_.end()) {
      auto w = std::move(it->second);
      waiters_.erase(it);
      w.send(ConnectResult(std::move(handle)));
    }
  }
  if (i.finalization) {
    finalize(n);
  }
}

void Endpoint::finalize(const NodePtr &n) {
  if (n->done) return;
  n->done = true;
  std::optional<connection::Error> e;
  {
    std::lock_guard l(n->m);
    if (n->conn) {
      e = n->conn->error();
      n->final_error = e ? *e : connection::Error::closed(L::Local);
      n->conn->wake_streams();
      n->conn->forget_peer_reset_tokens();
    }
    n->datagram_waker.wake();
    n->datagram_waker = {};
  }
  if (auto it = waiters_.find(n->internal_id); it != waiters_.end()) {
    auto w = std::move(it->second);
    waiters_.erase(it);
    w.send(ConnectResult(err(e ? *e : connection::Error::closed(L::Local))));
  }
  if (n->stage != detail::Node::Stage::HandedOut && handshaking_) --handshaking_;
  if (n->timeout) timeouts_.erase(n->timeout_it);
  n->timeout.reset();
  n->in_transmission = false;
  for (const auto &id : n->local_ids) mapper_.maps().remove_local_id(id);
  mapper_.remove_initial_id(n->internal_id);
  done_.push_back(n);
}

// ---------------------------------------------------------------------------
// Wake-ups

io::Endpoint::Wakeups Endpoint::poll_wakeups(wuk::rt::Context &cx, const quic::Clock &clock) {
  if (closed_) return Wakeups::Closed;
  size_t handled = 0;
  const Timestamp now = endpoint_now(clock);
  pass_now_ = now;
  // New client connections.
  if (requests_) {
    while (true) {
      auto p = requests_->poll_recv(cx);
      if (p.is_pending()) break;
      auto r = p.take();
      if (!r) {
        requests_.reset();  // the client is gone
        break;
      }
      create_client_connection(std::move(*r), now);
      ++handled;
    }
  }
  woken_.clear();
  ends_wake_->wakeup_handled();
  wakeups_.poll_pending_wakeups(woken_, cx);
  for (uint64_t id : woken_) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) continue;
    NodePtr n = it->second;
    n->wakeup->wakeup_handled();
    with_connection(n, [&](connection::Connection &c) {
      if (n->close_request) {
        c.close(*n->close_request, now);
        n->close_request.reset();
      }
      if (n->graceful_close) {
        c.close_gracefully(now);
        n->graceful_close = false;
      }
      if (n->keep_alive_request) {
        c.keep_alive(*n->keep_alive_request, now);
        n->keep_alive_request.reset();
      }
    });
    ++handled;
  }
  woken_.clear();
  done_.clear();
  // The application let go of both ends and every connection has ended.
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->second->done) it = nodes_.erase(it);
    else ++it;
  }
  if (!is_open() || (nodes_.empty() && state_ && state_->close_requested())) {
    closed_ = true;
    return Wakeups::Closed;
  }
  return handled ? Wakeups::Ready : Wakeups::Pending;
}

// ---------------------------------------------------------------------------
// Receiving

void Endpoint::receive(io::RxQueue &rx, const quic::Clock &clock) {
  std::optional<Timestamp> now;
  local_ = rx.local_address();
  rx.for_each([&](const io::RxDatagram &d) {
    if (!now) {
      now = endpoint_now(clock);
      pass_now_ = *now;
    }
    Run run;
    d.for_each_segment([&](std::span<uint8_t> seg) { on_datagram(d, seg, *now, run); });
    end_run(run);
  });
  wake_held();
  for (auto &n : done_) nodes_.erase(n->internal_id);
  done_.clear();
}

void Endpoint::wake_held() {
  std::vector<wuk::rt::Waker> &wakes = wake_scratch_;
  for (auto &n : holding_) {
    n->holding_wakes = false;
    n->held_datagrams = 0;
    std::lock_guard l(n->m);
    if (!n->conn) continue;
    n->conn->hold_wakes(false);
    n->conn->take_held_wakes(wakes);
  }
  holding_.clear();
  for (auto &w : wakes) w.wake();
  wakes.clear();
}

void Endpoint::on_received(const io::RxDatagram &d, Timestamp now) {
  pass_now_ = now;
  Run run;
  d.for_each_segment([&](std::span<uint8_t> seg) { on_datagram(d, seg, now, run); });
  end_run(run);
  wake_held();
  for (auto &n : done_) nodes_.erase(n->internal_id);
  done_.clear();
}

std::optional<std::vector<uint8_t>> Endpoint::any_local_id() const {
  for (const auto &[id, n] : nodes_)
    if (!n->local_ids.empty()) return std::vector<uint8_t>(n->local_ids[0].bytes().begin(), n->local_ids[0].bytes().end());
  return std::nullopt;
}

bool Endpoint::stateless_reset_check(std::span<uint8_t> bytes, Timestamp now) {
  // Any datagram of 16 bytes or more, long header or short: other QUIC
  // versions may send their resets with a long header (RFC 9000 section
  // 10.3), and the token is the only proof that counts.
  auto token = stateless_reset_token(bytes);
  return token && reset_by_token(*token, now);
}

bool Endpoint::reset_by_token(const connection::id::ResetToken &token, Timestamp now) {
  // Lock order: the table's mutex is taken and let go inside the lookup,
  // before the connection's lock; a connection's registries take it under
  // their connection's lock, so neither waits for the other while holding
  // its own.
  if (mapper_.maps().reset_token_count() == 0) return false;
  auto id = mapper_.remove_internal_connection_id_by_stateless_reset_token(token);
  if (!id) return false;
  auto it = nodes_.find(*id);
  if (it == nodes_.end() || it->second->done) return false;
  with_connection(it->second, [&](connection::Connection &c) {
    c.close_with(connection::Error::of(connection::Error::Kind::StatelessReset), now);
  });
  return true;
}

void Endpoint::flush_run(Run &run) {
  if (!run.node || run.held == 0) return;
  std::array<connection::Connection::RxSegment, RUN_BATCH> segs;
  for (size_t i = 0; i < run.held; ++i) segs[i] = {run.bytes[i], &*run.decoded[i]};
  const size_t held = run.held;
  run.held = 0;
  run.node->conn->on_datagrams(std::span(segs.data(), held), run.from, run.now, run.ecn);
}

void Endpoint::end_run(Run &run) {
  if (!run.node) return;
  flush_run(run);
  const NodePtr n = std::move(run.node);
  const connection::Interests i = after_step(*n, cfg_, pass_now_);
  const auto foreign = n->conn->take_foreign_reset();
  run.lock.unlock();
  run.lock = {};
  update_interests(n, i, false);
  // A packet it could not open carried another connection's reset token:
  // that connection is reset, with this one's lock let go.
  if (foreign) reset_by_token(*foreign, run.now);
  // A long batch still hands its wakes over now and then, so readers and
  // writers keep pace with the endpoint.
  n->held_datagrams += run.count;
  run.count = 0;
  if (n->held_datagrams >= WAKE_EVERY_DATAGRAMS) {
    n->held_datagrams = 0;
    {
      std::lock_guard l(n->m);
      if (n->conn) n->conn->take_held_wakes(wake_scratch_);
    }
    for (auto &w : wake_scratch_) w.wake();
    wake_scratch_.clear();
  }
}

void Endpoint::on_datagram(const io::RxDatagram &d, std::span<uint8_t> bytes, Timestamp now, Run &run) {
  if (cfg_.subscriber) cfg_.subscriber->on_endpoint_datagram_received(bytes.size());
  if (is_server() && !gate_->negotiate(d.remote, d.local, bytes)) return dropped(bytes.size(), "UnsupportedVersion");
  ConnectionInfo info{d.remote, d.local};
  auto decoded = decode_packet(bytes, info, cfg_.ids);
  if (decoded.is_err()) {
    end_run(run);
    if (!stateless_reset_check(bytes, now)) dropped(bytes.size(), "DecodingFailed");
    return;
  }
  const ProtectedPacket &p = decoded.value().value;
  if (is_server()) {
    if (!gate_->precheck(p)) return dropped(bytes.size(), "InvalidDestinationConnectionId");
  } else {
    const size_t len = p.destination_connection_id().size();
    if (len < 4 || len > MAX_CONNECTION_ID_LEN_EP) return dropped(bytes.size(), "InvalidDestinationConnectionId");
  }
  const Bytes dcid = p.destination_connection_id();
  // In 8-byte words (the last one overlapping the one before): a memcmp
  // call here, for every segment of a batch, was as costly as the rest of
  // the run's test.
  const auto same_id = [&] {
    const size_t n = dcid.size();
    if (n != run.dcid_len) return false;
    const uint8_t *a = dcid.data(), *b = run.dcid.data();
    if (n < 8) return std::equal(a, a + n, b);
    uint64_t diff = 0;
    const auto word = [](const uint8_t *q) {
      uint64_t w;
      std::memcpy(&w, q, 8);
      return w;
    };
    for (size_t i = 0; i + 8 <= n; i += 8) diff |= word(a + i) ^ word(b + i);
    diff |= word(a + n - 8) ^ word(b + n - 8);
    return diff == 0;
  };
  if (run.node && same_id()) {
    run.bytes[run.held] = bytes;
    run.decoded[run.held] = decoded.value();
    ++run.count;
    if (++run.held == RUN_BATCH) {
      flush_run(run);
      if (run.count >= WAKE_EVERY_DATAGRAMS || run.node->conn->state() != run.state) end_run(run);
    }
    return;
  }
  end_run(run);
  if (auto found = mapper_.lookup_internal_connection_id(dcid)) {
    auto it = nodes_.find(found->first);
    if (it != nodes_.end() && !it->second->done) {
      const NodePtr n = it->second;
      const bool first = !n->holding_wakes;
      std::unique_lock l(n->m);
      if (n->conn) {
        connection::Connection &c = *n->conn;
        if (first) c.hold_wakes(true);
        c.on_datagram(bytes, path::Handle{d.remote, d.local}, now, d.ecn, &decoded.value());
        run.node = n;
        run.lock = std::move(l);
        run.state = c.state();
        run.count = 1;
        run.from = path::Handle{d.remote, d.local};
        run.ecn = d.ecn;
        run.now = now;
        run.held = 0;
        run.dcid_len = dcid.size() <= run.dcid.size() ? dcid.size() : 0;
        std::copy_n(dcid.begin(), run.dcid_len, run.dcid.begin());
      } else {
        l.unlock();
      }
      if (first) {
        n->holding_wakes = true;
        holding_.push_back(n);
      }
      if (run.node && (run.count >= WAKE_EVERY_DATAGRAMS || run.dcid_len == 0)) end_run(run);
      return;
    }
  }
  if (!is_server() || p.kind != ProtectedPacket::Kind::Initial) {
    if (!stateless_reset_check(bytes, now)) dropped(bytes.size(), "UnknownDestinationConnectionId");
    return;
  }
  ServerGate::Counts counts{handshaking_, nodes_.size(), accepted_ && !accepted_->is_closed()};
  auto accept = gate_->on_unknown_initial(d.remote, d.local, bytes.size(), p, counts, now);
  if (!accept) return dropped(bytes.size(), "UnknownServerInitial");
  create_server_connection(d, bytes, p, *accept, now);
}

connection::DatagramEndpoint *Endpoint::node_datagrams(detail::Node &n) {
  if (!cfg_.datagrams) return nullptr;
  if (!cfg_.datagram_provider) return &n.datagrams;
  std::weak_ptr<WakeupHandle> w = n.wakeup;
  n.datagram_provider = cfg_.datagram_provider([w] {
    if (auto h = w.lock()) h->wakeup();
  });
  return n.datagram_provider ? n.datagram_provider.get() : &n.datagrams;
}

void Endpoint::create_server_connection(const io::RxDatagram &d, std::span<uint8_t> bytes, const ProtectedPacket &p,
                                        const ServerGate::Accept &a, Timestamp now) {
  auto scid = p.source_connection_id();
  if (!scid || scid->size() > MAX_CONNECTION_ID_LEN_EP) return;
  const uint64_t id = internal_ids_.generate_id();
  auto n = std::make_shared<detail::Node>(id, wakeups_.handle(id), cfg_.datagram_queue, cfg_.datagram_receive_queue);
  n->datagrams_enabled = cfg_.datagrams;
  connection::Config c;
  c.limits = cfg_.limits;
  c.server = *cfg_.server_tls;
  c.local_address = d.local;
  c.remote_address = d.remote;
  c.rng = &random_;
  c.subscriber = cfg_.subscriber.get();
  c.datagrams = node_datagrams(*n);
  c.local_id_len = cfg_.ids.len();
  c.close_formatter = cfg_.close_formatter;
  c.congestion = cfg_.congestion;
  c.mtu = mtu_;
  c.maps = mapper_.shared_maps().get();
  c.maps_owner = mapper_.shared_maps();
  c.internal_id = id;
  const auto reset = provider::stateless_reset_token::Random().generate(a.local_id);
  Token token;
  token.bytes = reset;
  std::vector<uint8_t> odcid(a.original_dcid.bytes().begin(), a.original_dcid.bytes().end());
  std::vector<uint8_t> client_scid(scid->begin(), scid->end());
  std::vector<uint8_t> local(a.local_id.bytes().begin(), a.local_id.bytes().end());
  std::optional<Bytes> retry_source;
  std::vector<uint8_t> retry_bytes;
  if (a.retry_source_id) {
    retry_bytes.assign(a.retry_source_id->bytes().begin(), a.retry_source_id->bytes().end());
    retry_source = Bytes(retry_bytes);
  }
  connection::ServerStart start{odcid, client_scid, local, retry_source, token};
  auto made = connection::Connection::server(std::move(c), start, now);
  if (made.is_err()) return;
  n->conn = std::move(made).value();
  n->conn->on_datagram(bytes, path::Handle{d.remote, d.local}, now, d.ecn);
  if (n->conn->state() == connection::State::Finished || n->conn->state() == connection::State::Draining) return;
  // Routed from now on: our ID, and the client's first ID for the Initials
  // it repeats before it hears from us.
  if (!mapper_.maps().insert_local_id(a.local_id, id)) return;
  n->local_ids.push_back(a.local_id);
  if (!a.retry_source_id) mapper_.try_insert_initial_id(a.original_dcid, id);
  nodes_.emplace(id, n);
  ++handshaking_;
  connection::Interests i;
  {
    std::lock_guard l(n->m);
    i = n->conn->interests();
  }
  update_interests(n, i, false);
}

void Endpoint::create_client_connection(Request r, Timestamp now) {
  auto fail = [&](connection::Error e) {
    if (cfg_.subscriber) {
      if (r.connect.deduplicate()) cfg_.subscriber->on_endpoint_connection_attempt_deduplicated();
      cfg_.subscriber->on_endpoint_connection_attempt_failed(e);
    }
    r.answer.send(ConnectResult(err(std::move(e))));
  };
  if (closed_) return fail(connection::Error::of(connection::Error::Kind::EndpointClosing));
  if (!r.connect.server_name() || r.connect.server_name()->empty())
    return fail(connection::Error::invalid_configuration("a connection request needs a server name"));
  if (r.connect.deduplicate()) {
    // Subscribers hear why; the caller's attempt ends Unspecified.
    if (cfg_.subscriber) {
      cfg_.subscriber->on_endpoint_connection_attempt_deduplicated();
      cfg_.subscriber->on_endpoint_connection_attempt_failed(connection::Error::invalid_configuration(
          "Requested connection deduplication which is not supported without (unstable) dc provider configured"));
    }
    r.answer.send(ConnectResult(err(endpoint_unspecified_error())));
    return;
  }
  const uint64_t id = internal_ids_.generate_id();
  auto n = std::make_shared<detail::Node>(id, wakeups_.handle(id), cfg_.datagram_queue, cfg_.datagram_receive_queue);
  n->datagrams_enabled = cfg_.datagrams;
  n->server_name = *r.connect.server_name();
  connection::Config c;
  c.limits = cfg_.limits;
  c.client = *cfg_.client_tls;
  c.server_name = *r.connect.server_name();
  c.local_address = local_;
  c.remote_address = r.connect.remote_address();
  c.rng = &random_;
  c.subscriber = cfg_.subscriber.get();
  c.datagrams = node_datagrams(*n);
  c.local_id_len = cfg_.ids.len();
  c.close_formatter = cfg_.close_formatter;
  c.congestion = cfg_.congestion;
  c.mtu = mtu_;
  c.maps = mapper_.shared_maps().get();
  c.maps_owner = mapper_.shared_maps();
  c.internal_id = id;
  auto made = connection::Connection::client(std::move(c), now);
  if (made.is_err()) return fail(made.error());
  n->conn = std::move(made).value();
  auto lid = LocalId::try_from(n->conn->local_id());
  if (lid.is_err() || !mapper_.maps().insert_local_id(lid.value(), id)) return fail(endpoint_unspecified_error());
  n->local_ids.push_back(lid.value());
  nodes_.emplace(id, n);
  ++handshaking_;
  waiters_.emplace(id, std::move(r.answer));
  connection::Interests i;
  {
    std::lock_guard l(n->m);
    i = n->conn->interests();
  }
  update_interests(n, i, false);
}

// ---------------------------------------------------------------------------
// Transmitting

void Endpoint::transmit(io::TxQueue &tx, const quic::Clock &clock) {
  const Timestamp now = endpoint_now(clock);
  pass_now_ = now;
  // Expired timers (a timer whose target is less than now + 1 ms is due).
  std::vector<NodePtr> due;
  for (auto it = timeouts_.begin(); it != timeouts_.end() && it->first.has_elapsed(now); ++it) {
    auto n = nodes_.find(it->second);
    if (n != nodes_.end()) due.push_back(n->second);
  }
  for (auto &n : due) with_connection(n, [&](connection::Connection &c) { c.on_timeout(now); });
  // Connections with something to send, in list order; one that fills the
  // transmit side goes first next time.
  bool full = false;
  size_t rounds = transmission_.size();
  while (rounds-- > 0 && !full) {
    const uint64_t id = transmission_.front();
    transmission_.pop_front();
    auto it = nodes_.find(id);
    if (it == nodes_.end()) continue;
    NodePtr n = it->second;
    if (!n->in_transmission || n->done) continue;
    n->in_transmission = false;
    bool stopped = false;
    with_connection(
        n,
        [&](connection::Connection &c) {
          // The turn's 1-RTT packets are sealed a batch at a time: before
          // the queue hands an entry to the socket and when the turn ends
          // (also when it ends by a panic), so nothing leaves unsealed and
          // nothing waits past the connection's lock. A seal that fails
          // there ends the process (the destructor's noexcept) rather than
          // let the entry go out in plaintext.
          struct Batch {
            connection::Connection &c;
            io::TxQueue &tx;
            Batch(connection::Connection &conn, io::TxQueue &q) : c(conn), tx(q) {
              c.batch_seals(true);
              tx.set_before_release([](void *p) { static_cast<connection::Connection *>(p)->flush_seals(); }, &c);
            }
            ~Batch() {
              tx.set_before_release(nullptr, nullptr);
              c.batch_seals(false);
            }
          } batch(c, tx);
          for (size_t burst = 0;; ++burst) {
            // Mostly the active path; a path that owes PATH_RESPONSE or
            // PATH_CHALLENGE gets its datagram first.
            const path::Handle to = c.next_transmit_path();
            io::TxHeader h{to.remote, is_server() ? to.local : SocketAddress{}, c.transmit_ecn(to, now),
                           c.next_datagram_is_mtu_probe(to)};
            auto r = tx.push(h, [&](std::span<uint8_t> out) { return c.poll_transmit(out, now, to); });
            // A connection with nothing more to write ends only its own
            // turn (the queue refuses an empty datagram); a full transmit
            // side ends the pass, and this connection goes first next time.
            if (r.is_err()) {
              if (r.error() == io::PushError::AtCapacity) full = stopped = true;
              break;
            }
            if (r.value() == 0) break;
            if (cfg_.subscriber) cfg_.subscriber->on_endpoint_datagram_sent(r.value(), burst);
          }
        },
        stopped);
  }
  if (gate_) gate_->on_transmit(tx);
  for (auto &n : done_) nodes_.erase(n->internal_id);
  done_.clear();
}

std::optional<Timestamp> Endpoint::next_expiration() {
  if (timeouts_.empty()) return std::nullopt;
  return timeouts_.begin()->first;
}

}  // namespace quic::endpoint
