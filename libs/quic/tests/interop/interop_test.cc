// Our connection against Debian's independent QUIC peers on loopback UDP:
// our client against its server (plain, with address validation by Retry,
// ChaCha20 only, through the lossy relay) fetching a generated body over
// HTTP/3, and its client fetching from our server connection while it
// updates keys. Skipped where the peer programs are not installed.
#include <algorithm>
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "../connection_harness.h"
#include "../stream_harness.h"
#include "udp_driver.h"
#include "udp_relay/relay.h"
#include "zul/testing/free_port.hpp"
#include "zul/testing/process.hpp"
#include "zul/testing/tshark.hpp"
#include "quic/endpoint.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"
#include "support/peer_skip.hpp"

namespace quic::test {
namespace {

using connection::State;

struct InteropServer {
  zul::testing::TempDir dir{"jov-quic-interop"};
  uint16_t port = zul::testing::free_port();
  std::unique_ptr<zul::testing::Process> proc;
  bool start(const std::vector<std::string> &options) {
    const auto &id = TestIdentity::get();
    std::ofstream(dir.path() / "key.pem") << id.key_pem;
    std::ofstream(dir.path() / "cert.pem") << id.cert_pem;
    std::vector<std::string> argv{"gtlsserver", "-q", "-d", dir.path().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), (dir.path() / "key.pem").string(),
                             (dir.path() / "cert.pem").string()});
    proc = std::make_unique<zul::testing::Process>(argv, dir.path());
    return proc->started() && udp_peer_ready(port);
  }
};

struct InteropClient {
  SeededRng rng{0x5eed};
  UdpSocket sock;
  std::unique_ptr<connection::Connection> conn;
  stream::test::TestWaker w;
  std::string key_log_path;  // NSS key log of the session, when set
  event::Subscriber *subscriber = nullptr;
  bool connect(uint16_t port, const std::string &server_name = "localhost") {
    connection::Config c;
    c.client = make_test_client({"h3"});
    c.subscriber = subscriber;
    if (!key_log_path.empty()) {
      auto b = tls::ClientBuilder().with_certificate(bytes_of(TestIdentity::get().cert_pem));
      if (!b) return false;
      const std::string path = key_log_path;
      auto built = std::move(b.value())
                       .with_application_protocols({"h3"})
                       .with_key_logging([path](std::string_view label, Bytes random, Bytes secret) {
                         std::ofstream(path, std::ios::app) << tls::key_log_line(label, random, secret) << "\n";
                       })
                       .build();
      if (!built) return false;
      c.client = built.value();
    }
    c.server_name = server_name;
    c.local_address = udp_loopback(sock.port());
    c.remote_address = udp_loopback(port);
    c.rng = &rng;
    auto r = connection::Connection::client(std::move(c), udp_now());
    if (!r) return false;
    conn = std::move(r.value());
    return udp_run(*conn, sock, port, [&] { return conn->is_handshake_confirmed(); });
  }
  // GET /n through the HTTP/3 shim: the status and the body's length.
  h3::Response get(uint16_t port, uint64_t n) {
    auto &m = *conn->streams();
    std::vector<uint64_t> uni;
    for (int i = 0; i < 3; ++i) {
      stream::OpenToken t;
      auto o = m.poll_open_local_stream(StreamType::Unidirectional, t, w.cx);
      if (!o.ready() || !o.value()) return {};
      uni.push_back(o.value().value());
    }
    stream_write(m, uni[0], h3::control_stream(), 0, false, w.cx);
    stream_write(m, uni[1], {0x02}, 0, false, w.cx);
    stream_write(m, uni[2], {0x03}, 0, false, w.cx);
    stream::OpenToken t;
    auto o = m.poll_open_local_stream(StreamType::Bidirectional, t, w.cx);
    if (!o.ready() || !o.value()) return {};
    const uint64_t id = o.value().value();
    const auto req = h3::get_request("localhost", "/" + std::to_string(n));
    size_t written = stream_write(m, id, req, 0, true, w.cx);
    h3::Response resp;
    bool fin = false;
    udp_run(
        *conn, sock, port,
        [&] {
          if (written < req.size()) written += stream_write(m, id, req, written, true, w.cx);
          fin = fin || stream_read(m, id, resp.raw, w.cx);
          return fin;
        },
        std::chrono::seconds(60));
    resp.parse();
    return resp;
  }
  void close(uint16_t port) {
    conn->close(application::Error{VarInt::unchecked(0x100)}, udp_now());  // H3_NO_ERROR
    udp_run(
        *conn, sock, port, [&] { return conn->close_packets_sent() > 0; }, std::chrono::seconds(2));
  }
};

bool interop_have(const char *program) {
  if (zul::testing::have_program(program)) return true;
  return false;
}

// What tshark must find in every capture of a whole exchange: each
// datagram dissects without a malformed packet, each packet opens with the
// key log, only QUIC version 1 in the long headers, the handshake's
// Initial and Handshake packets (and a Retry exactly when the server asked
// for one), HANDSHAKE_DONE, and 1-RTT packets carrying ACK and STREAM frames.
void interop_expect_capture(const zul::testing::QuicCapture &c, bool retry) {
  SCOPED_TRACE(c.describe());
  ASSERT_TRUE(c.error.empty()) << c.error;
  EXPECT_GT(c.datagrams, 10u);
  EXPECT_EQ(c.malformed, 0u);
  EXPECT_EQ(c.undecrypted, 0u);
  EXPECT_EQ(c.offload_batches, 0u);
  EXPECT_EQ(c.small_offload_batches, 0u);
  EXPECT_EQ(c.versions, std::set<uint32_t>{1});
  EXPECT_GT(c.long_types.count(0), 0u) << "no Initial";
  EXPECT_GT(c.long_types.count(2), 0u) << "no Handshake";
  EXPECT_EQ(c.long_types.count(3) > 0, retry) << "Retry";
  EXPECT_GE(c.count({0x1e}), 1u) << "HANDSHAKE_DONE";
  EXPECT_GT(c.count({0x02, 0x03}), 0u) << "ACK";
  EXPECT_GT(c.count({0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}), 0u) << "STREAM";
}

// A loopback capture sees a batch our sender passed to segmentation offload
// whole, however small: the capture of a first Handshake packet, a 1-RTT
// packet and a second Handshake packet, sent as segments of 200 and 108
// bytes, reads as one datagram whose short-header packet runs to its end
// and opens with no key. The reader tells such a batch by its segments and
// nothing else.
TEST(InteropCapture, SmallOffloadBatchesAreKnownByTheirSegments) {
  const std::vector<uint8_t> dcid(18, 0x53), other(18, 0x54), scid(16, 0xa1);
  // Packet bodies are zeros: no zero byte starts a packet (fixed bit clear).
  auto long_packet = [&](const std::vector<uint8_t> &to, size_t len) {
    std::vector<uint8_t> p{0xe0, 0, 0, 0, 1, static_cast<uint8_t>(to.size())};
    p.insert(p.end(), to.begin(), to.end());
    p.push_back(static_cast<uint8_t>(scid.size()));
    p.insert(p.end(), scid.begin(), scid.end());
    p.resize(len, 0);
    return p;
  };
  auto short_packet = [&](const std::vector<uint8_t> &to, size_t len) {
    std::vector<uint8_t> p{0x43};
    p.insert(p.end(), to.begin(), to.end());
    p.resize(len, 0);
    return p;
  };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char *name;
    std::vector<uint8_t> payload;
    size_t short_at;
    size_t segment;  // 0: not a batch
  } cases[] = {
      {"handshake and 1-RTT, then handshake", cat({long_packet(dcid, 108), short_packet(dcid, 92), long_packet(dcid, 108)}),
       108, 200},
      {"three short datagrams", cat({short_packet(dcid, 60), short_packet(dcid, 60), short_packet(dcid, 30)}), 0, 60},
      {"one datagram, its 1-RTT packet last", cat({long_packet(dcid, 108), short_packet(dcid, 200)}), 108, 0},
      {"the next segment to another ID", cat({long_packet(dcid, 108), short_packet(dcid, 92), long_packet(other, 108)}),
       108, 0},
      {"last segment longer than the first", cat({short_packet(dcid, 60), short_packet(dcid, 61)}), 0, 0},
      {"a boundary before the short packet only", cat({long_packet(dcid, 108), long_packet(dcid, 100), short_packet(dcid, 50)}),
       208, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zul::testing::offload_batch_segment(c.payload, c.short_at, dcid), c.segment) << c.name;
}

