// Feeds arbitrary bytes to what the TLS layer does with a certificate a peer
// presents.
//
// The same input is read two ways:
// - as the value of a subject alternative name extension: whenever the plain
//   reader accepts it, the library's reader must accept it too and give the
//   same names (kind, bytes, other-name type) in the same order, because the
//   certificate takes the plain reading in place of the library's;
// - as a distinguished name: its text and first common name (our own
//   one-pass reader) must not crash or read out of bounds;
// - as a DER certificate, as the handshake receives it: the certificate value
//   and everything it offers (subject and issuer texts, names, validity,
//   fingerprint, display and debug texts, PEM) must not crash, leak or read
//   out of bounds, and its PEM must read back as the same certificate.
//
// Build and run as the datagram fuzzer (see its header), target
// zul_certificate_fuzzer, seeds in framework/transport/fuzz/certificate_corpus
// (certificates with DNS, IP, wildcard, e-mail, URI and IDN names or none, and
// extension values in unusual encodings).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tls/x509.h"
#include "wuk/tls/certificate.h"

namespace {
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_general_names(std::span<const std::uint8_t> ext) {
  auto plain = wuk::tls::detail::plain_general_names(ext);
  auto library = wuk::tls::detail::library_general_names(ext);
  if (!plain) return;
  if (!library) fail("the plain reader accepts an extension the library refuses");
  if (plain->size() != library->size()) fail("the readers give different numbers of names");
  for (std::size_t i = 0; i < plain->size(); ++i) {
    const auto &a = (*plain)[i];
    const auto &b = (*library)[i];
    if (a.kind != b.kind || a.value != b.value || a.other_name_oid != b.other_name_oid)
      fail("the readers give different names");
  }
}

void check_name(std::span<const std::uint8_t> in) {
  const gnutls_datum_t raw{const_cast<unsigned char *>(in.data()), static_cast<unsigned>(in.size())};
  const std::string text = wuk::tls::detail::name_text(raw);
  auto cn = wuk::tls::detail::first_common_name(raw);
  // A name that reads has its first common name in its text.
  if (cn && text != "<X509Error: Invalid X.509 name>" && text.find("CN=" + *cn) == std::string::npos)
    fail("the common name is not in the name's text");
}

void check_certificate(std::span<const std::uint8_t> der) {
  using wuk::tls::Certificate;
  using wuk::tls::CertificateChain;
  auto chain = CertificateChain::from_peer_certificates({der});
  if (chain.is_err()) {
    if (chain.error().display().empty()) fail("an error without a text");
    return;
  }
  if (!chain.value()) fail("no chain from one certificate");
  const Certificate &c = chain.value()->end_entity();
  const auto &data = c.data();
  for (const auto &san : data.subject_alt_names) (void)san.display();
  (void)data.subject.size();
  (void)data.issuer.size();
  (void)c.display(false);
  (void)c.display(true);
  (void)c.debug();
  (void)c.digest();
  const std::string pem = c.to_pem();
  auto back = wuk::tls::certificates_from_pem(pem);
  if (back.is_err() || back.value().size() != 1 || !(back.value().front() == c))
    fail("the certificate's PEM does not read back as the certificate");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_general_names(in);
  check_name(in);
  check_certificate(in);
  return 0;
}
