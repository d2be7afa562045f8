// The dynamic network acceptor over real QUIC and WebSocket acceptors on the
// loopback: addresses, served chain and identity reload are the acceptor's.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/dyn_acceptor.h"
#include "http/websocket.h"
#include "quic/dyn_acceptor.h"
#include "quic/endpoints.h"
#include "websocket/simple_provider.h"
#include "wuk/runtime/runtime.h"
#include "wuk/stream/dyn_network_acceptor.h"
#include "wuk/tls/identity.h"

namespace wuk::transport {
namespace {

using namespace std::chrono_literals;

tls::Identity served_identity(const char *host) {
  auto ready = tls::SelfSignedIdentityBuilder::with_subject_alt_names({tls::ServerName::parse(host).value()})
                   .with_not_before_now_utc()
                   .with_offset_days(1);
  return std::move(ready.value()).build();
}

struct HeldAcceptor {
  std::string kind;
  DynNetworkAcceptor::Kind expected_kind;
  DynNetworkAcceptor dyn;
  std::vector<std::string> addresses;  // the acceptor's own, as text
};

HeldAcceptor held_quic_acceptor(tls::Identity id) {
  auto cfg = quic::QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
                 .with_identity(std::move(id))
                 .build();
  auto made = rt::runtime().block_on(quic::QuicAcceptor::create(std::move(cfg)));
  EXPECT_TRUE(made.is_ok());
  std::vector<std::string> addresses;
  for (const auto &a : made.value()->local_addrs()) addresses.push_back(a.to_string());
  return HeldAcceptor{"quic", DynNetworkAcceptor::Kind::Quic, quic::dyn_network_acceptor(made.value()), addresses};
}

HeldAcceptor held_websocket_acceptor(tls::Identity id) {
  auto provider = websocket::SimpleWebSocketProviderBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
                      .with_identity(std::move(id))
                      .build();
  EXPECT_TRUE(provider.is_ok());
  http::WebSocketAcceptorConfig config{std::move(provider).value(), 10s};
  auto made = rt::runtime().block_on(http::WebSocketAcceptor::create(std::move(config)));
  EXPECT_TRUE(made.is_ok());
  std::vector<std::string> addresses;
  for (const auto &a : made.value()->local_addresses()) addresses.push_back(a.to_string());
  return HeldAcceptor{"wss", DynNetworkAcceptor::Kind::WebSocket, http::dyn_network_acceptor(std::move(made).value()),
              addresses};
}

TEST(DynNetworkAcceptor, AddressesChainAndReloadAreTheHeldAcceptors) {
  for (auto make : std::vector<std::function<HeldAcceptor(tls::Identity)>>{held_quic_acceptor, held_websocket_acceptor}) {
    tls::Identity first = served_identity("one.example.org");
    const auto first_digest = first.chain().end_entity().digest();
    HeldAcceptor h = make(std::move(first));
    SCOPED_TRACE(h.kind);
    EXPECT_EQ(h.dyn.kind(), h.expected_kind);
    ASSERT_FALSE(h.addresses.empty());
    EXPECT_EQ(h.dyn.local_addresses(), h.addresses);
    EXPECT_EQ(h.dyn.local_addresses().front().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(h.dyn.local_certificate_chain().end_entity().digest(), first_digest);

    tls::Identity second = served_identity("two.example.org");
    const auto second_digest = second.chain().end_entity().digest();
    h.dyn.reload_identity(std::move(second));
    EXPECT_EQ(h.dyn.local_certificate_chain().end_entity().digest(), second_digest);
  }
}

}  // namespace
}  // namespace wuk::transport
