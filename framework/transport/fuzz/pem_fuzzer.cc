// Feeds arbitrary text to the PEM readers of the TLS layer (certificates,
// revocation lists, private keys, as a user's files give them) and the bytes
// to the revocation list's DER reader.
//
// Invariants: nothing crashes, leaks or reads out of bounds; every
// certificate, list and key read writes a PEM text that reads back as the
// same DER; a chain read from the text holds the certificates read from it.
//
// Build and run as the datagram fuzzer (see its header), target
// zul_pem_fuzzer, seeds in framework/transport/fuzz/pem_corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wuk/tls/certificate.h"
#include "wuk/tls/crl.h"
#include "wuk/tls/private_key.h"

using namespace wuk::tls;

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void check_crl(const CertificateRevocationList &crl) {
  (void)crl.display(true);
  (void)crl.debug();
  auto again = crls_from_pem(crl.to_pem());
  if (again.is_err() || again.value().size() != 1) fail("a list's PEM does not read back");
  if (!same(again.value()[0].der(), crl.der())) fail("a list's PEM reads back as other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);

  auto certs = certificates_from_pem(text);
  if (certs.is_ok()) {
    for (const auto &c : certs.value()) {
      (void)c.display(true);
      auto again = certificates_from_pem(c.to_pem());
      if (again.is_err() || again.value().size() != 1 || !(again.value()[0] == c))
        fail("a certificate's PEM does not read back as itself");
    }
    auto chain = CertificateChain::with_pem(text);
    if (chain.is_ok() && chain.value().iter() != certs.value()) fail("the chain differs from the certificates");
  } else {
    (void)certs.error().display();
  }

  auto crls = crls_from_pem(text);
  if (crls.is_ok()) {
    for (const auto &crl : crls.value()) check_crl(crl);
  } else {
    (void)crls.error().display();
  }
  auto crl = CertificateRevocationList::with_der(std::vector<std::uint8_t>(data, data + size));
  if (crl.is_ok()) check_crl(crl.value());

  auto key = PrivateKey::with_pem(secret_string(std::string(text)));
  if (key.is_ok()) {
    auto again = PrivateKey::with_pem(key.value().to_secret_pem());
    if (again.is_err() || !same(again.value().der(), key.value().der())) fail("a key's PEM does not read back");
  } else {
    (void)key.error().display();
  }
  return 0;
}
