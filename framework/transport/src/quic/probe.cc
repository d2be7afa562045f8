// The QUIC reachability probe.
#include "quic/probe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <zul/log.hpp>

#include "quic/connection_machine.h"
#include "quic/protection.h"
#include "quic/providers.h"
#include "quic/tls.h"
#include "quic/transport_parameters.h"
#include "wuk/quic/alpn.h"
#include "quic/endpoints.h"
#include "wuk/runtime/combinators.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/client.h"
#include "wuk/tls/server_verifier.h"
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

namespace {
// What the TLS library writes for the first flight: the ClientHello. Keys it
// hands out are dropped; nothing is ever received.
struct ProbeHelloContext final : ::quic::tls::SessionContext {
  std::vector<std::uint8_t> hello;
  std::optional<std::vector<std::uint8_t>> receive(::quic::tls::HandshakePhase) override { return std::nullopt; }
  bool can_send(::quic::tls::HandshakePhase level) override { return level == ::quic::tls::HandshakePhase::Initial; }
  void send(::quic::tls::HandshakePhase level, ::quic::Bytes data) override {
    if (level == ::quic::tls::HandshakePhase::Initial) hello.insert(hello.end(), data.begin(), data.end());
  }
  Result<Ok, ::quic::transport::Error> on_handshake_keys(::quic::crypto::PacketKeys,
                                                          ::quic::crypto::HeaderProtectionKeys) override {
    return ok;
  }
  Result<Ok, ::quic::transport::Error> on_one_rtt_keys(::quic::crypto::OneRttKey, ::quic::crypto::HeaderProtectionKeys,
                                                        ::quic::Bytes) override {
    return ok;
  }
  Result<Ok, ::quic::transport::Error> on_handshake_complete() override { return ok; }
};
}  // namespace

ProbeInitialPacket::ProbeInitialPacket() = default;

std::array<std::uint8_t, 20> ProbeInitialPacket::build_initial_id() {
  std::array<std::uint8_t, 20> id{};
  ::quic::provider::random::Generator().public_random_fill(id);
  return id;
}

Result<ProbeInitialPacket, net::IoError> ProbeInitialPacket::create() {
  ProbeInitialPacket p;
  p.destination_id_ = build_initial_id();
  p.source_id_ = build_initial_id();
  // Every parameter at its default, no source ID: nothing to encode.
  const std::vector<std::uint8_t> parameters = ::quic::TransportParameters::client().encode_to_vec();
  // The transport's view of the TLS configuration, for the log; the probe
  // stops at the first datagram, long before any certificate.
  const std::vector<std::string> alpn{std::string(as_bytes(ApplicationProtocol::WukProbe))};
  auto shown = tls::TlsClientConfigBuilder::create(
                   tls::ServerCertificateVerifierBuilder::without_validation().build().into_arc())
                   .with_quic()
                   .with_ciphers(tls::CipherSuite::TLS13_AES_128_GCM_SHA256)
                   .with_alpn(alpn)
                   .build();
  if (shown.is_err()) return err(net::IoError(net::IoErrorKind::Other, shown.error().display()));
  shown.value()->log();
  auto suited = ::quic::tls::ClientBuilder()
                    .with_verifier(std::make_shared<ProbeNoVerifier>())
                    .with_cipher_suites({::quic::crypto::CipherSuite::TLS_AES_128_GCM_SHA256});
  if (suited.is_err()) return err(net::IoError(net::IoErrorKind::Other, suited.error().display()));
  auto client = std::move(suited.value()).with_application_protocols(alpn).build();
  if (client.is_err()) return err(net::IoError(net::IoErrorKind::Other, client.error().display()));
  auto session = ::quic::tls::Session::new_client_session(client.value(), parameters, "probe");
  if (session.is_err()) return err(net::IoError(net::IoErrorKind::Other, session.error().display()));
  ProbeHelloContext cx;
  cx.hello.reserve(kProbeDatagramLen);
  auto polled = session.value()->poll(cx);
  if (polled.is_err() || cx.hello.empty())
    return err(net::IoError(net::IoErrorKind::Other, "the probe's ClientHello cannot be made"));
  p.hello_ = std::move(cx.hello);
  return p;
}

Result<std::vector<std::uint8_t>, net::IoError> ProbeInitialPacket::encode() const {
  auto [key, header_key] = ::quic::crypto::InitialKey::new_client(destination_id_);
  std::vector<std::uint8_t> out(kProbeDatagramLen);
  ::quic::CryptoFramePayload payload(0, hello_);
  const auto number = ::quic::PacketNumber::create(::quic::PacketNumberSpace::Initial, packet_number_);
  const auto zero = ::quic::PacketNumber::create(::quic::PacketNumberSpace::Initial, 0);
  auto r = ::quic::encode_packet(::quic::packet::Initial{1, destination_id_, source_id_, {}, number}, payload, key,
                                 header_key, zero, std::nullopt, out);
  if (r.is_err()) return err(net::IoError(net::IoErrorKind::Other, "the probe's Initial cannot be encoded"));
  return out;  // the packet, then the zero fill: always 1200 bytes
}

void ProbeInitialPacket::next_packet_id() {
  if (packet_number_ >= ::quic::VarInt::MAX) panic("initial packet number overflow");
  ++packet_number_;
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
  auto initial = ProbeInitialPacket::create();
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
    auto datagram = initial.value().encode();
    if (datagram.is_err()) co_return datagram.error();
    const ssize_t sent = ::send(s.native_handle(), datagram.value().data(), datagram.value().size(), MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return net::IoError::last_os_error();
    ZUL_LOG_TRACE(transport::log_target(), "Sent QUIC probe packet");
    initial.value().next_packet_id();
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