// Skips the capture check (with the reason) where tshark or the right to
// capture is missing; the run itself is checked either way.
bool interop_capturing(const zul::testing::LoopbackCapture &cap) {
  if (!zul::testing::peer_for_part(zul::testing::have_tshark(),
                                   "tshark is not installed (Debian package tshark): capture not checked"))
    return false;
  if (!cap.error().empty()) {
    std::printf("capture not checked: %s\n", cap.error().c_str());
    return false;
  }
  return true;
}

// A loopback capture of the run against `port`, read by tshark with the
// key log when the run is over (see interop_expect_capture).
struct InteropCapture {
  zul::testing::TempDir dir{"jov-quic-interop-cap"};
  std::filesystem::path pcap = dir.path() / "lo.pcapng";
  std::filesystem::path keys = dir.path() / "keys.log";
  zul::testing::LoopbackCapture cap;
  uint16_t port;
  explicit InteropCapture(uint16_t p) : cap(pcap, p), port(p) {}
  // The capture when it can be checked (else why not is printed).
  std::optional<zul::testing::QuicCapture> read() {
    cap.stop();
    if (!interop_capturing(cap)) return std::nullopt;
    return zul::testing::read_quic_capture(pcap, keys, port);
  }
};

// The places a frame type may take in a packet of ours, in the order our
// payloads write them: a packet's frames must take non-decreasing places.
// Initial and Handshake packets: ACK, CRYPTO, PING, PADDING. 1-RTT
// packets: ACK, HANDSHAKE_DONE, MTU_PROBING_COMPLETE, CRYPTO,
// PATH_RESPONSE, PATH_CHALLENGE, NEW_CONNECTION_ID, RETIRE_CONNECTION_ID,
// DATAGRAM, then the stream manager's MAX_DATA, DATA_BLOCKED, the stream
// counts (an empty STREAM frame announcing the newest bidirectional stream
// after its STREAMS_BLOCKED), the streams' own frames, then PING and
// PADDING. Empty: a type our payloads never write there.
std::vector<int> interop_frame_places(bool one_rtt, uint64_t type) {
  if (!one_rtt) {
    switch (type) {
      case 0x02: case 0x03: return {1};
      case 0x06: return {2};
      case 0x01: return {3};
      case 0x00: return {4};
      default: return {};
    }
  }
  if (type >= 0x08 && type <= 0x0f) return {15, 19};  // STREAM
  switch (type) {
    case 0x02: case 0x03: return {1};
    case 0x1e: return {3};
    case 0xdc0002: return {5};
    case 0x06: return {6};
    case 0x1b: return {7};
    case 0x1a: return {8};
    case 0x18: return {9};
    case 0x19: return {10};
    case 0x30: case 0x31: return {11};
    case 0x10: return {12};
    case 0x14: return {13};
    case 0x16: return {14};
    case 0x12: return {16};
    case 0x17: return {17};
    case 0x13: return {18};
    case 0x04: case 0x05: case 0x11: case 0x15: return {19};  // a stream's RESET, STOP_SENDING and limits
    case 0x01: return {20};
    case 0x00: return {21};
    default: return {};
  }
}

std::string interop_frame_list(const zul::testing::QuicPacket &p) {
  std::string s;
  for (const uint64_t t : p.frames) {
    char b[24];
    std::snprintf(b, sizeof b, "%s0x%llx", s.empty() ? "" : " ", static_cast<unsigned long long>(t));
    s += b;
  }
  return s;
}

// Empty when the packet's frames come in our order; else what is wrong.
// A CONNECTION_CLOSE travels alone, padded or not.
std::string interop_frame_order_fault(const zul::testing::QuicPacket &p) {
  if (p.frames.empty()) return "no frames";
  if (p.frames[0] == 0x1c || p.frames[0] == 0x1d) {
    if (p.frames.size() == 1 || (p.frames.size() == 2 && p.frames[1] == 0x00)) return "";
    return "CONNECTION_CLOSE with other frames";
  }
  int place = 0;
  for (const uint64_t t : p.frames) {
    int next = -1;
    for (const int q : interop_frame_places(p.long_type < 0, t))
      if (q >= place) {
        next = q;
        break;
      }
    if (next < 0) {
      char b[64];
      std::snprintf(b, sizeof b, "frame 0x%llx out of order", static_cast<unsigned long long>(t));
      return b;
    }
    place = next;
  }
  return "";
}

// Our packets in a capture (those from our UDP port) against what our
// connection said it sent: every packet opens and puts its frames in our
// order; each space's numbers are exactly those of the packet-sent events
// (the CONNECTION_CLOSE packets aside, which take the next number and are
// repeated as they were); a number is left out only one at a time, in the
// Initial and Handshake spaces only before a loss-recovery probe, and the
// 1-RTT skips that are not a probe's come at least 30 packets apart (the
// skip countdown's floor). Returns the 1-RTT numbers left out.
// A capture can stop while our last datagrams are still on their way into
// it (the relay's stop does not drain its socket; dumpcap's count can rise on
// those datagrams before its sentinel is written), so the packets sent after
// the last one captured in a space are not expected; a number missing before
// it still fails.
size_t interop_expect_our_packets(const zul::testing::QuicPackets &got, const std::vector<event::PacketSent> &sent) {
  using recovery::event::PacketType;
  EXPECT_TRUE(got.error.empty()) << got.error;
  auto space_of = [](const zul::testing::QuicPacket &p) -> int {
    return p.long_type < 0 ? 3 : p.long_type == 0 ? 0 : p.long_type == 2 ? 2 : -1;
  };
  auto space_of_sent = [](PacketType t) {
    return t == PacketType::Initial ? 0 : t == PacketType::Handshake ? 2 : t == PacketType::OneRtt ? 3 : -1;
  };
  std::map<int, std::set<uint64_t>> captured, closes;
  size_t checked = 0;
  for (const auto &p : got.packets) {
    const int space = space_of(p);
    EXPECT_GE(space, 0) << "a long packet of type " << p.long_type << " from us";
    if (space < 0) continue;
    EXPECT_TRUE(p.decrypted && p.has_number) << "packet in datagram " << p.datagram << " not opened";
    if (!p.decrypted || !p.has_number) continue;
    ++checked;
    const std::string fault = interop_frame_order_fault(p);
    EXPECT_EQ(fault, "") << "space " << space << " packet " << p.number << ": " << interop_frame_list(p);
    if (p.frames[0] == 0x1c || p.frames[0] == 0x1d) {
      closes[space].insert(p.number);
    } else {
      EXPECT_TRUE(captured[space].insert(p.number).second) << "packet number " << p.number << " twice in space " << space;
    }
  }
  EXPECT_GT(checked, 0u);
  std::map<int, std::map<uint64_t, transmission::Mode>> modes;
  for (const auto &e : sent) {
    const int space = space_of_sent(e.packet_type);
    if (space >= 0) modes[space][e.packet_number] = e.transmission_mode;
  }
  size_t one_rtt_skips = 0;
  for (const auto &[space, numbers] : modes) {
    std::set<uint64_t> expected;
    for (const auto &[n, mode] : numbers)
      if (!captured[space].empty() && n <= *captured[space].rbegin()) expected.insert(n);
    std::vector<uint64_t> missing, extra;
    std::set_difference(expected.begin(), expected.end(), captured[space].begin(), captured[space].end(),
                        std::back_inserter(missing));
    std::set_difference(captured[space].begin(), captured[space].end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty() && extra.empty())
        << "space " << space << ": the capture's numbers are not those sent; sent " << expected.size() << " up to "
        << (expected.empty() ? 0 : *expected.rbegin()) << ", not captured: " << ::testing::PrintToString(missing)
        << ", captured but not sent: " << ::testing::PrintToString(extra);
    // The close packet takes the number after the last one sent.
    for (const uint64_t n : closes[space])
      EXPECT_EQ(n, (numbers.empty() ? 0 : numbers.rbegin()->first) + 1) << "close packet in space " << space;
    std::optional<uint64_t> last_counter_skip;
    uint64_t previous = 0;
    bool first = true;
    for (const auto &[n, mode] : numbers) {
      const uint64_t gap = first ? n : n - previous - 1;
      first = false;
      previous = n;
      if (gap == 0) continue;
      EXPECT_EQ(gap, 1u) << "space " << space << ": " << gap << " numbers left out before " << n;
      const bool probe = mode == transmission::Mode::LossRecoveryProbing;
      if (space != 3) {
        EXPECT_TRUE(probe) << "space " << space << ": number " << n - 1 << " left out, not before a probe";
        continue;
      }
      ++one_rtt_skips;
      if (probe) continue;
      if (last_counter_skip) {
        EXPECT_GE(n - *last_counter_skip, 31u) << "skips before " << *last_counter_skip << " and " << n;
      }
      last_counter_skip = n;
    }
  }
  return one_rtt_skips;
}

