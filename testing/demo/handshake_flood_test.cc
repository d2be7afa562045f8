// The demo server stays reachable while connections that never send a byte
// hold its TLS handshake slots: zul-demo-server runs as a child process,
// 300 TCP connections that send nothing are replaced by a fresh 300 every
// 5 s (the new ones opened before the old ones close, so that they queue
// ahead of everyone else), and after each renewal a well-behaved client
// (the transport's WebSocket connector, pinned to the server's certificate)
// must complete its TCP connect, TLS handshake and upgrade within 4 s,
// before the next renewal could free the slots for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zul/testing/process.hpp>

#include "wuk/runtime/runtime.h"
#include "wuk/tls/digest.h"
#include "wuk/websocket/connector.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSilentConnections = 300;
constexpr auto kRenewalPeriod = 5s;
constexpr int kRounds = 3;
// Well below the renewal period: a client that only gets a slot when the
// silent ones are closed by their owner runs out of time first.
constexpr auto kClientBudget = 4s;

struct Listening {
  std::uint16_t port = 0;
  std::string fingerprint;
};

// The server's line "listening on wss://127.0.0.1:<port>/ws fingerprint <hex>",
// once it is in its output file.
std::optional<Listening> wait_for_listening_line(const std::filesystem::path &output, Clock::duration limit) {
  static const std::regex line(R"(listening on wss://127\.0\.0\.1:([0-9]+)/ws fingerprint ([0-9a-f]{64}))");
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    const std::string s = text.str();
    if (std::regex_search(s, m, line)) return Listening{static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Connections that complete the TCP handshake and then say nothing.
std::vector<int> open_silent(std::uint16_t port, int count) {
  std::vector<int> fds;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

void close_all(std::vector<int> &fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// One connection of the well-behaved client: connect, TLS, upgrade, close.
// The time it took, or nothing when it failed or ran out of budget.
std::optional<Clock::duration> client_connects(std::uint16_t port, const std::string &fingerprint, std::string &why) {
  using namespace wuk;
  auto pin = tls::Digest::from_str_fmt(fingerprint, tls::DigestFormat::Hex);
  if (pin.is_err()) {
    why = "bad fingerprint";
    return std::nullopt;
  }
  auto config = websocket::WebSocketConnectorConfigBuilder::create(
                    websocket::DirectDestination{*net::SocketAddr::parse("127.0.0.1:" + std::to_string(port))},
                    tls::ServerName::parse("localhost").value())
                    .with_path(websocket::WebSocketUrlPath::create("/ws").value())
                    .with_connect_timeout(kClientBudget)
                    .with_trusted_certificate(std::move(pin).value())
                    .build();
  if (config.is_err()) {
    why = "bad connector configuration";
    return std::nullopt;
  }
  websocket::WebSocketConnector connector(std::move(config).value());
  const auto start = Clock::now();
  return rt::runtime().block_on([&]() -> rt::Task<std::optional<Clock::duration>> {
    auto connecting = connector.connect();
    auto bounded = rt::timeout(kClientBudget + 1s, std::move(connecting));
    auto r = co_await std::move(bounded);
    if (!r) {
      why = "no answer within the budget";
      co_return std::nullopt;
    }
    if (r->is_err()) {
      why = r->error().text();
      co_return std::nullopt;
    }
    const auto took = Clock::now() - start;
    auto closing = r->value()->close();
    co_await std::move(closing);
    co_return took;
  }());
}

TEST(DemoServerUnderHandshakeFlood, WellBehavedClientConnectsWhileSilentConnectionsAreRenewed) {
  zul::testing::TempDir dir("zul-demo-flood");
  ASSERT_FALSE(dir.path().empty());
  zul::testing::Process server({ZUL_DEMO_SERVER, "--seconds", "50"}, dir.path());
  ASSERT_TRUE(server.started());
  const auto listening = wait_for_listening_line(dir.path() / "zul-demo-server.out", 20s);
  ASSERT_TRUE(listening) << "the demo server did not say where it listens";

  std::vector<int> previous;
  int served = 0;
  auto round_start = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      std::this_thread::sleep_until(round_start + kRenewalPeriod);
      round_start = Clock::now();
    }
    // The renewal: the fresh connections queue before the old ones go.
    std::vector<int> fresh = open_silent(listening->port, kSilentConnections);
    EXPECT_EQ(fresh.size(), static_cast<std::size_t>(kSilentConnections)) << "round " << round;
    close_all(previous);
    previous = std::move(fresh);

    std::string why;
    const auto took = client_connects(listening->port, listening->fingerprint, why);
    EXPECT_TRUE(took) << "round " << round << ": " << why;
    if (took) {
      ++served;
      std::cout << "round " << round << ": connected in "
                << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count() << " ms\n";
    }
  }
  close_all(previous);
  EXPECT_EQ(served, kRounds);
}

}  // namespace
