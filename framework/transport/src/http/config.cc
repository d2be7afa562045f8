/*
 * Gathers a server's settings through a chain of builder stages, each an rvalue-only step that
 * moves its values into the next, so a stage is spent once it has been used. Addresses come first,
 * then identity and limits, then the choice about the body deadline, which yields the stage where
 * optional settings are changed in any order. Bad input is reported in two ways: a zero passed to
 * one of the three checked timeouts panics, while unparsable text, an empty root list or a TLS
 * failure comes back as an error result. TLS settings stay as separate parts until the final build
 * turns them into one shared configuration.
 */
#include "http/config.h"

#include <cstdio>

#include "http/server.h"
#include "wuk/runtime/panic.h"

namespace wuk::http {

// Goes through floating-point seconds, so fractions survive and are rounded to two places: 1500 ms
// gives "1.50" and 4 ms gives "0.00".
std::string secs2(Duration d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::chrono::duration<double>(d).count());
  return buf;
}

void HttpServerConfig::set_tls_handshake_timeout(Duration d) {
  if (d == Duration::zero()) panic("the TLS handshake timeout cannot be zero");
  tls_handshake_timeout = d;
}

void HttpServerConfig::set_tls_first_byte_timeout(Duration d) {
  if (d == Duration::zero()) panic("the TLS first-byte timeout cannot be zero");
  tls_first_byte_timeout = d;
}

void HttpServerConfig::set_websocket_upgrade_timeout(Duration d) {
  if (d == Duration::zero()) panic("the WebSocket upgrade timeout cannot be zero");
  websocket_upgrade_timeout = d;
}

HttpServerConfigBuilder::WantsLimits HttpServerConfigBuilder::with_bind_addrs(std::vector<net::BindSocketAddr> addrs) {
  WantsLimits w;
  w.addrs_ = std::move(addrs);
  return w;
}

// All or nothing: the first text that fails to parse ends the call, and the addresses parsed
// before it are dropped. The error does not say which text failed. An empty list parses to an
// empty list.
Result<HttpServerConfigBuilder::WantsLimits, net::BindAddrParseError> HttpServerConfigBuilder::with_parsing_bind_addrs(
    const std::vector<std::string> &texts) {
  std::vector<net::BindSocketAddr> addrs;
  for (const auto &t : texts) {
    auto a = net::BindSocketAddr::parse(t);
    if (a.is_err()) return err(net::BindAddrParseError{});
    addrs.push_back(a.value());
  }
  return with_bind_addrs(std::move(addrs));
}

HttpServerConfigBuilder::WantsRequestBodyDeadline HttpServerConfigBuilder::WantsLimits::with_identity_and_limits(
    tls::Identity identity, std::optional<std::size_t> max_body, std::optional<Duration> header_read_timeout,
    std::optional<Duration> request_body_timeout) && {
  WantsRequestBodyDeadline w;
  w.addrs_ = std::move(addrs_);
  w.identity_.emplace(std::move(identity));
  w.max_body_ = max_body;
  w.header_read_ = header_read_timeout;
  w.body_timeout_ = request_body_timeout;
  return w;
}

// Both deadline choices end here, with nullopt meaning no deadline. Settings not assigned here
// keep the defaults of HttpServerConfig.
HttpServerConfigBuilder::Ready HttpServerConfigBuilder::WantsRequestBodyDeadline::make(std::optional<Duration> d) && {
  Ready r;
  r.cfg_.bind_addrs = std::move(addrs_);
  r.identity_ = std::move(identity_);
  r.cfg_.max_request_body_size = max_body_;
  r.cfg_.header_read_timeout = header_read_;
  r.cfg_.request_body_timeout = body_timeout_;
  r.cfg_.request_body_deadline = d;
  // Set up front so that a chain which never names ciphers still has a list to build with.
  r.ciphers_ = tls::default_ciphers();
  return r;
}

HttpServerConfigBuilder::Ready HttpServerConfigBuilder::WantsRequestBodyDeadline::with_request_body_deadline(
    Duration d) && {
  return std::move(*this).make(d);
}
HttpServerConfigBuilder::Ready HttpServerConfigBuilder::WantsRequestBodyDeadline::with_no_request_body_deadline() && {
  return std::move(*this).make(std::nullopt);
}