// gtlsserver sending one datagram per call, so that a loopback capture
// holds each datagram on its own.
const char *const kInteropNoBatches = "--max-gso-dgrams=1";

TEST(Interop, HandshakeAndGetFromTheIndependentServer) {
  if (!interop_have("gtlsserver")) ZUL_SKIP_WITHOUT_PEER("gtlsserver (ngtcp2-server) not installed");
  InteropServer srv;
  ASSERT_TRUE(srv.start({kInteropNoBatches}));
  InteropCapture cap(srv.port);
  RecordingSubscriber events;
  InteropClient c;
  c.subscriber = &events;
  c.key_log_path = cap.keys.string();
  ASSERT_TRUE(c.connect(srv.port));
  EXPECT_EQ(c.conn->application_protocol(), "h3");
  EXPECT_FALSE(c.conn->accepted_retry());
  auto r = c.get(srv.port, 200'000);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body_bytes, 200'000u);
  // The server's session tickets came as CRYPTO in 1-RTT packets: read and
  // dropped (we never resume), and the connection went on.
  size_t tickets = 0;
  for (const auto &f : events.frames)
    if (f.packet_type == recovery::event::PacketType::OneRtt && f.frame_type == 0x06) ++tickets;
  EXPECT_GE(tickets, 1u);
  EXPECT_FALSE(c.conn->error());
  // The independent server acknowledged our MTU probe of 1472 bytes (the
  // driver's datagrams may be 1500 bytes; loopback carries them).
  EXPECT_EQ(c.conn->path().max_datagram_size(), 1472u) << mtu::state_name(c.conn->path().mtu.state());
  c.close(srv.port);
  EXPECT_EQ(c.conn->state(), State::Closing);
  if (auto got = cap.read()) {
    interop_expect_capture(*got, false);
    // Our side of the capture packet by packet: the frame order and the
    // numbers left out.
    const auto ours = zul::testing::read_quic_packets(cap.pcap, cap.keys, srv.port,
                                                      "udp.srcport==" + std::to_string(c.sock.port()));
    interop_expect_our_packets(ours, events.sent);
  }
}

TEST(Interop, RetryFromTheIndependentServer) {
  if (!interop_have("gtlsserver")) ZUL_SKIP_WITHOUT_PEER("gtlsserver (ngtcp2-server) not installed");
  InteropServer srv;
  ASSERT_TRUE(srv.start({"-V", kInteropNoBatches}));
  InteropCapture cap(srv.port);
  InteropClient c;
  c.key_log_path = cap.keys.string();
  ASSERT_TRUE(c.connect(srv.port));
  EXPECT_TRUE(c.conn->accepted_retry());
  auto r = c.get(srv.port, 10'000);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_bytes, 10'000u);
  if (auto got = cap.read()) interop_expect_capture(*got, true);
}

TEST(Interop, ChaCha20OnlyServer) {
  if (!interop_have("gtlsserver")) ZUL_SKIP_WITHOUT_PEER("gtlsserver (ngtcp2-server) not installed");
  InteropServer srv;
  ASSERT_TRUE(srv.start({"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305", kInteropNoBatches}));
  InteropCapture cap(srv.port);
  InteropClient c;
  c.key_log_path = cap.keys.string();
  ASSERT_TRUE(c.connect(srv.port));
  EXPECT_EQ(c.conn->cipher_suite(), crypto::CipherSuite::TLS_CHACHA20_POLY1305_SHA256);
  auto r = c.get(srv.port, 50'000);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_bytes, 50'000u);
  if (auto got = cap.read()) interop_expect_capture(*got, false);  // opened with ChaCha20 keys
}

// Our client through the lossy relay in front of the independent server.
void interop_through_relay(double loss, uint64_t seed) {
  InteropServer srv;
  ASSERT_TRUE(srv.start({}));
  zul::test::relay::Config rc;
  rc.server_port = srv.port;
  rc.seed = seed;
  rc.to_server.loss = rc.to_client.loss = loss;
  rc.to_server.delay = rc.to_client.delay = Duration::from_millis(10);
  rc.pcap_path = (srv.dir.path() / "relay.pcap").string();  // what the relay delivered
  zul::test::relay::Relay relay(rc);
  std::string error;
  ASSERT_TRUE(relay.open(error)) << error;
  relay.start();
  InteropClient c;
  c.key_log_path = (srv.dir.path() / "keys.log").string();
  ASSERT_TRUE(c.connect(relay.port()));
  const uint64_t n = loss > 0.02 ? 300'000 : 1'000'000;
  auto r = c.get(relay.port(), n);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_bytes, n);
  relay.stop();
  EXPECT_GT(relay.stats(1).lost + relay.stats(0).lost, 0u);
  if (zul::testing::have_tshark())
    interop_expect_capture(zul::testing::read_quic_capture(rc.pcap_path, c.key_log_path, srv.port), false);
}

TEST(Interop, ThroughTheRelayAtOnePercentLoss) {
  if (!interop_have("gtlsserver")) ZUL_SKIP_WITHOUT_PEER("gtlsserver (ngtcp2-server) not installed");
  interop_through_relay(0.01, 7);
}

TEST(Interop, ThroughTheRelayAtFivePercentLoss) {
  if (!interop_have("gtlsserver")) ZUL_SKIP_WITHOUT_PEER("gtlsserver (ngtcp2-server) not installed");
  interop_through_relay(0.05, 8);
}

