// X.509 certificates with their parsed facts and fixed text form, chains of
// an end-entity certificate with its intermediates, subject alternative
// names, and PEM input and output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <glib.h>

#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"
#include "wuk/tls/digest.h"
#include "wuk/tls/server_name.h"

typedef struct _GTlsCertificate GTlsCertificate;

namespace wuk::tls {

struct SubjectAlternativeName {
  struct Dns {
    SanDomainName name;
  };
  struct Ip {
    IpAddr addr;
  };
  struct Email {
    std::string text;
  };
  struct Upn {
    std::string text;
  };
  std::variant<Dns, Ip, Email, Upn> value;
  // "(DNS: *.example.org)", "(IP: ::1)", "(email: a@b)", "(othername (UPN): u@d)".
  std::string display() const;
};

struct InvalidSANError {
  enum class Kind { InvalidData, InvalidDomainName, InvalidIpAddr, InvalidOtherName } kind;
  std::optional<InvalidDomainNameError> domain;  // InvalidDomainName
  std::size_t length = 0;                        // InvalidIpAddr
  std::string text;                              // InvalidOtherName
  std::string display() const;
  std::string debug() const;
};

// One general name as the X.509 parser delivers it (kind and raw value).
struct X509GeneralName {
  enum class Kind { Dns, Ip, Rfc822, OtherName, Uri, DirectoryName, RegisteredId, X400, EdiParty, Invalid } kind;
  std::vector<std::uint8_t> value;
  std::string other_name_oid;  // OtherName
  std::string text() const;    // for the "Not supported SAN" warning
};
// A name, nothing (unsupported kind: the caller drops it), or an error.
Result<std::optional<SubjectAlternativeName>, InvalidSANError> san_try_from_x509(const X509GeneralName &g);

struct InvalidCertificateError {
  enum class Kind { InvalidX509, Suffix, InvalidSANEntry, InvalidSANExtension, UnsupportedVersion } kind;
  std::string parser_description;  // InvalidX509
  std::optional<InvalidSANError> san;
  unsigned raw_version = 0;
  std::string display() const;
};
GError *to_gerror(const InvalidCertificateError &e);  // WukTlsError code 0

struct InvalidCertPemError {
  enum class Kind { Pem, NoCertificate, InvalidCertificate } kind;
  std::string pem_description;
  std::optional<InvalidCertificateError> certificate;
  std::string display() const;
};
GError *to_gerror(const InvalidCertPemError &e);  // WukTlsError code 0

struct CertPemLoadFileError {
  enum class Kind { File, Pem } kind;
  std::string path, io_text;
  std::optional<InvalidCertPemError> pem;
  std::string display() const;
};

struct CertificateData {
  std::string serial;
  std::string subject;
  std::optional<std::string> subject_common_name;
  std::string issuer;
  std::optional<std::string> issuer_common_name;
  std::int64_t not_before = 0;  // Unix seconds, UTC
  std::int64_t not_after = 0;
  std::vector<SubjectAlternativeName> subject_alt_names;
  bool is_ca = false;
};

namespace detail {
struct ImportedCertificate;
struct CertificateRecord;
}  // namespace detail

class Certificate {
 public:
  static Result<Certificate, InvalidCertificateError> with_der(std::vector<std::uint8_t> der);
  static Result<Certificate, InvalidCertificateError> with_der(std::span<const std::uint8_t> der) {
    return with_der(std::vector<std::uint8_t>(der.begin(), der.end()));
  }

  std::span<const std::uint8_t> der() const { return *der_; }
  // The parsed facts. The name texts are made on the first call (they cost
  // about as much as the parse, and a handshake's record rarely shows them).
  const CertificateData &data() const;
  Digest digest() const { return Digest::compute(*der_); }
  std::string to_pem() const;
  std::vector<std::uint8_t> into_tls_certificate() && { return *der_; }
  // A GLib TLS certificate made from the PEM text; null if GLib refuses it.
  GTlsCertificate *to_gtls_certificate() const;
  // The text form: Certificate { Serial: "..", ..., Digest: ".." }.
  std::string display(bool alternate = false) const;
  std::string debug() const;
  friend bool operator==(const Certificate &a, const Certificate &b) { return *a.der_ == *b.der_; }

 private:
  friend struct detail::ImportedCertificate;
  Certificate(std::shared_ptr<const std::vector<std::uint8_t>> der, std::shared_ptr<detail::CertificateRecord> record)
      : der_(std::move(der)), record_(std::move(record)) {}
  std::shared_ptr<const std::vector<std::uint8_t>> der_;
  std::shared_ptr<detail::CertificateRecord> record_;
};

Result<std::vector<Certificate>, InvalidCertPemError> certificates_from_pem(std::string_view pem);

class CertificateChain {
 public:
  CertificateChain(Certificate end_entity, std::vector<Certificate> intermediates)
      : end_entity_(std::move(end_entity)), intermediates_(std::move(intermediates)) {}
  static CertificateChain single(Certificate c) { return CertificateChain(std::move(c), {}); }
  static Result<CertificateChain, InvalidCertPemError> with_pem(std::string_view pem);
  static rt::Task<Result<CertificateChain, CertPemLoadFileError>> load_pemfile(std::string path);
  // The chain a peer presented (DER certificates, end entity first): none
  // when the list is empty.
  static Result<std::optional<CertificateChain>, InvalidCertificateError> from_peer_certificates(
      const std::vector<std::span<const std::uint8_t>> &ders);

  const Certificate &end_entity() const { return end_entity_; }
  const std::vector<Certificate> &intermediates() const { return intermediates_; }
  // End entity, then the intermediates.
  std::vector<Certificate> iter() const;
  std::vector<Digest> digests() const;
  std::string to_pem() const;
  std::vector<std::vector<std::uint8_t>> into_tls_certificates() &&;
  std::string debug() const;
  // The certificates' display texts joined by "," (identity log lines).
  std::string display_joined() const;
  friend bool operator==(const CertificateChain &, const CertificateChain &) = default;

 private:
  Certificate end_entity_;
  std::vector<Certificate> intermediates_;
};

}  // namespace wuk::tls
