// Runs a connection on a plain UDP socket on loopback, as the endpoint will:
// datagrams in, datagrams out, the connection's timer on the socket's poll.
// Also the test-only HTTP/3 shim the independent peers need to talk to us:
// SETTINGS on a control stream, static-table QPACK, one GET and its body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../recovery_harness.h"
#include "quic/connection_machine.h"

namespace quic::test {

inline Timestamp udp_now() {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  return Timestamp::from_micros(static_cast<uint64_t>(us) + 1);
}

inline SocketAddress udp_loopback(uint16_t port) { return v4_addr(127, 0, 0, 1, port); }

class UdpSocket {
 public:
  UdpSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  UdpSocket(const UdpSocket &) = delete;
  UdpSocket &operator=(const UdpSocket &) = delete;
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  void send_to(uint16_t port, const uint8_t *p, size_t n) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd_, p, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  // One datagram within `ms`, with the sender's port.
  std::optional<std::pair<std::vector<uint8_t>, uint16_t>> receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    sockaddr_in a{};
    socklen_t l = sizeof a;
    const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&a), &l);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return std::make_pair(std::move(buf), ntohs(a.sin_port));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A UDP peer is up once a datagram of an unknown version gets a Version
// Negotiation packet back.
inline bool udp_peer_ready(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  UdpSocket s;
  std::vector<uint8_t> probe(1200, 0);
  const uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 7, 6, 5, 4, 3, 2, 1};
  std::copy(std::begin(head), std::end(head), probe.begin());
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    s.send_to(port, probe.data(), probe.size());
    if (auto r = s.receive(100)) {
      const auto &d = r->first;
      if (d.size() >= 5 && (d[0] & 0x80) && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0) return true;
    }
  }
  return false;
}

// Sends and receives for one connection until `done` holds, the
// connection finishes, or the wall-clock limit passes.
inline bool udp_run(connection::Connection &c, UdpSocket &s, uint16_t peer_port, const std::function<bool()> &done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> out(1500);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    if (c.state() == connection::State::Finished) return done();
    for (int i = 0; i < 64; ++i) {
      const size_t n = c.poll_transmit(out, udp_now());
      if (n == 0) break;
      s.send_to(peer_port, out.data(), n);
    }
    int wait_ms = 50;
    if (auto t = c.next_timeout()) {
      const Timestamp now = udp_now();
      const uint64_t us = t->as_micros() > now.as_micros() ? t->as_micros() - now.as_micros() : 0;
      wait_ms = static_cast<int>(std::min<uint64_t>(50, us / 1000 + 1));
    }
    if (auto r = s.receive(wait_ms)) {
      c.on_datagram(r->first, udp_now());
      // Drain what else is queued before sending again.
      while (auto more = s.receive(0)) c.on_datagram(more->first, udp_now());
    }
    if (auto t = c.next_timeout(); t && t->has_elapsed(udp_now())) c.on_timeout(udp_now());
  }
  return done();
}

// ---------------------------------------------------------------------------
// HTTP/3, just enough for one request.