// Our server connection for the independent client, made from the first
// datagram it sends to `sock`, and the HTTP/3 answer to its one request.
struct OurServerConnection {
  SeededRng rng{99};
  uint16_t peer = 0;
  std::unique_ptr<connection::Connection> conn;
  stream::test::TestWaker w;
  bool got_request = false;
  size_t sent = 0;
  // Accepts the client's first Initial; the datagram is handed over whole.
  bool accept(UdpSocket &sock, event::Subscriber *subscriber = nullptr) {
    auto first = sock.receive(10'000);
    if (!first) return false;
    peer = first->second;
    ConnectionInfo info{udp_loopback(peer), udp_loopback(sock.port())};
    connection::id::Format v(8);
    auto pk = decode_packet(first->first, info, v);
    if (!pk.is_ok() || pk.value().value.kind != ProtectedPacket::Kind::Initial) return false;
    std::array<uint8_t, 8> lid{};
    rng.public_random_fill(lid);
    const auto &p0 = pk.value().value;
    std::vector<uint8_t> odcid(p0.destination_connection_id().begin(), p0.destination_connection_id().end());
    std::vector<uint8_t> scid(p0.source_connection_id()->begin(), p0.source_connection_id()->end());
    connection::ServerStart start{odcid, scid, Bytes(lid.data(), lid.size()), std::nullopt, std::nullopt};
    connection::Config cfg;
    cfg.server = make_test_server({"h3"});
    cfg.local_address = udp_loopback(sock.port());
    cfg.remote_address = udp_loopback(peer);
    cfg.rng = &rng;
    cfg.subscriber = subscriber;
    auto made = connection::Connection::server(std::move(cfg), start, udp_now());
    if (!made.is_ok()) return false;
    conn = std::move(made.value());
    auto d0 = first->first;
    conn->on_datagram(d0, udp_now());
    return true;
  }
  // Answers the request with `body` until the client has closed. With
  // `after_key_update`, only half the response goes out before our side
  // has seen the client's key update (or 5 s have passed); meanwhile PINGs
  // keep the client answering, so that its update goes out.
  void serve(UdpSocket &sock, const std::vector<uint8_t> &body, bool after_key_update) {
    const auto response = h3::ok_response(body);
    bool opened_uni = false;
    std::optional<uint64_t> req_id;
    std::vector<uint8_t> request;
    const auto began = std::chrono::steady_clock::now();
    auto last_ping = began;
    udp_run(
        *conn, sock, peer,
        [&] {
          auto *m = conn->streams();
          if (!m || !conn->is_handshake_complete()) return false;
          if (!opened_uni) {
            opened_uni = true;
            std::vector<std::vector<uint8_t>> firsts{h3::control_stream(), {0x02}, {0x03}};
            for (auto &f : firsts) {
              stream::OpenToken t;
              auto o = m->poll_open_local_stream(StreamType::Unidirectional, t, w.cx);
              if (o.ready() && o.value()) stream_write(*m, o.value().value(), f, 0, false, w.cx);
            }
          }
          for (;;) {
            auto a = m->poll_accept(StreamType::Bidirectional, w.cx);
            if (a.is_pending() || !a.value() || !a.value().value()) break;
            req_id = *a.value().value();
          }
          if (req_id && !got_request) got_request = stream_read(*m, *req_id, request, w.cx);
          const bool updated = !after_key_update || conn->key_generation() >= 1 ||
                               std::chrono::steady_clock::now() - began > std::chrono::seconds(5);
          const size_t half = response.size() / 2;
          if (got_request && sent < half) sent += stream_write(*m, *req_id, response, sent, false, w.cx, half);
          if (got_request && updated && sent < response.size())
            sent += stream_write(*m, *req_id, response, sent, true, w.cx);
          if (!updated && std::chrono::steady_clock::now() - last_ping > std::chrono::milliseconds(100)) {
            conn->request_ping();
            last_ping = std::chrono::steady_clock::now();
          }
          return conn->state() == State::Draining || conn->state() == State::Finished;
        },
        std::chrono::seconds(30));
  }
};

// The independent client fetches from our server connection and updates
// its keys a second after the handshake; the body goes out only after our
// side has seen that update.
TEST(Interop, IndependentClientFetchesFromOurServerWithKeyUpdate) {
  if (!interop_have("gtlsclient")) ZUL_SKIP_WITHOUT_PEER("gtlsclient (ngtcp2-client) not installed");
  zul::testing::TempDir dir("jov-quic-interop-client");
  UdpSocket sock;
  const uint16_t port = sock.port();
  InteropCapture cap(port);
  // GnuTLS writes the client's secrets where SSLKEYLOGFILE says.
  zul::testing::Process client(
      {"env", "SSLKEYLOGFILE=" + cap.keys.string(), "gtlsclient", getenv("JOV_QUIC_INTEROP_DEBUG") ? "-s" : "-q",
       "--exit-on-all-streams-close", "--key-update=1s",
       "--download=" + dir.path().string(), "127.0.0.1", std::to_string(port),
       "https://127.0.0.1:" + std::to_string(port) + "/data"},
      dir.path());
  ASSERT_TRUE(client.started());
  OurServerConnection srv;
  RecordingSubscriber events;
  ASSERT_TRUE(srv.accept(sock, &events));
  auto &conn = *srv.conn;
  std::vector<uint8_t> body(300'000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  srv.serve(sock, body, true);
  EXPECT_GE(conn.key_generation(), 1u);
  EXPECT_TRUE(srv.got_request);
  if (getenv("JOV_QUIC_INTEROP_DEBUG")) {
    // The client runs under env(1), whose name the output file takes.
    std::ifstream f(dir.path() / "env.out");
    std::string line;
    int k = 0;
    while (std::getline(f, line) && k++ < 400) printf("%s\n", line.c_str());
    printf("sent %zu gen %u state %d\n", srv.sent, conn.key_generation(), (int)conn.state());
  }
  EXPECT_EQ(conn.application_protocol(), "h3");
  ASSERT_TRUE(conn.state() == State::Draining || conn.state() == State::Finished);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "data", ec), body.size());
  if (auto got = cap.read()) {
    interop_expect_capture(*got, false);
    EXPECT_EQ(got->key_phases, (std::set<bool>{false, true})) << "tshark followed the key update";
    // The server's side packet by packet, through both key phases.
    const auto ours = zul::testing::read_quic_packets(cap.pcap, cap.keys, port, "udp.srcport==" + std::to_string(port));
    size_t done = 0;
    for (const auto &p : ours.packets)
      for (const uint64_t t : p.frames) done += t == 0x1e;
    EXPECT_GE(done, 1u) << "HANDSHAKE_DONE from our server";
    interop_expect_our_packets(ours, events.sent);
  }
}

// A session ticket and transport parameters the independent client kept
// from a fetch from the independent server, so that its next connection
// offers resumption and sends its request as 0-RTT.
bool interop_resumption_files(const std::filesystem::path &session, const std::filesystem::path &tp) {
  InteropServer srv;
  if (!srv.start({})) return false;
  zul::testing::TempDir dir("jov-quic-interop-resume");
  zul::testing::Process client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--session-file=" + session.string(),
                                "--tp-file=" + tp.string(), "--download=" + dir.path().string(), "127.0.0.1",
                                std::to_string(srv.port), "https://127.0.0.1:" + std::to_string(srv.port) + "/100"},
                               dir.path());
  if (!client.started() || client.wait(std::chrono::seconds(20)) != std::optional<int>(0)) return false;
  std::error_code ec;
  return std::filesystem::file_size(session, ec) > 0 && std::filesystem::file_size(tp, ec) > 0;
}

