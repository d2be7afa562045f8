// Certificate revocation lists: DER kept for the TLS library, a few parsed
// facts for logs and display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"
#include "wuk/tls/digest.h"

namespace wuk::tls {

struct RevokedCertificateEntry {
  std::string serial;
  std::int64_t revocation_date = 0;
};

struct RevocationListData {
  std::string issuer;
  std::int64_t this_update = 0;
  // Optional because X.509 lets a list omit its next update; test it before reading the value.
  std::optional<std::int64_t> next_update;
  std::vector<RevokedCertificateEntry> revoked;
};

struct InvalidCrlError {
  enum class Kind { InvalidX509, Suffix } kind;
  std::string parser_description;
  std::string display() const {
    // The suffix case has a fixed text and ignores parser_description; only InvalidX509 shows it.
    return kind == Kind::Suffix ? "invalid CRL: der with suffix" : "invalid CRL: " + parser_description;
  }
};

struct InvalidCrlPemError {
  enum class Kind { Pem, InvalidCrl } kind;
  std::string pem_description;
  std::optional<InvalidCrlError> crl;
  // Any kind but Pem dereferences crl unchecked, so whoever builds an InvalidCrl error must fill
  // crl; pem_description is read only for Pem.
  std::string display() const { return kind == Kind::Pem ? "invalid PEM encoding: " + pem_description : crl->display(); }
};
GError *to_gerror(const InvalidCrlPemError &e);  // WukTlsError code 2

struct CrlPemLoadFileError {
  enum class Kind { File, Pem } kind;
  std::string path, io_text;
  std::optional<InvalidCrlPemError> pem;
  std::string display() const;
};

// Copies are cheap: they share one immutable DER buffer and one set of parsed facts through the
// two pointers. A moved-from list holds null pointers, and its accessors must not be called.
class CertificateRevocationList {
 public:
  static Result<CertificateRevocationList, InvalidCrlError> with_der(std::vector<std::uint8_t> der);
  // The span borrows the shared buffer, so it stays valid only while some copy of this list is
  // alive.
  std::span<const std::uint8_t> der() const { return *der_; }
  const RevocationListData &data() const { return *data_; }
  // Hashes the whole DER anew on each call; nothing is cached.
  Digest digest() const { return Digest::compute(*der_); }
  std::string to_pem() const;
  // Copies the bytes even from an rvalue, since the buffer is const and other copies may share it.
  std::vector<std::uint8_t> into_tls_crl() && { return *der_; }
  std::string display(bool alternate = false) const;
  std::string debug() const;

 private:
  CertificateRevocationList(std::shared_ptr<const std::vector<std::uint8_t>> der,
                            std::shared_ptr<const RevocationListData> data)
      : der_(std::move(der)), data_(std::move(data)) {}
  std::shared_ptr<const std::vector<std::uint8_t>> der_;
  std::shared_ptr<const RevocationListData> data_;
};

// Gives either the whole vector or a single error, never the lists read before a failure.
Result<std::vector<CertificateRevocationList>, InvalidCrlPemError> crls_from_pem(std::string_view pem);

// The revocation lists of a PEM file, read whole on the blocking pool: what an
// administrator keeps next to the server's certificate.
rt::Task<Result<std::vector<CertificateRevocationList>, CrlPemLoadFileError>> load_crl_pemfile(std::string path);

}  // namespace wuk::tls