namespace h3 {

inline void put_varint(std::vector<uint8_t> &out, uint64_t v) {
  uint8_t b[8];
  EncoderBuffer e(b, sizeof b);
  e.write_varint(VarInt::unchecked(v));
  out.insert(out.end(), b, b + e.len());
}

inline std::vector<uint8_t> frame(uint64_t type, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> f;
  put_varint(f, type);
  put_varint(f, payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A field line with a static name reference and a literal value (RFC 9204
// section 4.5.4), for names whose index is below 16.
inline void literal_with_static_name(std::vector<uint8_t> &out, uint8_t index, const std::string &value) {
  out.push_back(static_cast<uint8_t>(0x50 | index));
  out.push_back(static_cast<uint8_t>(value.size()));  // no Huffman, below 128
  out.insert(out.end(), value.begin(), value.end());
}

// GET path at authority: the HEADERS frame.
inline std::vector<uint8_t> get_request(const std::string &authority, const std::string &path) {
  std::vector<uint8_t> fs{0x00, 0x00};         // required insert count 0, base 0
  fs.push_back(0xc0 | 17);                     // :method GET
  fs.push_back(0xc0 | 23);                     // :scheme https
  literal_with_static_name(fs, 1, path);       // :path
  literal_with_static_name(fs, 0, authority);  // :authority
  return frame(0x01, fs);
}

// HEADERS with :status 200, then one DATA frame.
inline std::vector<uint8_t> ok_response(const std::vector<uint8_t> &body) {
  std::vector<uint8_t> out = frame(0x01, {0x00, 0x00, 0xc0 | 25});
  const auto d = frame(0x00, body);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

// The three unidirectional streams' first bytes: control with an empty
// SETTINGS frame, the QPACK encoder and decoder streams.
inline std::vector<uint8_t> control_stream() {
  std::vector<uint8_t> s{0x00};
  const auto f = frame(0x04, {});
  s.insert(s.end(), f.begin(), f.end());
  return s;
}

// Reads a response's frames: the status from an indexed static :status
// (or a literal one) and the DATA bytes.
struct Response {
  std::vector<uint8_t> raw;
  std::optional<int> status;
  uint64_t body_bytes = 0;
  bool complete = false;  // every frame whole
  void parse() {
    DecoderBuffer d(Bytes(raw.data(), raw.size()));
    body_bytes = 0;
    complete = true;
    while (!d.is_empty()) {
      auto t = d.take_varint();
      if (!t) return void(complete = false);
      auto l = d.take_varint();
      if (!l) return void(complete = false);
      if (d.len() < l.value().value()) return void(complete = false);
      Bytes payload = d.bytes().first(l.value().value());
      d = DecoderBuffer(d.bytes().subspan(l.value().value()));
      if (t.value().value() == 0x00) body_bytes += payload.size();
      if (t.value().value() == 0x01 && payload.size() >= 3) {
        const uint8_t f = payload[2];
        if (f == (0xc0 | 25))
          status = 200;
        else if (f == (0xc0 | 27))
          status = 404;
        else if ((f & 0xc0) == 0xc0)
          status = 0;  // some other static status
        else if ((f & 0xf0) == 0x50 && payload.size() >= 7)
          status = std::stoi(std::string(payload.begin() + 4, payload.begin() + 7));
      }
    }
  }
};

}  // namespace h3

// Writes everything in `data` on the stream (and a FIN when asked), as far
// as the send buffer takes it now; returns how much was taken.
// `to` bounds the bytes written (the FIN only goes with the data's end).
inline size_t stream_write(stream::StreamManager &m, uint64_t id, const std::vector<uint8_t> &data, size_t from,
                           bool fin, const wuk::rt::Context &cx, size_t to = SIZE_MAX) {
  to = std::min(to, data.size());
  fin = fin && to == data.size();
  if (from >= to && !fin) return 0;
  std::vector<wuk::Bytes> v;
  if (from < to) v.push_back(wuk::Bytes::copy_from(data.data() + from, to - from));
  stream::ops::Request r;
  if (!v.empty()) r.send(v);
  if (fin) r.finish();
  auto resp = m.poll_request(id, r, &cx);
  if (!resp || !resp.value().tx) return 0;
  return resp.value().tx->consumed_bytes;
}

// Appends what the stream has; true once its FIN was read.
inline bool stream_read(stream::StreamManager &m, uint64_t id, std::vector<uint8_t> &into, const wuk::rt::Context &cx) {
  for (;;) {
    std::vector<wuk::Bytes> in(8);
    stream::ops::Request r;
    r.receive(in);
    auto resp = m.poll_request(id, r, &cx);
    if (!resp || !resp.value().rx) return false;
    for (size_t i = 0; i < resp.value().rx->consumed_chunks; ++i)
      into.insert(into.end(), in[i].span().begin(), in[i].span().end());
    if (resp.value().rx->status == stream::ops::Status::Finished) return true;
    if (resp.value().rx->consumed_chunks == 0) return false;
  }
}

}  // namespace quic::test