// On success the parsed list replaces the current one entirely; it is not merged with the
// defaults.
Result<HttpServerConfigBuilder::Ready, tls::ParseCipherSuiteError> HttpServerConfigBuilder::Ready::with_parsing_ciphers(
    std::string_view text, tls::CipherSuiteFmt fmt) && {
  auto r = tls::parse_ciphers_string_list(text, fmt);
  if (r.is_err()) return err(std::move(r).error());
  ciphers_ = std::move(r).value();
  return std::move(*this);
}

Result<HttpServerConfigBuilder::Ready, EmptyRootCertificatesError>
HttpServerConfigBuilder::Ready::with_client_authentication(std::vector<tls::Certificate> roots,
                                                           std::vector<tls::CertificateRevocationList> crls,
                                                           std::vector<tls::Digest> digests) && {
  // Only the roots are mandatory; empty revocation and digest lists are accepted. A second
  // successful call replaces all three lists.
  if (roots.empty()) return err(EmptyRootCertificatesError{});
  client_auth_ = ClientAuthentication{std::move(roots), std::move(crls), std::move(digests)};
  return std::move(*this);
}

HttpServerConfigBuilder::Ready HttpServerConfigBuilder::Ready::with_throttler(net::Throttler t) && {
  cfg_.throttler.reset();
  cfg_.throttler.emplace(std::move(t));
  return std::move(*this);
}
HttpServerConfigBuilder::Ready HttpServerConfigBuilder::Ready::with_tls_handshake_timeout(Duration d) && {
  cfg_.set_tls_handshake_timeout(d);
  return std::move(*this);
}
HttpServerConfigBuilder::Ready HttpServerConfigBuilder::Ready::with_tls_first_byte_timeout(Duration d) && {
  cfg_.set_tls_first_byte_timeout(d);
  return std::move(*this);
}
HttpServerConfigBuilder::Ready HttpServerConfigBuilder::Ready::with_websocket_upgrade_timeout(Duration d) && {
  cfg_.set_websocket_upgrade_timeout(d);
  return std::move(*this);
}
HttpServerConfigBuilder::Ready HttpServerConfigBuilder::Ready::with_handler_timeout(std::optional<Duration> d) && {
  cfg_.handler_timeout = d;
  return std::move(*this);
}
// Inserting replaces earlier values of the same name whatever their case: "X-A" followed by "x-a"
// leaves one entry, the later.
HttpServerConfigBuilder::Ready HttpServerConfigBuilder::Ready::with_default_response_header(std::string name,
                                                                                            std::string value) && {
  cfg_.default_response_headers.insert(std::move(name), std::move(value));
  return std::move(*this);
}

Result<HttpServerConfig, net::IoError> HttpServerConfigBuilder::Ready::build() && {
  // The identity can be dereferenced unchecked because the only way to this stage passes through
  // with_identity_and_limits, which fills it. It is moved out here, so build must run once per
  // builder.
  auto builder = tls::TlsServerConfigBuilder::create(std::move(*identity_))
                     .with_default_tls_version()
                     .with_ciphers(ciphers_);
  // Without client authentication no verifier is installed. Verifier and TLS errors are both
  // flattened to their display text in an IoError of kind Other, so callers handle a single error
  // type.
  if (client_auth_) {
    auto v = tls::ClientCertificateVerifier::with_root_certificates(std::move(client_auth_->roots))
                 .with_crls(client_auth_->crls)
                 .with_trusted_certificates(client_auth_->trusted_digests)
                 .build();
    if (v.is_err())
      return err(net::IoError(net::IoErrorKind::Other,
                              tls::InvalidTlsServerConfig{v.error().reason}.display()));
    builder = std::move(builder).with_verifier(std::move(v).value());
  }
  auto tls = std::move(builder).build();
  if (tls.is_err()) return err(net::IoError(net::IoErrorKind::Other, tls.error().display()));
  cfg_.tls_config = std::move(tls).value();
  // A member is not moved implicitly on return, hence the explicit move.
  return std::move(cfg_);
}

// A build error is passed on unchanged, and no HttpServer is constructed in that case.
Result<HttpServer, net::IoError> HttpServerConfigBuilder::Ready::try_build_server() && {
  auto c = std::move(*this).build();
  if (c.is_err()) return err(std::move(c).error());
  return HttpServer(std::move(c).value());
}

}  // namespace wuk::http