// The independent client resumes with a ticket our server never issued and
// sends its HTTP/3 streams and request in 0-RTT packets. Our server takes
// no early data: every 0-RTT packet is seen and dropped without a frame
// read from it, the handshake falls back to a full one, and the client
// sends the same streams again in 1-RTT, where the request is answered.
TEST(Interop, IndependentClientsZeroRttIsDroppedAndResentInOneRtt) {
  if (!interop_have("gtlsclient") || !interop_have("gtlsserver"))
    ZUL_SKIP_WITHOUT_PEER("gtlsclient and gtlsserver (ngtcp2-client, ngtcp2-server) not installed");
  zul::testing::TempDir dir("jov-quic-interop-zero-rtt");
  const auto session = dir.path() / "session", tp = dir.path() / "tp";
  ASSERT_TRUE(interop_resumption_files(session, tp));
  UdpSocket sock;
  const uint16_t port = sock.port();
  std::filesystem::create_directory(dir.path() / "dl");
  zul::testing::Process client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--session-file=" + session.string(),
                                "--tp-file=" + tp.string(), "--download=" + (dir.path() / "dl").string(), "127.0.0.1",
                                std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/data"},
                               dir.path());
  ASSERT_TRUE(client.started());
  RecordingSubscriber events;
  OurServerConnection srv;
  ASSERT_TRUE(srv.accept(sock, &events));
  std::vector<uint8_t> body(100'000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 11);
  srv.serve(sock, body, false);
  EXPECT_TRUE(srv.got_request);
  ASSERT_TRUE(srv.conn->state() == State::Draining || srv.conn->state() == State::Finished);
  ASSERT_TRUE(srv.conn->error());
  EXPECT_EQ(srv.conn->error()->initiator, endpoint::Location::Remote) << srv.conn->error()->debug();
  size_t zero_rtt = 0;
  for (const auto &r : events.received)
    if (r.packet_type == recovery::event::PacketType::ZeroRtt) ++zero_rtt;
  EXPECT_GE(zero_rtt, 1u) << "the client sent no 0-RTT packet";
  for (const auto &f : events.frames)
    EXPECT_NE(f.packet_type, recovery::event::PacketType::ZeroRtt) << "a frame was read from a 0-RTT packet";
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "dl" / "data", ec), body.size());
}

// The frame-order check the captures go through, on sequences written by
// hand: our orders pass, each kind of misplacement is found.
TEST(Interop, FrameOrderCheckFindsMisplacedFrames) {
  struct Row {
    int long_type;
    std::vector<uint64_t> frames;
    bool in_order;
  };
  const Row rows[] = {
      {0, {0x06, 0x00}, true},                       // client Initial
      {0, {0x02, 0x06, 0x01, 0x00}, true},           // ACK, CRYPTO, probe PING, padding
      {2, {0x06, 0x02}, false},                      // ACK after CRYPTO
      {2, {0x02, 0x00, 0x06}, false},                // a frame after PADDING
      {2, {0x08}, false},                            // STREAM in a Handshake packet
      {-1, {0x02, 0x1e, 0x06, 0x18, 0x18, 0x0a, 0x0a, 0x01, 0x00}, true},
      {-1, {0x02, 0x10, 0x11, 0x0b}, true},          // MAX_DATA, then a stream's frames
      {-1, {0x02, 0x16, 0x08, 0x12, 0x0a}, true},    // the empty STREAM announcing a stream
      {-1, {0x1b, 0x1a, 0x00}, true},                // path validation
      {-1, {0x01, 0x00}, true},                      // MTU probe
      {-1, {0x1d, 0x00}, true},                      // close
      {-1, {0x1d, 0x02}, false},                     // close with another frame
      {-1, {0x0a, 0x02}, false},                     // ACK after STREAM
      {-1, {0x0a, 0x10}, false},                     // MAX_DATA after STREAM
      {-1, {0x18, 0x1e}, false},                     // HANDSHAKE_DONE after NEW_CONNECTION_ID
      {-1, {0x01, 0x0a}, false},                     // STREAM after PING
      {-1, {0x02, 0x07}, false},                     // NEW_TOKEN: not one of ours
      {-1, {}, false},
  };
  for (const auto &row : rows) {
    zul::testing::QuicPacket p;
    p.long_type = row.long_type;
    p.frames = row.frames;
    EXPECT_EQ(interop_frame_order_fault(p).empty(), row.in_order) << row.long_type << ": " << interop_frame_list(p);
  }
}

// tshark decrypts a capture of our client through the lossy relay with
// the client's key log: every packet of ours has its frames in our order,
// and the packet numbers leave out exactly the skipped ones (the relay
// records what it received, before its losses).
TEST(Interop, CaptureDecryptsWithFrameOrderAndSkippedNumbers) {
  if (!interop_have("gtlsserver")) ZUL_SKIP_WITHOUT_PEER("gtlsserver (ngtcp2-server) not installed");
  if (!zul::testing::have_tshark()) ZUL_SKIP_WITHOUT_PEER("tshark not installed");
  InteropServer srv;
  ASSERT_TRUE(srv.start({}));
  zul::testing::TempDir dir("jov-quic-capture");
  zul::test::relay::Config rc;
  rc.server_port = srv.port;
  rc.seed = 9;
  rc.to_server.loss = rc.to_client.loss = 0.01;
  rc.to_server.delay = rc.to_client.delay = Duration::from_millis(5);
  rc.pcap_in_path = (dir.path() / "in.pcap").string();
  zul::test::relay::Relay relay(rc);
  std::string error;
  ASSERT_TRUE(relay.open(error)) << error;
  relay.start();
  RecordingSubscriber events;
  InteropClient c;
  c.subscriber = &events;
  c.key_log_path = (dir.path() / "keys.log").string();
  ASSERT_TRUE(c.connect(relay.port()));
  auto r = c.get(relay.port(), 3'000'000);
  EXPECT_EQ(r.body_bytes, 3'000'000u);
  relay.stop();
  const auto ours = zul::testing::read_quic_packets(rc.pcap_in_path, c.key_log_path, srv.port,
                                                    "udp.srcport==" + std::to_string(c.sock.port()));
  size_t with_ack = 0;
  for (const auto &p : ours.packets)
    if (!p.frames.empty() && (p.frames[0] == 0x02 || p.frames[0] == 0x03)) ++with_ack;
  EXPECT_GT(ours.packets.size(), 20u);
  EXPECT_GT(with_ack, 10u);
  ::testing::Test::RecordProperty("decrypted", static_cast<int>(ours.packets.size()));
  const size_t skips = interop_expect_our_packets(ours, events.sent);
  EXPECT_GE(skips, 1u) << "no 1-RTT packet number left out among " << ours.packets.size() << " packets";
  ::testing::Test::RecordProperty("skipped", static_cast<int>(skips));
}

