// The transport against Debian's ngtcp2 server (gtlsserver speaks only
// "h3"): the probe finds it reachable, and our connector, offering our own
// protocols, fails the handshake with the TLS alert no_application_protocol
// (CRYPTO_ERROR 0x178); and gtlsclient at our acceptor gets a Retry, then
// a refusal (CRYPTO_ERROR 0x128). tshark reads both exchanges from loopback captures.
// Skipped without the programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <thread>

#include <zul/testing/free_port.hpp>
#include <zul/testing/process.hpp>
#include <zul/testing/tshark.hpp>

#include "common/localhost_cert.h"
#include "quic/endpoints.h"
#include "quic/probe.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"
#include "support/peer_skip.hpp"

namespace wuk::quic {
namespace {

using namespace std::chrono_literals;

// CRYPTO_ERROR carrying a TLS alert: gtlsserver refuses our protocols with
// no_application_protocol (120), our acceptor refuses "h3" with
// handshake_failure (40).
constexpr std::uint64_t kOracleNoApplicationProtocol = 0x100 + 120;
constexpr std::uint64_t kOracleHandshakeFailure = 0x100 + 40;

// Where the connector's key-log switch writes the TLS secrets, for tshark.
// Set before main, while the process has one thread: no runtime worker
// reads the environment while it changes.
const std::filesystem::path kOracleKeyLog = [] {
  auto path = std::filesystem::temp_directory_path() / ("wuk-quic-oracle-keys-" + std::to_string(::getpid()) + ".log");
  ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
  return path;
}();

// tshark's reading of a capture of one refused handshake: clean datagrams,
// version 1 only, and the refusal's CONNECTION_CLOSE in the clear Initial
// space (readable without any key log).
void oracle_expect_refusal(const zul::testing::LoopbackCapture &cap, const std::filesystem::path &pcap,
                           const std::filesystem::path &keys, std::uint16_t port, bool retry, std::uint64_t code) {
  if (!zul::testing::peer_for_part(zul::testing::have_tshark(),
                                   "tshark is not installed (Debian package tshark): capture not checked"))
    return;
  if (!cap.error().empty()) {
    std::printf("capture not checked: %s\n", cap.error().c_str());
    return;
  }
  const auto c = zul::testing::read_quic_capture(pcap, keys, port);
  SCOPED_TRACE(c.describe());
  ASSERT_TRUE(c.error.empty()) << c.error;
  EXPECT_EQ(c.malformed, 0u);
  EXPECT_EQ(c.undecrypted, 0u);
  EXPECT_EQ(c.versions, std::set<std::uint32_t>{1});
  EXPECT_GT(c.long_types.count(0), 0u) << "Initial";
  EXPECT_EQ(c.long_types.count(3) > 0, retry) << "Retry";
  // The refusal, repeated perhaps, and no other close.
  EXPECT_FALSE(c.transport_close_codes.empty()) << "no refusing CONNECTION_CLOSE";
  for (const std::uint64_t got : c.transport_close_codes) EXPECT_EQ(got, code);
}

class OracleResolver final : public net::DnsResolver {
 public:
  rt::Task<net::DnsResult> lookup_ip(net::DomainName<>) const override { return impl(); }

