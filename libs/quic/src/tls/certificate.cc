// Certificates and private keys from PEM or DER.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "quic/crypto.h"
#include "quic/tls.h"

namespace quic::tls::certificate {

// Turns PEM text or DER bytes into certificate chains and private keys, from memory or from a
// file. The file loaders choose the format by suffix: a .der file is taken whole as one object,
// while other files must pass the UTF-8 check and then go through the PEM readers. Both PEM
// readers share one section scanner, which undoes the base64 but never parses the DER, so
// malformed contents surface only when the result is loaded elsewhere. A key's bytes are
// overwritten when its object is destroyed.
PrivateKey::~PrivateKey() {
  if (!der.empty()) crypto::wipe(der.data(), der.size());
}

namespace {

struct Section {
  std::string label;
  std::vector<uint8_t> der;
};

// Reads the PEM sections of `text` whose label is `want` (all when empty).
// A section that does not decode fails the whole text.
Result<std::vector<Section>, Error> sections(std::string_view text, std::string_view want) {
  std::vector<Section> out;
  size_t at = 0;
  for (;;) {
    size_t begin = text.find("-----BEGIN ", at);
    if (begin == std::string_view::npos) break;
    size_t label_start = begin + 11;
    size_t label_end = text.find("-----", label_start);
    if (label_end == std::string_view::npos) return err(Error{"malformed PEM section"});
    std::string label(text.substr(label_start, label_end - label_start));
    // The end marker is built from the label just read, so a section closes only with its own kind
    // and a different END line in between is part of the body.
    std::string end_marker = "-----END " + label + "-----";
    size_t body_start = label_end + 5;
    size_t end = text.find(end_marker, body_start);
    if (end == std::string_view::npos) return err(Error{"malformed PEM section"});
    at = end + end_marker.size();
    // Skipped before decoding, so bad base64 under another label does no harm here, while a
    // missing end marker fails the text whatever its label.
    if (!want.empty() && label != want) continue;
    std::string b64;
    for (char c : text.substr(body_start, end - body_start))
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') b64 += c;
    gnutls_datum_t in{reinterpret_cast<unsigned char *>(b64.data()), static_cast<unsigned>(b64.size())};
    gnutls_datum_t der{};
    if (gnutls_base64_decode2(&in, &der) < 0) return err(Error{"malformed PEM section"});
    out.push_back({label, std::vector<uint8_t>(der.data, der.data + der.size)});
    // The decoded bytes may be a private key, so the library's buffer is cleared before it is
    // freed.
    gnutls_memset(der.data, 0, der.size);
    gnutls_free(der.data);
  }
  return out;
}

Result<std::string, Error> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return err(Error{"cannot read " + path + ": " + std::strerror(errno)});
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Case counts, and a dot in a directory name does not: "a.der/key" has its dot at 1 and its slash
// at 5, so it is read as PEM.
bool is_der_path(const std::string &path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash) && path.substr(dot + 1) == "der";
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 gives 0 and is refused.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

}  // namespace

namespace pem {

Result<Certificate, Error> into_certificate(std::string_view text) {
  auto found = sections(text, "CERTIFICATE");
  if (!found) return err(found.error());
  Certificate c;
  // Sections keep their order in the text. A text without certificates yields an empty chain, not
  // an error.
  for (auto &s : found.value()) c.chain.push_back(std::move(s.der));
  return c;
}

Result<PrivateKey, Error> into_private_key(std::string_view text) {
  const std::pair<const char *, KeyEncoding> passes[] = {{"PRIVATE KEY", KeyEncoding::Pkcs8},
                                                         {"RSA PRIVATE KEY", KeyEncoding::Pkcs1},
                                                         {"EC PRIVATE KEY", KeyEncoding::Sec1}};
  // Labels match whole, so "PRIVATE KEY" does not pick up "RSA PRIVATE KEY". The first kind with
  // exactly one key wins, even if a later kind is present too.
  for (const auto &[label, encoding] : passes) {
    auto found = sections(text, label);
    if (!found) continue;  // a read error in one pass: try the next kind
    if (found.value().size() == 1) return PrivateKey(encoding, std::move(found.value()[0].der));
    if (found.value().size() > 1) {
      for (auto &s : found.value()) crypto::wipe(s.der.data(), s.der.size());
      return err(Error{"Unexpected number of keys: " + std::to_string(found.value().size()) + " (only 1 supported)"});
    }
  }
  return err(Error{"could not load any valid private keys"});
}

}  // namespace pem

namespace der {
Certificate into_certificate(std::vector<uint8_t> der) {
  Certificate c;
  c.chain.push_back(std::move(der));
  return c;
}
}  // namespace der

Result<Certificate, Error> certificate_from_file(const std::string &path) {
  auto text = read_file(path);
  if (!text) return err(text.error());
  if (is_der_path(path)) return der::into_certificate(std::vector<uint8_t>(text.value().begin(), text.value().end()));
  if (!valid_utf8(text.value())) return err(Error{"stream did not contain valid UTF-8"});
  return pem::into_certificate(text.value());
}

Result<PrivateKey, Error> private_key_from_file(const std::string &path) {
  auto text = read_file(path);
  if (!text) return err(text.error());
  if (is_der_path(path)) {
    // DER carries no label, so the key is taken to be PKCS#8 without looking at it.
    PrivateKey k(KeyEncoding::Pkcs8, std::vector<uint8_t>(text.value().begin(), text.value().end()));
    crypto::wipe(text.value().data(), text.value().size());
    return k;
  }
  if (!valid_utf8(text.value())) return err(Error{"stream did not contain valid UTF-8"});
  auto k = pem::into_private_key(text.value());
  crypto::wipe(text.value().data(), text.value().size());
  return k;
}

}  // namespace quic::tls::certificate