// Our own client and server, each on its own loopback UDP socket, driven
// from one thread: the handshake and 2 MB on one stream, bytes exact.
TEST(Udp, OwnClientAndServerOverLoopback) {
  UdpSocket cs, ss;
  SeededRng crng(1), srng(2);
  connection::Config c;
  c.client = make_test_client();
  c.server_name = "localhost";
  c.local_address = udp_loopback(cs.port());
  c.remote_address = udp_loopback(ss.port());
  c.rng = &crng;
  auto cl = connection::Connection::client(std::move(c), udp_now());
  ASSERT_TRUE(cl.is_ok());
  auto &client = *cl.value();
  std::unique_ptr<connection::Connection> server;
  std::vector<uint8_t> out(1500);
  stream::test::TestWaker w;
  std::optional<uint64_t> id;
  const uint64_t total = 2'000'000;
  uint64_t written = 0, read = 0;
  bool finished = false, bytes_ok = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!finished && std::chrono::steady_clock::now() < end) {
    for (size_t n; (n = client.poll_transmit(out, udp_now())) > 0;) cs.send_to(ss.port(), out.data(), n);
    if (server)
      for (size_t n; (n = server->poll_transmit(out, udp_now())) > 0;) ss.send_to(cs.port(), out.data(), n);
    while (auto d = ss.receive(0)) {
      if (!server) {
        ConnectionInfo info{udp_loopback(d->second), udp_loopback(ss.port())};
        connection::id::Format v(8);
        auto pk = decode_packet(d->first, info, v);
        if (!pk || pk.value().value.kind != ProtectedPacket::Kind::Initial) continue;
        const auto &p0 = pk.value().value;
        std::array<uint8_t, 8> lid{};
        srng.public_random_fill(lid);
        std::vector<uint8_t> odcid(p0.destination_connection_id().begin(), p0.destination_connection_id().end());
        std::vector<uint8_t> scid(p0.source_connection_id()->begin(), p0.source_connection_id()->end());
        connection::Config sc;
        sc.server = make_test_server();
        sc.local_address = udp_loopback(ss.port());
        sc.remote_address = udp_loopback(d->second);
        sc.rng = &srng;
        auto made = connection::Connection::server(
            std::move(sc), {odcid, scid, Bytes(lid.data(), 8), std::nullopt, std::nullopt}, udp_now());
        ASSERT_TRUE(made.is_ok());
        server = std::move(made.value());
      }
      server->on_datagram(d->first, udp_now());
    }
    while (auto d = cs.receive(0)) client.on_datagram(d->first, udp_now());
    for (auto *conn : {&client, server.get()})
      if (conn && conn->next_timeout() && conn->next_timeout()->has_elapsed(udp_now())) conn->on_timeout(udp_now());
    if (client.is_handshake_confirmed()) {
      auto &m = *client.streams();
      if (!id) {
        stream::OpenToken t;
        auto o = m.poll_open_local_stream(StreamType::Bidirectional, t, w.cx);
        ASSERT_TRUE(o.ready());
        id = o.value().value();
      }
      while (written < total) {
        std::vector<uint8_t> chunk(std::min<uint64_t>(16384, total - written));
        for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<uint8_t>((written + k) * 13);
        const size_t n = stream_write(m, *id, chunk, 0, written + chunk.size() == total, w.cx);
        if (n == 0) break;
        written += n;
      }
    }
    if (server && server->streams() && id) {
      std::vector<uint8_t> got;
      finished = stream_read(*server->streams(), *id, got, w.cx);
      for (size_t k = 0; k < got.size(); ++k)
        if (got[k] != static_cast<uint8_t>((read + k) * 13)) bytes_ok = false;
      read += got.size();
    }
    pollfd fds[2] = {{cs.fd(), POLLIN, 0}, {ss.fd(), POLLIN, 0}};
    poll(fds, 2, 1);
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(bytes_ok);
  EXPECT_EQ(read, total);
}

// ---------------------------------------------------------------------------
// Through the endpoint: our Client and Server (the I/O provider on a
// runtime) against the independent peers.

using wuk::rt::Context;
using wuk::rt::poll_fn;

wuk::rt::Task<bool> interop_send_all(stream::api::Stream &s, const std::vector<uint8_t> &data, bool fin) {
  size_t off = 0;
  while (off < data.size()) {
    const size_t n = std::min<size_t>(65536, data.size() - off);
    wuk::Bytes chunk = wuk::Bytes::copy_from(data.data() + off, n);
    auto r = co_await poll_fn([&](Context &cx) { return s.poll_send(chunk, cx); });
    if (r.is_err()) co_return false;
    off += n;
  }
  if (!fin) co_return true;
  auto c = co_await poll_fn([&](Context &cx) { return s.poll_close(cx); });
  co_return c.is_ok();
}

// Counts what arrives on a stream (and keeps the first `keep` bytes).
wuk::rt::Task<std::optional<std::vector<uint8_t>>> interop_receive_all(stream::api::Stream &s, size_t keep,
                                                                       uint64_t *total) {
  std::vector<uint8_t> out;
  while (true) {
    auto r = co_await poll_fn([&](Context &cx) { return s.poll_receive(cx); });
    if (r.is_err()) co_return std::nullopt;
    if (!r.value()) break;
    *total += r.value()->size();
    const size_t take = std::min(r.value()->size(), keep - std::min(keep, out.size()));
    out.insert(out.end(), r.value()->data(), r.value()->data() + take);
  }
  co_return out;
}

// The HTTP/3 control and QPACK streams a peer expects of us.
wuk::rt::Task<bool> interop_open_h3_streams(api::Connection &c, std::vector<stream::api::Stream> &keep) {
  const std::vector<std::vector<uint8_t>> firsts{h3::control_stream(), {0x02}, {0x03}};
  for (const auto &f : firsts) {
    auto s = co_await c.open_send_stream();
    if (s.is_err()) co_return false;
    keep.push_back(std::move(s).value());
    if (!co_await interop_send_all(keep.back(), f, false)) co_return false;
  }
  co_return true;
}

struct InteropEndpointClient {
  wuk::rt::Runtime rt{wuk::rt::Runtime::Options{2, "quic-interop-ep", 4}};
  std::optional<Client> client;
  std::string key_log_path;  // NSS key log of the sessions, when set
  bool gso = true;           // false: one datagram per send (a loopback capture's need)
  bool start() {
    tls::Client tls = make_test_client({"h3"});
    if (!key_log_path.empty()) {
      auto b = tls::ClientBuilder().with_certificate(bytes_of(TestIdentity::get().cert_pem));
      if (!b) return false;
      const std::string path = key_log_path;
      auto built = std::move(b.value())
                       .with_application_protocols({"h3"})
                       .with_key_logging([path](std::string_view label, Bytes random, Bytes secret) {
                         std::ofstream(path, std::ios::app) << tls::key_log_line(label, random, secret) << "\n";
                       })
                       .build();
      if (!built) return false;
      tls = built.value();
    }
    auto c = Client::builder()
                 .with_tls(std::move(tls))
                 .with_io(io::Io::builder().with_handle(rt).with_receive_address(udp_loopback(0)).with_gso(gso).build())
                 .start();
    if (c.is_err()) return false;
    client.emplace(std::move(c).value());
    return true;
  }
  // Connects and GETs /n: the response's status and body length.
  h3::Response get(uint16_t port, uint64_t n, bool *retry = nullptr, const std::string &path = "") {
    h3::Response resp;
    auto body = [&]() -> wuk::rt::Task<void> {
      auto c = co_await client->connect(endpoint::Connect(udp_loopback(port)).with_server_name("localhost"));
      EXPECT_TRUE(c.is_ok()) << (c.is_err() ? c.error().display() : "");
      if (c.is_err()) co_return;
      api::Connection conn = std::move(c).value();
      if (retry)
        *retry = conn.with_connection([](const connection::Connection &m) { return m.accepted_retry(); })
                     .value_or(false);
      std::vector<stream::api::Stream> uni;
      if (!co_await interop_open_h3_streams(conn, uni)) co_return;
      auto s = co_await conn.open_bidirectional_stream();
      if (s.is_err()) co_return;
      stream::api::Stream st = std::move(s).value();
      const std::string target = path.empty() ? "/" + std::to_string(n) : path;
      if (!co_await interop_send_all(st, h3::get_request("localhost", target), true)) co_return;
      uint64_t total = 0;
      auto got = co_await interop_receive_all(st, SIZE_MAX, &total);
      if (got) resp.raw = std::move(*got);
      conn.close(application::Error{VarInt::unchecked(0x100)});  // H3_NO_ERROR
    };
    auto r = rt.block_on(wuk::rt::timeout(wuk::rt::Duration(std::chrono::seconds(120)), body()));
    EXPECT_TRUE(r.has_value()) << "timed out";
    resp.parse();
    return resp;
  }
};

uint64_t interop_endpoint_bytes(uint64_t dflt) {
  if (const char *e = getenv("JOV_QUIC_ENDPOINT_BYTES")) return std::strtoull(e, nullptr, 10);
  return dflt;
}

// The server generates bodies up to 10 MB; larger ones are served from a
// file in its directory.
std::string interop_body_path(InteropServer &srv, uint64_t n) {
  if (n <= 10'000'000) return "";
  std::ofstream f(srv.dir.path() / "big", std::ios::binary);
  std::vector<char> block(1 << 20, 'z');
  for (uint64_t left = n; left > 0;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    f.write(block.data(), static_cast<std::streamsize>(k));
    left -= k;
  }
  return "/big";
}