 private:
  static rt::Task<net::DnsResult> impl() { co_return net::IpList{net::IpAddr::v4(127, 0, 0, 1)}; }
};

struct OracleServer {
  std::uint16_t port = zul::testing::free_port();
  std::unique_ptr<zul::testing::Process> proc;
  bool start() {
    const std::string dir = wuk::test::localhost_cert_dir();
    proc = std::make_unique<zul::testing::Process>(
        std::vector<std::string>{"gtlsserver", "-q", "-d", dir, "127.0.0.1", std::to_string(port), dir + "/key.pem",
                                 dir + "/cert.pem"},
        dir);
    return proc->started();
  }
  // The probe, until the server answers (it needs a moment to bind).
  std::optional<net::ProbeEndpointResult> probe_until_up() {
    OracleResolver resolver;
    std::optional<net::ProbeEndpointResult> last;
    for (int i = 0; i < 50; ++i) {
      // A refusal comes at once while the server is still starting.
      if (i) std::this_thread::sleep_for(100ms);
      net::ProbeEndpoint ep{net::Endpoint(net::ServerName::parse("localhost").value(), port),
                            net::ProbeTransport::Quic};
      last = rt::runtime().block_on(probe_quic(std::move(ep), resolver, net::ProbeConfig{500ms}));
      if (last->is_reachable()) break;
    }
    return last;
  }
};

TEST(QuicNgtcp2, ProbeReachableAndConnectorRefusedForItsProtocols) {
  if (!zul::testing::have_program("gtlsserver")) ZUL_SKIP_WITHOUT_PEER("gtlsserver (ngtcp2-server) not installed");
  OracleServer server;
  ASSERT_TRUE(server.start());
  auto probed = server.probe_until_up();
  ASSERT_TRUE(probed && probed->is_reachable()) << (probed ? probed->to_string() : "");

  zul::testing::TempDir dir("wuk-quic-oracle");
  const auto pcap = dir.path() / "lo.pcapng";
  const auto &keys = kOracleKeyLog;
  std::error_code ec;
  std::filesystem::remove(keys, ec);
  zul::testing::LoopbackCapture cap(pcap, server.port);
  auto connector = QuicConnectorConfigBuilder::builder(net::SocketAddr(net::IpAddr::v4(127, 0, 0, 1), server.port))
                       .with_server_name(net::ServerName::parse("localhost").value())
                       .with_dangerous_no_validation()
                       .with_connect_timeout(io::Duration::from_secs(5))
                       .with_key_log_for_debugging(true)
                       .build_connector();
  auto r = rt::runtime().block_on(connector->connect());
  cap.stop();
  oracle_expect_refusal(cap, pcap, keys, server.port, false, kOracleNoApplicationProtocol);
  std::filesystem::remove(keys, ec);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().code(), 1) << r.error().text();  // a handshake error
  // CRYPTO_ERROR 0x178: the TLS alert no_application_protocol (120).
  EXPECT_NE(r.error().text().find("alert: NoApplicationProtocol"), std::string::npos) << r.error().text();
}

// gtlsclient at our acceptor: a Retry first (the acceptor's policy), then
// the handshake refused for its protocol ("h3" is none of ours).
TEST(QuicNgtcp2, ClientGetsRetryThenTheRefusal) {
  if (!zul::testing::have_program("gtlsclient")) ZUL_SKIP_WITHOUT_PEER("gtlsclient (ngtcp2-client) not installed");
  auto id = tls::SelfSignedIdentityBuilder::with_subject_alt_names({net::ServerName::parse("localhost").value()})
                .with_not_before_now_utc()
                .with_offset_days(1);
  auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
                 .with_identity(std::move(id.value()).build())
                 .build();
  auto acceptor = rt::runtime().block_on(QuicAcceptor::create(std::move(cfg)));
  ASSERT_TRUE(acceptor.is_ok());
  const std::uint16_t port = acceptor.value()->local_addrs().front().port();
  zul::testing::TempDir dir("wuk-quic-oracle");
  const auto pcap = dir.path() / "lo.pcapng";
  const auto keys = dir.path() / "keys.log";
  zul::testing::LoopbackCapture cap(pcap, port);
  // GnuTLS writes the client's secrets where SSLKEYLOGFILE says.
  const std::string cmd = "SSLKEYLOGFILE='" + keys.string() +
                          "' timeout 10 gtlsclient --handshake-timeout=3s --timeout=3s 127.0.0.1 " +
                          std::to_string(port) + " 2>&1";
  std::string out;
  if (FILE *f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  EXPECT_NE(out.find("Retry"), std::string::npos) << out.substr(0, 4000);
  // The refusal as a CRYPTO_ERROR (0x100 + the TLS alert).
  const bool refused = out.find("0x128") != std::string::npos || out.find("0x178") != std::string::npos;
  EXPECT_TRUE(refused) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  EXPECT_EQ(acceptor.value()->metrics().incoming_connections, 0u);
  cap.stop();
  oracle_expect_refusal(cap, pcap, keys, port, true, kOracleHandshakeFailure);
}

}  // namespace
}  // namespace wuk::quic
