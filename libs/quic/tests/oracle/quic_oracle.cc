// The library's side of the cross-checks with independent QUIC peers and
// dissectors (oracle.py runs them): header masks and key derivations from
// given secrets, opening another client's Initial and accepting its
// ClientHello, and a whole in-memory handshake written as a capture with
// our key log.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quic/connection.h"
#include "quic/endpoint_dispatch.h"
#include "quic/frame.h"
#include "quic/protection.h"
#include "quic/tls.h"
#include "../test_util.h"
#include "../tls_support.h"

using namespace quic;
using quic::test::hex;
using quic::test::hexof;

namespace {

// Strips the spaces from hexof's text, so each printed value is one unbroken token after its name
// and equals sign.
std::string compact_hex(Bytes b) {
  std::string s = hexof(b);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// A path that cannot be opened gives an empty string, not an error, so callers see it as an empty
// file. Binary mode keeps the bytes as stored.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

using quic::test::bytes_of;

// Only two names are compared. Any other text, a misspelt suite included, selects AES-128-GCM.
crypto::CipherSuite suite_named(const std::string &n) {
  if (n == "TLS_AES_256_GCM_SHA384") return crypto::CipherSuite::TLS_AES_256_GCM_SHA384;
  if (n == "TLS_CHACHA20_POLY1305_SHA256") return crypto::CipherSuite::TLS_CHACHA20_POLY1305_SHA256;
  return crypto::CipherSuite::TLS_AES_128_GCM_SHA256;
}

// Prints the packet key, IV and header protection key derived from one traffic secret. With next
// set, the secret first goes through one key update and is printed too, and all three values then
// come from the updated secret. The 48-byte capacity fits a SHA-384 secret; the other two suites
// use 32 bytes.
int keys(const std::string &suite, const std::string &secret_hex, bool next) {
  crypto::Secret s{suite_named(suite), crypto::SecretBytes<48>(hex(secret_hex))};
  if (next) {
    auto [k, hk] = crypto::SuiteKey::new_key(s);
    s = k.update().secret();
    std::cout << "secret=" << compact_hex(s.value.bytes()) << "\n";
  }
  std::cout << "key=" << compact_hex(crypto::SuiteKey::new_key_secret(s).bytes()) << "\n"
            << "iv=" << compact_hex(crypto::SuiteKey::new_iv(s).bytes()) << "\n"
            << "hp=" << compact_hex(crypto::SuiteKey::new_header_key_secret(s).bytes()) << "\n";
  return 0;
}

using Collect = quic::test::QueueContext;

// Rebuilds the CRYPTO stream from a decrypted payload whose frames may come in any order. The map
// sorts pieces by offset: 50 bytes at 100 followed by 100 bytes at 0 give 150 bytes. Frames of
// other types are passed over, and a frame that fails to decode ends the scan with what was found
// so far.
std::vector<uint8_t> crypto_data_of(Bytes payload) {
  std::map<uint64_t, std::vector<uint8_t>> parts;
  DecoderBuffer b(payload);
  while (!b.is_empty()) {
    auto f = frame::decode_frame(b);
    if (!f) break;
    // A second frame at the same offset replaces the first.
    if (auto *c = std::get_if<frame::Crypto>(&f.value().value)) parts[c->offset.value()].assign(c->data.begin(), c->data.end());
    b = f.value().rest;
  }
  std::vector<uint8_t> all;
  for (auto &[off, d] : parts) {
    // Only the contiguous prefix is returned. With 100 bytes at offset 0 and the next piece at
    // 120, the result stops at 100 bytes. A piece that starts inside data already joined also ends
    // the loop.
    if (off != all.size()) break;
    all.insert(all.end(), d.begin(), d.end());
  }
  return all;
}

// Exits the process with status 2 when the certificate or key is rejected, so callers need no
// error path for that. Without a sink argument, an empty one is passed on.
tls::Server make_server(const std::string &cert, const std::string &key, tls::KeyLogSink sink = {}) {
  auto b = tls::ServerBuilder().with_certificate(bytes_of(read_file(cert)), bytes_of(read_file(key)));
  if (!b) {
    std::cerr << b.error().text << "\n";
    std::exit(2);
  }
  auto s = std::move(b).value().with_key_logging(std::move(sink)).build();
  return std::move(s).value();
}

// Opens a client's first Initial with the server's Initial keys and hands
// its ClientHello to our server session.
int accept_initial(const std::string &datagram_hex, const std::string &cert, const std::string &key) {
  auto datagram = hex(datagram_hex);
  auto d = decode_packet(datagram, ConnectionInfo{}, connection::id::Format(8));
  // The result is tested before its value is read. Only the first packet of the datagram is looked
  // at.
  if (!d || d.value().value.kind != ProtectedPacket::Kind::Initial) {
    std::cout << "decode failed\n";
    return 1;
  }
  // QUIC derives the Initial keys of both directions from the Destination Connection ID in the
  // client's first Initial, so the datagram alone is enough to open it.
  auto [skey, shp] = crypto::InitialKey::new_server(d.value().value.destination_connection_id());
  auto u = unprotect(shp, d.value().value, PacketNumber::create(PacketNumberSpace::Initial, 0));
  // The comma operator prints the message first and then makes 1 the return value. The same form
  // is used for other failures below.
  if (!u) return std::cout << "unprotect failed\n", 1;
  auto c = decrypt(skey, u.value());
  if (!c) return std::cout << "open failed: " << c.error().display() << "\n", 1;
  std::cout << "packet_number=" << c.value().packet_number.as_u64() << "\n";
  auto hello = crypto_data_of(c.value().payload);
  std::cout << "client_hello_len=" << hello.size() << "\n";
  tls::Server server = make_server(cert, key);
  std::vector<uint8_t> params = hex("0104 80007530");
  auto s = tls::Session::new_server_session(server, params);
  Collect cx;
  // The session never sees the packet, only the reassembled CRYPTO bytes queued under the Initial
  // phase. One poll then yields the server's reply in cx.out; the handshake cannot finish here
  // because no client Finished is supplied.
  cx.in[tls::HandshakePhase::Initial].push_back(hello);
  auto r = s.value()->poll(cx);
  if (!r) return std::cout << "server refused: " << r.error().display() << "\n", 1;
  auto peer = s.value()->application_parameters();
  std::cout << "alpn=" << cx.alpn << "\n"
            << "server_flights=" << cx.out.size() << "\n"
            << "peer_parameters=" << (peer ? peer.value().size() : 0) << "\n";
  return 0;
}

// ---------------------------------------------------------------------------
// An in-memory handshake written as a capture.

struct CryptoPayload final : PacketPayloadEncoder {
  uint64_t offset = 0;
  Bytes data;
  Bytes app;  // a STREAM frame's data for 1-RTT packets
  // Always claims to have something to send, even when both data and app are empty.
  bool has_transmission_interest() const override { return true; }
  // Writes a CRYPTO frame, a STREAM frame, or both, depending on which views are non-empty, then
  // pads the payload to min_len.
  void encode(EncoderBuffer &b, size_t min_len, size_t, size_t) override {
    size_t start = b.len();
    if (!data.empty()) {
      b.write_u8(0x06);
      b.write_varint(VarInt::unchecked(offset));
      b.write_varint(VarInt::unchecked(data.size()));
      b.write_bytes(data);
    }
    if (!app.empty()) {
      // The type is 0x08 plus the length bit 0x02 and the FIN bit 0x01. The offset bit 0x04 is
      // clear, so no offset field may be written.
      b.write_u8(0x0b);  // STREAM at offset 0 with a length and FIN, on stream 0
      b.write_varint(VarInt::unchecked(0));
      b.write_varint(VarInt::unchecked(app.size()));
      b.write_bytes(app);
    }
    size_t n = b.len() - start;
    // Zero bytes are PADDING frames in QUIC, so the fill stays a valid payload. If 300 bytes were
    // written and min_len is 1150, 850 zeros follow. The test also keeps the unsigned subtraction
    // from wrapping.
    if (n < min_len) b.write_repeated(min_len - n, 0);
  }
};

struct Pcap {
  std::ofstream f;
  explicit Pcap(const std::string &path) : f(path, std::ios::binary) {
    // Written in host byte order, which readers detect from the first word. On a little-endian
    // host the second word lands as the 16-bit fields 2 and 4, the pcap version.
    uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};  // raw IP
    f.write(reinterpret_cast<const char *>(hdr), sizeof hdr);
  }
  // Wraps the payload in a 20-byte IPv4 header and an 8-byte UDP header and appends it as one
  // record. The 16-bit length fields limit the payload to 65507 bytes.
  void datagram(bool from_client, Bytes payload, uint32_t seq) {
    // The vector starts zeroed, so fields not set below stay zero. In UDP over IPv4 a zero
    // checksum means none was computed.
    std::vector<uint8_t> p(28 + payload.size());
    size_t total = p.size();
    p[0] = 0x45;
    // Network byte order, high byte first: a 1200-byte payload gives a total of 1228, stored as 04
    // CC, and a UDP length of 1208, stored as 04 B8.
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    uint8_t a[4] = {127, 0, 0, 1}, b[4] = {127, 0, 0, 2};
    std::memcpy(&p[12], from_client ? a : b, 4);
    std::memcpy(&p[16], from_client ? b : a, 4);
    uint16_t sport = from_client ? 50000 : 4433, dport = from_client ? 4433 : 50000;
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    size_t ulen = 8 + payload.size();
    p[24] = static_cast<uint8_t>(ulen >> 8);
    p[25] = static_cast<uint8_t>(ulen);
    std::memcpy(&p[28], payload.data(), payload.size());
    // Records are one second apart by seq, which keeps them in sending order. The captured and
    // original lengths are equal because nothing is cut off.
    uint32_t rec[4] = {1700000000u + seq, 0, static_cast<uint32_t>(total), static_cast<uint32_t>(total)};
    f.write(reinterpret_cast<const char *>(rec), sizeof rec);
    f.write(reinterpret_cast<const char *>(p.data()), static_cast<std::streamsize>(p.size()));
  }
};

struct Side {
  bool client;
  std::unique_ptr<tls::Session> session;
  Collect cx;
  // peer_cid is the destination ID on packets this side sends, and local_cid is the source ID.
  std::vector<uint8_t> local_cid, peer_cid;
  // This array and the next are indexed by the numeric value of the handshake phase, which must
  // therefore stay within 0 to 2.
  uint64_t pn[3] = {0, 0, 0};
  uint64_t offset[3] = {0, 0, 0};
};

int handshake_pcap(const std::string &out, const std::string &keylog, const std::string &cert, const std::string &key,
                   const std::string &ciphers_unused) {
  (void)ciphers_unused;
  std::ofstream log(keylog);
  // The sink holds a reference to log and is given to both endpoints, so log must outlive them and
  // receives the lines of both.
  tls::KeyLogSink sink = [&log](std::string_view label, Bytes random, Bytes secret) {
    log << tls::key_log_line(label, random, secret) << "\n";
  };
  tls::Server server = make_server(cert, key, sink);
  auto cb = tls::ClientBuilder().with_certificate(bytes_of(read_file(cert)));
  tls::Client client = std::move(std::move(cb).value().with_key_logging(sink)).build().value();
  const std::vector<uint8_t> odcid = hex("8394c8f03e515708");
  // The client starts by addressing the server with an ID of its own choosing, the one the Initial
  // keys come from.
  Side c{true, {}, {}, hex("c1c2c3c4c5c6c7c8"), odcid};
  Side s{false, {}, {}, hex("5152535455565758"), hex("c1c2c3c4c5c6c7c8")};
  // These parameters repeat the connection IDs placed in the two Sides and odcid. Change them
  // together, since QUIC endpoints compare the parameters with the packet headers.
  std::vector<uint8_t> cp = hex("0104 80007530 0f08 c1c2c3c4c5c6c7c8");
  std::vector<uint8_t> sp = hex("0104 80007530 0008 8394c8f03e515708 0f08 5152535455565758");
  c.session = std::move(tls::Session::new_client_session(client, cp, "localhost").value());
  s.session = std::move(tls::Session::new_server_session(server, sp).value());
  // Both pairs stay tied to odcid for the whole run, even after the client switches to the
  // server's ID.
  auto [ci, cih] = crypto::InitialKey::new_client(odcid);
  auto [si, sih] = crypto::InitialKey::new_server(odcid);
  Pcap pcap(out);
  uint32_t seq = 0;
  // Sends each queued piece of one side as its own packet in the capture and hands the same plain
  // bytes straight to the other side. The sessions therefore do not depend on the packets being
  // decrypted.
  auto flush = [&](Side &from, Side &to) {
    for (auto &[level, data] : from.cx.out) {
      int li = static_cast<int>(level);
      // One queued piece must fit in a single packet together with its header and tag; pieces are
      // not split, and an encoding failure exits with status 3.
      std::vector<uint8_t> buf(1500);
      CryptoPayload payload;
      // The offset is read before it advances. Pieces of 300 and 500 bytes at one level go out at
      // offsets 0 and 300, and the next starts at 800. Each level counts separately.
      payload.offset = from.offset[li];
      payload.data = data;
      from.offset[li] += data.size();
      PacketNumberSpace space = li == 0 ? PacketNumberSpace::Initial : PacketNumberSpace::Handshake;
      PacketNumber pn = PacketNumber::create(space, from.pn[li]++);
      PacketNumber largest = PacketNumber::create(space, 0);
      Result<EncodedPacket, PacketEncodingError> r = err(PacketEncodingError{});
      if (level == tls::HandshakePhase::Initial) {
        // A client Initial is padded to 1200 bytes, the minimum QUIC sets for datagrams carrying
        // one. Each side seals with its own Initial keys.
        r = encode_packet(packet::Initial{1, from.peer_cid, from.local_cid, {}, pn}, payload,
                          from.client ? static_cast<const crypto::KeyPair &>(ci) : si, from.client ? cih : sih,
                          largest, from.client ? std::optional<size_t>(1200) : std::nullopt, buf);
      } else if (level == tls::HandshakePhase::Handshake) {
        // The handshake keys are dereferenced unchecked: the poll before this flush must have set
        // them by the time it queues Handshake data.
        r = encode_packet(packet::Handshake{1, from.peer_cid, from.local_cid, pn}, payload, *from.cx.handshake, *from.cx.handshake_hp,
                          largest, std::nullopt, buf);
      } else {
        // Data of later phases is neither captured nor delivered to the peer, though its counters
        // have already moved.
        continue;
      }
      if (!r) {
        std::cerr << "encode failed: " << r.error().debug() << "\n";
        std::exit(3);
      }
      pcap.datagram(from.client, r.value().packet, seq++);
      to.cx.in[level].push_back(data);
    }
    // Without this, the next flush would send the same pieces again at new offsets.
    from.cx.out.clear();
  };
  // The client goes first because the server has nothing to answer until a ClientHello arrives. A
  // successful poll does not mean the handshake is done; the complete flags tell that, and the
  // limit of eight rounds ends a stalled exchange.
  for (int i = 0; i < 8 && !(c.cx.complete && s.cx.complete); ++i) {
    auto cr = c.session->poll(c.cx);
    if (!cr) return std::cerr << "client: " << cr.error().display() << "\n", 1;
    flush(c, s);
    auto sr = s.session->poll(s.cx);
    if (!sr) return std::cerr << "server: " << sr.error().display() << "\n", 1;
    flush(s, c);
    c.peer_cid = s.local_cid;  // the client moves to the server's ID once it answered
  }
  if (!c.cx.complete || !s.cx.complete) return std::cerr << "handshake did not complete\n", 1;
  // One 1-RTT packet each way.
  for (Side *side : {&c, &s}) {
    std::vector<uint8_t> buf(1500);
    CryptoPayload payload;
    std::string text = side->client ? "hello from our client" : "hello from our server";
    payload.app = bytes_of(text);
    PacketNumber pn = PacketNumber::create(PacketNumberSpace::ApplicationData, 0);
    // The 1-RTT keys are read from the context without a test, which relies on the completion
    // check above. Packet number 0 is the first in this space for each side.
    auto r = encode_packet(packet::Short{side->peer_cid, false, 0, pn}, payload, *side->cx.one_rtt, *side->cx.one_rtt_hp, pn,
                           std::nullopt, buf);
    if (!r) return std::cerr << "short: " << r.error().debug() << "\n", 1;
    pcap.datagram(side->client, r.value().packet, seq++);
  }
  std::cout << "suite=" << crypto::cipher_suite_name(c.session->cipher_suite()) << "\n";
  return 0;
}

// Seeds for the session fuzzer: one side's flights as the records the
// fuzzer reads, for a fresh session of the other side.
int tls_seeds(const std::string &dir, const std::string &cert, const std::string &key) {
  tls::Server server = make_server(cert, key);
  tls::Client client = std::move(tls::ClientBuilder().with_certificate(bytes_of(read_file(cert))).value()).build().value();
  std::vector<uint8_t> params = hex("0104 80007530");
  auto c = std::move(tls::Session::new_client_session(client, params, "localhost").value());
  auto s = std::move(tls::Session::new_server_session(server, params).value());
  Collect cc, sc;
  // A leading byte sets the two seeds apart: 0x00 for flights sent to the server, 0x01 for those
  // sent to the client.
  std::vector<uint8_t> to_server{0x00}, to_client{0x01};
  auto record = [](std::vector<uint8_t> &seed, tls::HandshakePhase l, const std::vector<uint8_t> &d) {
    // A record is the phase byte, a two-byte length with the high byte first, then the data. A
    // 300-byte piece has length bytes 01 2C; more than 65535 bytes would not fit the field.
    seed.push_back(static_cast<uint8_t>(l));
    seed.push_back(static_cast<uint8_t>(d.size() >> 8));
    seed.push_back(static_cast<uint8_t>(d.size()));
    seed.insert(seed.end(), d.begin(), d.end());
  };
  // Runs all six rounds even if the handshake ends sooner. Unlike the capture, pieces of every
  // phase are recorded and passed on.
  for (int i = 0; i < 6; ++i) {
    if (!c->poll(cc)) return 1;
    for (auto &[l, d] : cc.out) {
      record(to_server, l, d);
      sc.in[l].push_back(d);
    }
    cc.out.clear();
    if (!s->poll(sc)) return 1;
    for (auto &[l, d] : sc.out) {
      record(to_client, l, d);
      cc.in[l].push_back(d);
    }
    sc.out.clear();
  }
  // Both files are written only after every poll has succeeded. The temporary stream closes at the
  // end of the statement.
  std::ofstream(dir + "/client_flights", std::ios::binary)
      .write(reinterpret_cast<const char *>(to_server.data()), static_cast<std::streamsize>(to_server.size()));
  std::ofstream(dir + "/server_flights", std::ios::binary)
      .write(reinterpret_cast<const char *>(to_client.data()), static_cast<std::streamsize>(to_client.size()));
  return 0;
}

// A client's first Initial (a CRYPTO frame, padded to 1200 bytes) and the
// server's refusing CONNECTION_CLOSE as the endpoint dispatch writes it.
int refused_close_pcap(const std::string &out) {
  const auto dcid = hex("8394c8f03e515708"), scid = hex("0102030405060708"), server_id = hex("a1a2a3a4a5a6a7a8");
  const PacketNumber zero = PacketNumber::create(PacketNumberSpace::Initial, 0);
  auto [ckey, chk] = crypto::InitialKey::new_client(dcid);
  // Filler, not a real ClientHello: no TLS session reads it in this function.
  std::vector<uint8_t> hello(64, 0x16);
  CryptoPayload crypto_frame;
  crypto_frame.offset = 0;
  crypto_frame.data = hello;
  std::vector<uint8_t> buf(1300);
  auto r = encode_packet(packet::Initial{1, dcid, scid, {}, zero}, crypto_frame, ckey, chk, zero, 1200, buf);
  if (r.is_err()) {
    std::cerr << "client Initial: " << r.error().debug() << "\n";
    return 1;
  }
  std::vector<uint8_t> datagram(r.value().packet.begin(), r.value().packet.end());
  // Decoding works on a copy, so the bytes later written to the capture stay exactly as encoded.
  std::vector<uint8_t> copy = datagram;
  auto decoded = decode_packet(copy, ConnectionInfo{}, connection::id::Format(8));
  if (decoded.is_err()) {
    std::cerr << "client Initial does not decode\n";
    return 1;
  }
  endpoint::connection_close::Dispatch dispatch;
  SocketAddress any;
  if (!dispatch.queue(any, any, decoded.value().value, server_id)) {
    std::cerr << "no refusing close\n";
    return 1;
  }
  io::Tx tx;
  auto [producer, consumer] = io::ring::pair(1, 1228);
  tx.rings.push_back(std::move(producer));
  {
    // The inner block ends the queue's lifetime before the consumer looks for the packet.
    io::TxQueue q(tx);
    dispatch.on_transmit(q);
  }
  if (!consumer.acquire()) {
    std::cerr << "nothing transmitted\n";
    return 1;
  }
  // The entry's iovec gives the address and length of the close as queued, so the consumer must
  // live until the capture is written.
  const iovec &v = consumer.data()[0].msg_hdr.msg_iov[0];
  // Opened only once both packets exist, so an earlier failure leaves any existing file at that
  // path untouched.
  Pcap pcap(out);
  pcap.datagram(true, datagram, 0);
  pcap.datagram(false, Bytes(static_cast<const uint8_t *>(v.iov_base), v.iov_len), 1);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Each mode is chosen by its name together with its argument count; a known name with the wrong
  // count falls through to the usage text and status 2.
  if (a.size() == 3 && a[0] == "mask") {
    auto [k, hk] = crypto::InitialKey::new_client(hex(a[1]));
    std::cout << "mask=" << compact_hex(hk.sealing_header_protection_mask(hex(a[2]))) << "\n";
    return 0;
  }
  if (a.size() == 3 && (a[0] == "keys" || a[0] == "next")) return keys(a[1], a[2], a[0] == "next");
  if (a.size() == 4 && a[0] == "tls-seeds") return tls_seeds(a[1], a[2], a[3]);
  if (a.size() == 4 && a[0] == "accept-initial") return accept_initial(a[1], a[2], a[3]);
  if (a.size() == 2 && a[0] == "refused-close-pcap") return refused_close_pcap(a[1]);
  // A further argument after the key path is accepted but has no effect.
  if (a.size() >= 5 && a[0] == "handshake-pcap") return handshake_pcap(a[1], a[2], a[3], a[4], a.size() > 5 ? a[5] : "");
  std::cerr << "usage: quic_oracle mask DCID SAMPLE | keys|next SUITE SECRET | accept-initial DATAGRAM CERT KEY |"
               " handshake-pcap OUT KEYLOG CERT KEY\n";
  return 2;
}
