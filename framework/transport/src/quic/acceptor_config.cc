// The QUIC acceptor's configuration and its builder.
#include "quic/acceptor_config.h"

#include <wuk/wuk-errors.h>

#include "wuk/stream/stream_utils.h"

namespace wuk::quic {

GError *EmptyRootCertificatesError::into_glib_error() const {
  return g_error_new_literal(wuk_tls_error_quark(), 0, display().c_str());
}

void QuicAcceptorConfig::set_close_timeout(wire::Duration d) { close_timeout = transport::clamp_close_timeout(d); }

Result<std::shared_ptr<tls::ClientCertificateVerifier>, tls::ClientVerifierBuildError>
QuicAcceptorConfig::build_client_certificate_verifier() const {
  if (!client_authentication) return std::shared_ptr<tls::ClientCertificateVerifier>();
  return tls::ClientCertificateVerifier::with_root_certificates(client_authentication->root_certificates)
      .with_crls(client_authentication->crls)
      .with_trusted_certificates(client_authentication->trusted_certificates)
      .build();
}

QuicAcceptorConfigBuilder::Ready::Ready(std::vector<net::BindSocketAddr> addrs, tls::Identity identity)
    : cfg_(std::move(addrs), std::move(identity)) {}

Result<QuicAcceptorConfigBuilder::Ready, EmptyRootCertificatesError>
QuicAcceptorConfigBuilder::Ready::with_client_authentication(std::vector<tls::Certificate> roots,
                                                             std::vector<tls::CertificateRevocationList> crls,
                                                             std::vector<tls::Digest> trusted) && {
  if (roots.empty()) return err(EmptyRootCertificatesError{});
  cfg_.client_authentication = ClientAuthentication{std::move(roots), std::move(crls), std::move(trusted)};
  return std::move(*this);
}

QuicAcceptorConfigBuilder::Ready QuicAcceptorConfigBuilder::Ready::with_throttler(net::Throttler t) && {
  throttler_.reset();
  throttler_.emplace(std::move(t));
  return std::move(*this);
}

QuicAcceptorConfigBuilder::Ready QuicAcceptorConfigBuilder::Ready::with_close_timeout(wire::Duration d) && {
  cfg_.set_close_timeout(d);
  return std::move(*this);
}

QuicAcceptorConfigBuilder::Ready QuicAcceptorConfigBuilder::Ready::with_connect_timeout(io::Duration d) && {
  if (d.is_zero()) panic("the connect timeout cannot be zero");
  cfg_.connect_timeout = d;
  return std::move(*this);
}

QuicAcceptorConfig QuicAcceptorConfigBuilder::Ready::build() && {
  if (throttler_) cfg_.throttler = std::make_shared<SharedThrottler>(std::move(*throttler_));
  return std::move(cfg_);
}

QuicAcceptorConfigBuilder::Ready QuicAcceptorConfigBuilder::WantsIdentity::with_identity(tls::Identity identity) && {
  return Ready(std::move(addrs_), std::move(identity));
}

QuicAcceptorConfigBuilder::WantsIdentity QuicAcceptorConfigBuilder::with_bind_addr(net::BindSocketAddr addr) {
  return WantsIdentity({addr});
}

QuicAcceptorConfigBuilder::WantsIdentity QuicAcceptorConfigBuilder::with_bind_addrs(
    std::vector<net::BindSocketAddr> addrs) {
  return WantsIdentity(std::move(addrs));
}

QuicAcceptorConfigBuilder::WantsIdentity QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig config,
                                                                                        std::uint16_t port) {
  return WantsIdentity({net::bind_socket_addr(config, port)});
}

Result<QuicAcceptorConfigBuilder::WantsIdentity, net::BindAddrParseError>
QuicAcceptorConfigBuilder::with_parsing_bind_addrs(const std::vector<std::string> &texts) {
  std::vector<net::BindSocketAddr> addrs;
  for (const auto &t : texts) {
    auto a = net::BindSocketAddr::parse(t);
    if (a.is_err()) return err(net::BindAddrParseError{});
    addrs.push_back(a.value());
  }
  return WantsIdentity(std::move(addrs));
}

}  // namespace wuk::quic
