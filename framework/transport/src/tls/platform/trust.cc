#include "tls/platform/trust.h"

#include <mutex>

#include "tls/x509.h"

namespace wuk::tls::platform {

namespace {
std::mutex g_override_lock;
std::string g_override;
}  // namespace

void set_trust_anchors_for_testing(std::string pem_path) {
  std::lock_guard l(g_override_lock);
  g_override = std::move(pem_path);
}

std::shared_ptr<const PlatformVerifier> PlatformVerifier::create() {
  detail::ensure_gnutls();
  auto v = std::shared_ptr<PlatformVerifier>(new PlatformVerifier());
  gnutls_x509_trust_list_init(&v->list_, 0);
  std::string path;
  {
    std::lock_guard l(g_override_lock);
    path = g_override;
  }
  if (path.empty())
    gnutls_x509_trust_list_add_system_trust(v->list_, 0, 0);
  else
    gnutls_x509_trust_list_add_trust_file(v->list_, path.c_str(), nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
  return v;
}

PlatformVerifier::~PlatformVerifier() { gnutls_x509_trust_list_deinit(list_, 1); }

TlsError verification_error(unsigned status) {
  gnutls_datum_t out{};
  TlsError e;
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) >= 0) {
    e.text.assign(reinterpret_cast<const char *>(out.data), out.size);
    gnutls_free(out.data);
  } else {
    e.text = "The certificate is NOT trusted.";
  }
  std::uint8_t alert = TlsAlert::BAD_CERTIFICATE;
  if (status & GNUTLS_CERT_REVOKED)
    alert = TlsAlert::CERTIFICATE_REVOKED;
  else if (status & GNUTLS_CERT_EXPIRED)
    alert = 45;
  else if (status & GNUTLS_CERT_SIGNER_NOT_FOUND)
    alert = TlsAlert::UNKNOWN_CA;
  e.invalid_certificate_alert = TlsAlert{alert};
  e.library_code = GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  return e;
}

std::optional<TlsError> PlatformVerifier::verify(const std::vector<std::span<const std::uint8_t>> &chain,
                                                 const ServerName &server_name) const {
  std::vector<gnutls_x509_crt_t> crts;
  auto release = [&] {
    for (auto c : crts) gnutls_x509_crt_deinit(c);
  };
  for (auto der : chain) {
    gnutls_x509_crt_t c;
    gnutls_x509_crt_init(&c);
    gnutls_datum_t d = detail::datum(der);
    if (gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER) < 0) {
      gnutls_x509_crt_deinit(c);
      release();
      return TlsError{"invalid peer certificate: BadEncoding", {}, TlsAlert{TlsAlert::BAD_CERTIFICATE},
                      GNUTLS_E_CERTIFICATE_ERROR};
    }
    crts.push_back(c);
  }
  std::string host = server_name_key(server_name);
  const std::string octets = server_name.is_ip() ? ip_octets(*server_name.ip()) : std::string();
  gnutls_typed_vdata_st data[2];
  unsigned n = 0;
  if (server_name.is_ip()) {
    data[n++] = {GNUTLS_DT_IP_ADDRESS, reinterpret_cast<unsigned char *>(const_cast<char *>(octets.data())),
                 static_cast<unsigned>(octets.size())};
  } else {
    data[n++] = {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char *>(host.data()), 0};
  }
  data[n++] = {GNUTLS_DT_KEY_PURPOSE_OID, reinterpret_cast<unsigned char *>(const_cast<char *>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
  unsigned status = 0;
  int r = gnutls_x509_trust_list_verify_crt2(list_, crts.data(), static_cast<unsigned>(crts.size()), data, n, 0,
                                             &status, nullptr);
  release();
  if (r < 0) return TlsError{gnutls_strerror(r), {}, TlsAlert{TlsAlert::BAD_CERTIFICATE}, r};
  if (status == 0) return std::nullopt;
  return verification_error(status);
}

}  // namespace wuk::tls::platform