TEST(EndpointInterop, OurClientGetsFromTheIndependentServer) {
  if (!interop_have("gtlsserver")) ZUL_SKIP_WITHOUT_PEER("gtlsserver (ngtcp2-server) not installed");
  for (bool validate : {false, true}) {
    SCOPED_TRACE(validate ? "with -V" : "plain");
    InteropServer srv;
    // One datagram per send: a loopback capture sees a segmentation-offload
    // batch before the kernel splits it, and tshark cannot take it apart.
    std::vector<std::string> opts{"--max-gso-dgrams=1"};
    if (validate) opts.push_back("-V");
    ASSERT_TRUE(srv.start(opts));
    // Recorded on loopback from the client's first datagram on (after the
    // readiness probe of an unknown version).
    const auto pcap = srv.dir.path() / "lo.pcapng";
    zul::testing::LoopbackCapture cap(pcap, srv.port);
    InteropEndpointClient c;
    c.key_log_path = (srv.dir.path() / "keys.log").string();
    c.gso = false;  // likewise ours: even two small datagrams sent as one batch reach the capture whole
    ASSERT_TRUE(c.start());
    const uint64_t n = interop_endpoint_bytes(4'000'000);
    bool retry = false;
    auto r = c.get(srv.port, n, &retry, interop_body_path(srv, n));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body_bytes, n);
    EXPECT_EQ(retry, validate);
    cap.stop();
    if (interop_capturing(cap)) interop_expect_capture(zul::testing::read_quic_capture(pcap, c.key_log_path, srv.port), validate);
  }
}

TEST(EndpointInterop, OurClientThroughTheRelay) {
  if (!interop_have("gtlsserver")) ZUL_SKIP_WITHOUT_PEER("gtlsserver (ngtcp2-server) not installed");
  for (double loss : {0.01, 0.05}) {
    SCOPED_TRACE(loss);
    InteropServer srv;
    ASSERT_TRUE(srv.start({}));
    zul::test::relay::Config rc;
    rc.server_port = srv.port;
    rc.seed = loss > 0.02 ? 11 : 10;
    rc.to_server.loss = rc.to_client.loss = loss;
    rc.to_server.delay = rc.to_client.delay = Duration::from_millis(20);
    rc.pcap_path = (srv.dir.path() / "relay.pcap").string();  // what the relay delivered
    zul::test::relay::Relay relay(rc);
    std::string error;
    ASSERT_TRUE(relay.open(error)) << error;
    relay.start();
    InteropEndpointClient c;
    c.key_log_path = (srv.dir.path() / "keys.log").string();
    ASSERT_TRUE(c.start());
    const uint64_t n = interop_endpoint_bytes(loss > 0.02 ? 300'000 : 1'000'000);
    auto r = c.get(relay.port(), n, nullptr, interop_body_path(srv, n));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body_bytes, n);
    relay.stop();
    EXPECT_GT(relay.stats(1).lost + relay.stats(0).lost, 0u);
    if (zul::testing::have_tshark())
      interop_expect_capture(zul::testing::read_quic_capture(rc.pcap_path, c.key_log_path, srv.port), false);
  }
}

