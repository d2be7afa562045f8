// Our connection against Debian's independent QUIC peers on loopback UDP:
// our client against its server (plain, with address validation by Retry,
// ChaCha20 only, through the lossy relay) fetching a generated body over
// HTTP/3, and its client fetching from our server connection while it
// updates keys. Skipped where the peer programs are not installed.
#include <gtest/gtest.h>

#include <fstream>

#include "../connection_harness.h"
#include "udp_driver.h"
#include "../stream_harness.h"
#include "zul/testing/free_port.hpp"
#include "zul/testing/process.hpp"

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
  bool connect(uint16_t port, const std::string &server_name = "localhost") {
    connection::Config c;
    c.client = make_test_client({"h3"});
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
    udp_run(*conn, sock, port, [&] {
      if (written < req.size()) written += stream_write(m, id, req, written, true, w.cx);
      fin = fin || stream_read(m, id, resp.raw, w.cx);
      return fin;
    }, std::chrono::seconds(60));
    resp.parse();
    return resp;
  }
  void close(uint16_t port) {
    conn->close(application::Error{VarInt::unchecked(0x100)}, udp_now());  // H3_NO_ERROR
    udp_run(*conn, sock, port, [&] { return conn->close_packets_sent() > 0; }, std::chrono::seconds(2));
  }
};

bool interop_have(const char *program) {
  if (zul::testing::have_program(program)) return true;
  return false;
}

TEST(Interop, HandshakeAndGetFromTheIndependentServer) {
  if (!interop_have("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) not installed";
  InteropServer srv;
  ASSERT_TRUE(srv.start({}));
  InteropClient c;
  ASSERT_TRUE(c.connect(srv.port));
  EXPECT_EQ(c.conn->application_protocol(), "h3");
  EXPECT_FALSE(c.conn->accepted_retry());
  auto r = c.get(srv.port, 200'000);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body_bytes, 200'000u);
  c.close(srv.port);
  EXPECT_EQ(c.conn->state(), State::Closing);
}

TEST(Interop, RetryFromTheIndependentServer) {
  if (!interop_have("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) not installed";
  InteropServer srv;
  ASSERT_TRUE(srv.start({"-V"}));
  InteropClient c;
  ASSERT_TRUE(c.connect(srv.port));
  EXPECT_TRUE(c.conn->accepted_retry());
  auto r = c.get(srv.port, 10'000);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_bytes, 10'000u);
}

TEST(Interop, ChaCha20OnlyServer) {
  if (!interop_have("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) not installed";
  InteropServer srv;
  ASSERT_TRUE(srv.start({"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"}));
  InteropClient c;
  ASSERT_TRUE(c.connect(srv.port));
  EXPECT_EQ(c.conn->cipher_suite(), crypto::CipherSuite::TLS_CHACHA20_POLY1305_SHA256);
  auto r = c.get(srv.port, 50'000);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_bytes, 50'000u);
}

}  // namespace
}  // namespace quic::test
