/*
 * Parses DER and PEM revocation lists into immutable objects that keep both the raw bytes and the
 * fields read out of them. Files are read on a blocking task, the text is split into PEM blocks,
 * and with_der turns each matching block into a list. GnuTLS handles live just inside with_der, so
 * later calls such as display work from copied data. Errors gain context at each layer: a parse
 * error is wrapped as a PEM error, which is wrapped again with the file path.
 */
#include "wuk/tls/crl.h"

#include "tls/text.h"
#include "tls/x509.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/error.h"

namespace wuk::tls {

// Code 2 marks revocation list errors within the shared TLS domain. GLib copies the message, so
// the temporary string may die at the end of the statement, and the caller owns the returned
// GError.
GError *to_gerror(const InvalidCrlPemError &e) {
  return g_error_new_literal(tls_error_quark(), 2, e.display().c_str());
}

Result<CertificateRevocationList, InvalidCrlError> CertificateRevocationList::with_der(std::vector<std::uint8_t> in) {
  using E = InvalidCrlError;
  detail::ensure_gnutls();
  auto der = std::make_shared<const std::vector<std::uint8_t>>(std::move(in));
  // Limits the import to the first DER element. If 500 bytes of list are followed by 3 more, the
  // parser sees 500 and the size comparison further down reports Suffix. When no length can be
  // read, the whole input goes to the parser, which then decides.
  std::size_t len = detail::der_element_length(*der).value_or(der->size());
  gnutls_x509_crl_t crl;
  gnutls_x509_crl_init(&crl);
  gnutls_datum_t d = detail::datum(std::span(*der).first(len));
  int r = gnutls_x509_crl_import(crl, &d, GNUTLS_X509_FMT_DER);
  if (r < 0) {
    gnutls_x509_crl_deinit(crl);
    std::string why = detail::parser_description(r);
    // The input here is a revocation list, so the parser's wording about a certificate is swapped
    // for a neutral one.
    if (why == "invalid certificate") why = "generic error";
    return err(E{E::Kind::InvalidX509, why});
  }
  // Runs after the import, so input that is both malformed and too long is reported as InvalidX509
  // rather than Suffix.
  if (len != der->size()) {
    gnutls_x509_crl_deinit(crl);
    return err(E{E::Kind::Suffix, {}});
  }
  auto data = std::make_shared<RevocationListData>();
  // Starts zeroed so that the gnutls_free below gets a null pointer, which is harmless, if the
  // issuer cannot be read.
  gnutls_datum_t issuer{};
  if (gnutls_x509_crl_get_raw_issuer_dn(crl, &issuer) >= 0) data->issuer = detail::name_text(issuer);
  gnutls_free(issuer.data);
  data->this_update = gnutls_x509_crl_get_this_update(crl);
  time_t next = gnutls_x509_crl_get_next_update(crl);
  // GnuTLS returns -1 when the list has no next update; the optional then stays empty and display
  // leaves the field out.
  if (next != static_cast<time_t>(-1)) data->next_update = next;
  // Every entry, whatever its serial's length: GnuTLS's iterator answers
  // "buffer too short" (with the size needed) and stays on the entry.
  gnutls_x509_crl_iter_t iter = nullptr;
  std::vector<std::uint8_t> serial(64);
  for (;;) {
    // In and out parameter: capacity going in, serial length coming out. It must be reset on each
    // round, or a short serial would shrink the capacity offered for the next one.
    std::size_t serial_len = serial.size();
    time_t when = 0;
    r = gnutls_x509_crl_iter_crt_serial(crl, &iter, serial.data(), &serial_len, &when);
    // Retries just when a larger size is asked for, so the loop cannot spin without progress. An
    // 80-byte serial fails against 64, the buffer grows to 80, and the second call reads the same
    // entry.
    if (r == GNUTLS_E_SHORT_MEMORY_BUFFER && serial_len > serial.size()) {
      serial.resize(serial_len);
      continue;
    }
    if (r < 0) break;
    // Takes serial_len bytes and not the whole buffer, whose tail may still hold an earlier,
    // longer serial.
    data->revoked.push_back({detail::hex_colon({serial.data(), serial_len}), when});
  }
  gnutls_x509_crl_iter_deinit(iter);
  gnutls_x509_crl_deinit(crl);
  // An entry that does not read is an error, not the end of the list.
  if (r != GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return err(E{E::Kind::InvalidX509, detail::parser_description(r)});
  return CertificateRevocationList(std::move(der), std::move(data));
}

std::string CertificateRevocationList::to_pem() const { return detail::to_pem("X509 CRL", *der_); }

std::string CertificateRevocationList::display(bool alternate) const {
  using detail::quoted;
  std::vector<std::pair<std::string, std::string>> f = {{"Issuer", quoted(data_->issuer)},
                                                        {"ThisUpdate", quoted(detail::rfc3339(data_->this_update))}};
  if (data_->next_update) f.push_back({"NextUpdate", quoted(detail::rfc3339(*data_->next_update))});
  f.push_back({"RevokedCount", std::to_string(data_->revoked.size())});
  f.push_back({"Digest", quoted(digest().fmt(DigestFormat::ColonHex))});
  return detail::debug_struct("CertificateRevocationList", f, alternate);
}

std::string CertificateRevocationList::debug() const {
  return detail::debug_struct("CertificateRevocationList",
                              {{"Digest", detail::quoted(digest().fmt(DigestFormat::ColonHex))}}, false);
}

// Blocks with other labels are skipped, so text without a list gives an empty vector and not an
// error. The first list that fails to parse discards those already collected.
Result<std::vector<CertificateRevocationList>, InvalidCrlPemError> crls_from_pem(std::string_view pem) {
  using E = InvalidCrlPemError;
  auto blocks = detail::parse_pem(pem);
  if (blocks.is_err()) return err(E{E::Kind::Pem, blocks.error(), {}});
  std::vector<CertificateRevocationList> out;
  for (auto &b : blocks.value()) {
    if (b.label != "X509 CRL") continue;
    auto c = CertificateRevocationList::with_der(std::vector<std::uint8_t>(b.contents.span().begin(), b.contents.span().end()));
    if (c.is_err()) return err(E{E::Kind::InvalidCrl, {}, std::move(c.error())});
    out.push_back(std::move(c.value()));
  }
  return out;
}

// For kinds other than File the pem member must be set, as load_crl_pemfile does.
std::string CrlPemLoadFileError::display() const {
  if (kind == Kind::File) return "cannot load CRL pem file. Error on file '" + path + "': " + io_text;
  return pem->display();
}

rt::Task<Result<std::vector<CertificateRevocationList>, CrlPemLoadFileError>> load_crl_pemfile(std::string path) {
  using E = CrlPemLoadFileError;
  // The closure takes its own copy of the path, because the coroutine still needs the original for
  // its error values.
  auto read = rt::spawn_blocking([path] { return detail::read_text_file(path); });
  auto text = co_await std::move(read);
  if (text.is_err()) co_return err(E{E::Kind::File, path, text.error(), {}});
  auto lists = crls_from_pem(text.value());
  if (lists.is_err()) co_return err(E{E::Kind::Pem, path, {}, std::move(lists.error())});
  co_return std::move(lists.value());
}

}  // namespace wuk::tls