// tshark decrypts the relay's capture of our endpoint's client (its key
// log): every 1-RTT packet it sent opens, and the GET's stream is there.
TEST(EndpointInterop, CaptureOfOurClientDecrypts) {
  if (!interop_have("gtlsserver")) ZUL_SKIP_WITHOUT_PEER("gtlsserver (ngtcp2-server) not installed");
  if (!interop_have("tshark")) ZUL_SKIP_WITHOUT_PEER("tshark not installed");
  InteropServer srv;
  ASSERT_TRUE(srv.start({}));
  zul::testing::TempDir dir("jov-quic-ep-capture");
  zul::test::relay::Config rc;
  rc.server_port = srv.port;
  rc.seed = 12;
  rc.pcap_in_path = (dir.path() / "in.pcap").string();
  zul::test::relay::Relay relay(rc);
  std::string error;
  ASSERT_TRUE(relay.open(error)) << error;
  relay.start();
  InteropEndpointClient c;
  c.key_log_path = (dir.path() / "keys.log").string();
  ASSERT_TRUE(c.start());
  auto r = c.get(relay.port(), 500'000);
  EXPECT_EQ(r.body_bytes, 500'000u);
  relay.stop();
  const std::string cmd = "tshark -n -r " + rc.pcap_in_path + " -d udp.port==" + std::to_string(srv.port) +
                          ",quic -o tls.keylog_file:" + c.key_log_path +
                          " -Y 'quic && udp.srcport==" + std::to_string(c.client->local_addr().port()) +
                          "' -T fields -E separator='|' -e quic.header_form -e quic.frame_type -e quic.remaining_payload"
                          " 2>/dev/null";
  FILE *f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  size_t short_packets = 0, undecrypted = 0, with_stream = 0;
  char line[8192];
  while (fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    const auto a = l.find('|');
    if (a == std::string::npos) continue;
    const auto b = l.find('|', a + 1);
    const std::string form = l.substr(0, a);
    const std::string types = l.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    const std::string remaining = b == std::string::npos ? "" : l.substr(b + 1);
    if (form.find('0') == std::string::npos) continue;  // long headers only
    ++short_packets;
    if (types.empty() || !remaining.empty()) ++undecrypted;
    bool stream_frame = false;
    for (size_t at = 0; at < types.size();) {
      const size_t comma = types.find(',', at);
      const std::string t = types.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      const uint64_t v = t.empty() ? 0 : std::stoull(t);
      if (v >= 8 && v <= 15) stream_frame = true;
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    if (stream_frame)
      ++with_stream;
  }
  pclose(f);
  EXPECT_GT(short_packets, 5u);
  EXPECT_EQ(undecrypted, 0u);
  EXPECT_GE(with_stream, 1u);
}

// Counts the 0-RTT packets our server's connections saw, and the frames
// read from them (there must be none: we take no early data).
struct InteropZeroRttCounter final : event::Subscriber {
  std::atomic<int> packets{0}, frames{0};
  void on_packet_received(std::any &, const event::ConnectionMeta &, const event::PacketReceived &p) override {
    if (p.packet_type == recovery::event::PacketType::ZeroRtt) ++packets;
  }
  void on_frame_received(std::any &, const event::ConnectionMeta &, const event::FrameReceived &f) override {
    if (f.packet_type == recovery::event::PacketType::ZeroRtt) ++frames;
  }
};

// The independent client fetches from our Server: each case is one of its
// options (plain, a key update, a new local address, which it reaches with
// a connection ID we issued, a NAT rebinding, resuming a session of the
// independent server with its request in 0-RTT), and
// once through the relay, which moves to a new port towards our server as
// soon as the request has arrived: our server follows the client there.
// The independent client speaking another version, as a version 2 Initial
// (whose type bits are those of a version 1 0-RTT packet) or an unknown
// version laid out as version 1: our server answers both with Version
// Negotiation offering version 1, and the client reads it as such.
TEST(EndpointInterop, IndependentClientOfAnotherVersionGetsVersionNegotiation) {
  if (!interop_have("gtlsclient")) ZUL_SKIP_WITHOUT_PEER("gtlsclient (ngtcp2-client) not installed");
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{2, "quic-interop-vn", 4});
  auto s = Server::builder()
               .with_tls(make_test_server({"h3"}))
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(udp_loopback(0)).build())
               .start();
  ASSERT_TRUE(s.is_ok());
  Server server = std::move(s).value();
  const std::string port = std::to_string(server.local_addr().port());
  for (const char *version : {"v2draft", "0x1a2a3a4a"}) {
    SCOPED_TRACE(version);
    zul::testing::TempDir dir("jov-quic-interop-vn");
    zul::testing::Process client({"gtlsclient", "-v", version, "--timeout=2s", "127.0.0.1", port,
                                  "https://127.0.0.1:" + port + "/"},
                                 dir.path());
    ASSERT_TRUE(client.started());
    client.wait(std::chrono::seconds(6));
    std::ifstream in(dir.path() / "gtlsclient.out");
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(out.find("type=VN"), std::string::npos) << out.substr(0, 2000);
    EXPECT_NE(out.find("VN v=0x00000001"), std::string::npos);
    EXPECT_NE(out.find("ERR_RECV_VERSION_NEGOTIATION"), std::string::npos);
  }
}

TEST(EndpointInterop, IndependentClientFetchesFromOurServer) {
  if (!interop_have("gtlsclient")) ZUL_SKIP_WITHOUT_PEER("gtlsclient (ngtcp2-client) not installed");
  struct Case {
    std::vector<std::string> opts;
    bool relay = false;
    bool resume = false;
  };
  const std::vector<Case> cases = {{{}},
                                   {{"--key-update=50ms"}},
                                   // Alone this changes nothing (it modifies an address
                                   // change); with --change-local-addr, gtlsclient stalls
                                   // against gtlsserver on loopback too, its new address
                                   // never seen there. The relay case rebinds instead.
                                   {{"--nat-rebinding"}},
                                   {{"--change-local-addr=50ms"}},
                                   {{}, false, true},
                                   {{}, true}};
  for (const auto &[case_opts, through_relay, resume] : cases) {
    std::string name = through_relay ? "relay moving its port"
                       : resume      ? "resuming with 0-RTT"
                       : case_opts.empty() ? "plain"
                                           : case_opts[0];
    for (size_t i = 1; i < case_opts.size(); ++i) name += " " + case_opts[i];
    SCOPED_TRACE(name);
    zul::testing::TempDir resume_dir("jov-quic-interop-ep-resume");
    std::vector<std::string> opts = case_opts;
    if (resume) {
      if (!interop_have("gtlsserver")) continue;
      const auto session = resume_dir.path() / "session", tp = resume_dir.path() / "tp";
      ASSERT_TRUE(interop_resumption_files(session, tp));
      opts = {"--session-file=" + session.string(), "--tp-file=" + tp.string()};
    }
    auto zero_rtt = std::make_shared<InteropZeroRttCounter>();
    wuk::rt::Runtime rt(wuk::rt::Runtime::Options{2, "quic-interop-srv", 4});
    // One datagram per send, so that a loopback capture holds each one
    // (the datagrams are the same with segmentation offload).
    auto s = Server::builder()
                 .with_event(zero_rtt)
                 .with_tls(make_test_server({"h3"}))
                 .with_io(io::Io::builder()
                              .with_handle(rt)
                              .with_receive_address(udp_loopback(0))
                              .with_gso_disabled()
                              .build())
                 .start();
    ASSERT_TRUE(s.is_ok());
    Server server = std::move(s).value();
    const uint16_t port = server.local_addr().port();
    zul::testing::TempDir capture_dir("jov-quic-interop-cap");
    const auto pcap = capture_dir.path() / (through_relay ? "relay.pcap" : "lo.pcapng");
    const auto keys = capture_dir.path() / "keys.log";
    std::optional<zul::testing::LoopbackCapture> capture;
    if (!through_relay) capture.emplace(pcap, port);
    std::optional<zul::test::relay::Relay> relay;
    if (through_relay) {
      zul::test::relay::Config rc;
      rc.server_port = port;
      rc.pcap_path = (capture_dir.path() / "relay.pcap").string();
      relay.emplace(rc);
      std::string error;
      ASSERT_TRUE(relay->open(error)) << error;
      relay->start();
    }
    const uint16_t client_port = relay ? relay->port() : port;
    // Large enough that the client's option takes effect mid-transfer.
    std::vector<uint8_t> body(interop_endpoint_bytes(20'000'000));
    uint16_t generation = 0;
    SocketAddress first_peer, last_peer;
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
    zul::testing::TempDir dir("jov-quic-interop-ep");
    // The client's TLS secrets, for tshark: GnuTLS writes them where this
    // names.
    std::vector<std::string> argv{"env", "SSLKEYLOGFILE=" + keys.string(), "gtlsclient", "-q",
                                  "--exit-on-all-streams-close", "--download=" + dir.path().string()};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(),
                {"127.0.0.1", std::to_string(client_port), "https://127.0.0.1:" + std::to_string(client_port) + "/data"});
    zul::testing::Process client(argv, dir.path());
    ASSERT_TRUE(client.started());
    bool served = false;
    auto serve = [&]() -> wuk::rt::Task<void> {
      auto c = co_await server.accept();
      if (!c) co_return;
      api::Connection conn = std::move(*c);
      first_peer = conn.remote_address();
      std::vector<stream::api::Stream> uni;
      if (!co_await interop_open_h3_streams(conn, uni)) co_return;
      auto req = co_await conn.accept_stream(StreamType::Bidirectional);
      if (req.is_err() || !req.value()) co_return;
      stream::api::Stream st = std::move(*req.value());
      uint64_t total = 0;
      auto request = co_await interop_receive_all(st, 4096, &total);
      if (!request) co_return;
      if (relay) relay->rebind();
      served = co_await interop_send_all(st, h3::ok_response(body), false);
      // Finishing waits for the peer's acknowledgements; the client may
      // close the connection first, once it has the body.
      (void)co_await poll_fn([&](Context &cx) { return st.poll_close(cx); });
      // The client closes once it has everything.
      for (int i = 0; i < 1500 && !conn.error(); ++i) co_await wuk::rt::sleep(wuk::rt::Duration(std::chrono::milliseconds(20)));
      generation = conn.with_connection([](const connection::Connection &m) { return m.key_generation(); }).value_or(0);
      last_peer = conn.remote_address();
    };
    auto r = rt.block_on(wuk::rt::timeout(wuk::rt::Duration(std::chrono::seconds(40)), serve()));
    EXPECT_TRUE(r.has_value()) << "timed out";
    EXPECT_TRUE(served);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "data", ec), body.size());
    if (!opts.empty() && opts[0].starts_with("--key-update")) {
      EXPECT_GE(generation, 1u);
    }
    if (!opts.empty() && opts[0].starts_with("--change-local-addr")) {
      // A real migration: the client moves to the second ID we issued, and
      // our server routes it and follows to the new address.
      EXPECT_NE(first_peer.port(), last_peer.port());
    }
    // Only the resuming client sends 0-RTT; none of it is read.
    if (resume) {
      EXPECT_GE(zero_rtt->packets.load(), 1);
    } else {
      EXPECT_EQ(zero_rtt->packets.load(), 0);
    }
    EXPECT_EQ(zero_rtt->frames.load(), 0);
    if (relay) {
      relay->stop();
      EXPECT_NE(first_peer.port(), last_peer.port());
      EXPECT_EQ(last_peer.port(), relay->upstream_port());
    }
    RecordProperty(name, first_peer.display() + " -> " + last_peer.display());
    if (capture) capture->stop();
    const bool checked = capture ? interop_capturing(*capture) : zul::testing::have_tshark();
    if (!checked) continue;
    const auto c = zul::testing::read_quic_capture(pcap, keys, port);
    interop_expect_capture(c, false);
    SCOPED_TRACE(c.describe());
    if (!opts.empty() && opts[0].starts_with("--key-update")) {
      EXPECT_EQ(c.key_phases, (std::set<bool>{false, true}));
    }
    if (through_relay || (!opts.empty() && opts[0].starts_with("--change-local-addr"))) {
      // The new path is validated: our server challenges it (so does the
      // client, unless it only rebinds).
      EXPECT_GT(c.count({0x1a}), 0u) << "PATH_CHALLENGE";
      EXPECT_GT(c.count({0x1b}), 0u) << "PATH_RESPONSE";
    }
  }
}

}  // namespace
}  // namespace quic::test
