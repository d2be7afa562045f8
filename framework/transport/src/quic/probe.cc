// The QUIC reachability probe.
#include "quic/probe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <zul/log.hpp>

#include "quic/connection_machine.h"
#include "quic/providers.h"
#include "wuk/quic/alpn.h"
#include "quic/endpoints.h"
#include "wuk/runtime/combinators.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/transport/log.h"

namespace wuk::quic {

namespace {
constexpr auto kProbeResendPeriod = std::chrono::milliseconds(333);
constexpr std::size_t kProbeDatagramLen = 1200;

// The probe stops at the first datagram: it never gets to the server's
// certificate.
struct ProbeNoVerifier final : ::quic::tls::CertificateVerifier {
  bool verify(const std::vector<std::vector<std::uint8_t>> &, std::string_view) override { return true; }
};

std::chrono::nanoseconds probe_left(std::chrono::nanoseconds limit, rt::Instant start) {
  const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::now() - start);
  return spent >= limit ? std::chrono::nanoseconds(0) : limit - spent;
}
}  // namespace

Result<std::vector<std::uint8_t>, net::IoError> probe_initial_datagram(const net::SocketAddr &target) {
  auto tls = ::quic::tls::ClientBuilder()
                 .with_verifier(std::make_shared<ProbeNoVerifier>())
                 .with_application_protocols({std::string(as_bytes(ApplicationProtocol::WukProbe))})
                 .build();
  if (tls.is_err()) return err(net::IoError(net::IoErrorKind::Other, tls.error().display()));
  ::quic::provider::random::Generator rng;
  ::quic::connection::Config c;
  c.client = tls.value();
  c.server_name = "probe";
  c.local_address = to_quic_addr(net::SocketAddr(target.is_v4() ? net::IpAddr::v4({0, 0, 0, 0})
                                                                 : net::IpAddr::v6({}), 0));
  c.remote_address = to_quic_addr(target);
  c.rng = &rng;
  c.local_id_len = 20;
  auto conn = ::quic::connection::Connection::client(std::move(c), ::quic::Timestamp::from_micros(1'000'000));
  if (conn.is_err()) return err(net::IoError(net::IoErrorKind::Other, conn.error().display()));
  std::vector<std::uint8_t> out(kProbeDatagramLen);
  const std::size_t n = conn.value()->poll_transmit(out, ::quic::Timestamp::from_micros(1'000'000));
  if (n == 0) return err(net::IoError(net::IoErrorKind::Other, "the probe's Initial cannot be encoded"));
  out.resize(kProbeDatagramLen);  // the zero fill after a shorter packet
  return out;
}

rt::Task<std::optional<net::IoError>> probe_quic_exchange(net::SocketAddr target) {
  sockaddr_storage ss{};
  const unsigned len = target.to_sockaddr(ss);
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return net::IoError::last_os_error();
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&ss), len) != 0) {
    auto e = net::IoError::last_os_error();
    ::close(fd);
    co_return e;
  }
  auto sock = rt::net::UdpSocket::from_fd(fd);
  if (sock.is_err()) co_return net::IoError::from_code(sock.error());
  auto initial = probe_initial_datagram(target);
  if (initial.is_err()) co_return initial.error();
  std::vector<std::uint8_t> buf(65536);
  rt::net::UdpSocket &s = sock.value();
  rt::Instant next_send = rt::Clock::now();
  for (;;) {
    auto received = rt::poll_fn([&](rt::Context &cx) -> rt::Poll<Result<std::size_t, net::IoError>> {
      for (;;) {
        auto ready = s.poll_recv_ready(cx);
        if (ready.is_pending()) return rt::pending;
        if (ready.value().is_err()) return Result<std::size_t, net::IoError>(err(net::IoError::from_code(ready.value().error())));
        const ssize_t r = ::recv(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (r >= 0) return Result<std::size_t, net::IoError>(static_cast<std::size_t>(r));
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return Result<std::size_t, net::IoError>(err(net::IoError::last_os_error()));
      }
    });
    auto tick = rt::sleep_until(next_send);
    auto first = rt::select(std::move(received), std::move(tick));
    auto which = co_await std::move(first);
    if (which.index() == 0) {
      auto &r = std::get<0>(which);
      if (r.is_err()) co_return r.error();
      ZUL_LOG_TRACE(transport::log_target(), "Received UDP datagram (len: {})", r.value());
      co_return std::nullopt;
    }
    const ssize_t sent = ::send(s.native_handle(), initial.value().data(), initial.value().size(), MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return net::IoError::last_os_error();
    ZUL_LOG_TRACE(transport::log_target(), "Sent QUIC probe packet");
    next_send = rt::Clock::now() + kProbeResendPeriod;
  }
}

rt::Task<std::optional<net::IoError>> probe_quic_with_timeout(net::SocketAddr target,
                                                              std::chrono::nanoseconds time_left) {
  auto exchange = rt::timeout(net::representable_budget(time_left), probe_quic_exchange(target));
  auto r = co_await std::move(exchange);
  if (!r) co_return net::IoError(net::IoErrorKind::TimedOut, "timed-out");
  co_return std::move(*r);
}

namespace {
rt::Task<std::optional<net::IoError>> probe_leg(net::Endpoint endpoint, const net::DnsResolver *resolver,
                                                std::chrono::nanoseconds limit) {
  const rt::Instant start = rt::Clock::now();
  limit = net::representable_budget(limit);
  auto lookup = rt::timeout(limit, net::lookup_socket_address_by_endpoint(*resolver, endpoint));
  auto resolved = co_await std::move(lookup);
  if (!resolved) co_return net::IoError(net::IoErrorKind::TimedOut, "dns resolution timed-out");
  if (resolved->is_err()) co_return net::IoError(net::IoErrorKind::Other, resolved->error().display());
  auto exchange = probe_quic_with_timeout(resolved->value().front(), probe_left(limit, start));
  co_return co_await std::move(exchange);
}
}  // namespace

rt::Task<net::ProbeEndpointResult> probe_quic(net::ProbeEndpoint endpoint, const net::DnsResolver &resolver,
                                              net::ProbeConfig config) {
  net::Endpoint target = endpoint.endpoint;
  const net::DnsResolver *r = &resolver;
  return net::run_websocket_probe(std::move(endpoint), config.timeout,
                                  [target = std::move(target), r](std::chrono::nanoseconds left) {
                                    return probe_leg(target, r, left);
                                  });
}

}  // namespace wuk::quic
