/*
 * Parses X.509 certificates and chains from DER or PEM and renders them as text, PEM and digests.
 * PEM input is split into blocks, and each certificate block goes through the same DER import,
 * which checks the form and version, decodes the alternative names and stores the facts in a
 * record. Subject and issuer stay raw in that record until data() is first called. A chain is the
 * first certificate as end entity and the rest in the order given. Parsing judges form only: no
 * signature, issuer link or validity date is checked here.
 */
#include "wuk/tls/certificate.h"

#include <gio/gio.h>
#include <gnutls/x509-ext.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "tls/log.h"
#include "tls/text.h"
#include "tls/x509.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/error.h"

namespace wuk::tls {

// ---- subject alternative names ---------------------------------------------

std::string SubjectAlternativeName::display() const {
  // The last line takes whatever the tests above left to be a UPN; a new alternative needs its own
  // test, or std::get throws.
  if (auto *d = std::get_if<Dns>(&value)) return "(DNS: " + d->name.to_string() + ")";
  if (auto *i = std::get_if<Ip>(&value)) return "(IP: " + i->addr.to_string() + ")";
  if (auto *e = std::get_if<Email>(&value)) return "(email: " + e->text + ")";
  return "(othername (UPN): " + std::get<Upn>(value).text + ")";
}

// `domain` must be set for InvalidDomainName, since it is dereferenced here and in debug(). The
// default branch stands for a bad otherName.
std::string InvalidSANError::display() const {
  switch (kind) {
    case Kind::InvalidData: return "invalid SAN: invalid data";
    case Kind::InvalidDomainName: return "invalid SAN: " + domain->display();
    case Kind::InvalidIpAddr: return "invalid SAN: invalid IP address length (" + std::to_string(length) + " bytes)";
    default: return "invalid SAN: invalid OtherName for SAN: " + text;
  }
}

std::string InvalidSANError::debug() const {
  switch (kind) {
    case Kind::InvalidData: return "InvalidData";
    case Kind::InvalidDomainName:
      return "InvalidDomainName(InvalidDomainNameError { name: " + detail::quoted(domain->invalid_name) +
             ", wildcard_allowed: " + (domain->is_wildcard_allowed ? "true" : "false") + " })";
    case Kind::InvalidIpAddr: return "InvalidIpAddr(" + std::to_string(length) + ")";
    default: return "InvalidOtherName(" + detail::quoted(text) + ")";
  }
}

// Describes a name for the log line about discarded entries. The bytes need not be UTF-8, hence
// the lossy conversion, and structured kinds show a placeholder instead of their content.
std::string X509GeneralName::text() const {
  std::string v = detail::utf8_lossy(value);
  switch (kind) {
    case Kind::Uri: return "URI:" + v;
    case Kind::OtherName: return "othername:<" + other_name_oid + ">";
    case Kind::DirectoryName: return "DirName:<...>";
    case Kind::RegisteredId: return "RegisteredID:" + v;
    case Kind::X400: return "X400Address:<...>";
    case Kind::EdiParty: return "EDIPartyName:<...>";
    default: return v;
  }
}

namespace {
constexpr const char *kUpnOid = "1.3.6.1.4.1.311.20.2.3";

// The one element the bytes hold.
std::optional<detail::DerElement> der_one(std::span<const std::uint8_t> in, std::string &why) {
  auto e = detail::der_element(in);
  if (!e) {
    why = "BER error: incomplete or invalid length";
    return std::nullopt;
  }
  // The element's size counts its tag and length bytes too, so it must equal the input exactly.
  if (e->size != in.size()) {
    why = "BER error: trailing data";
    return std::nullopt;
  }
  return e;
}
}  // namespace

namespace {
// Needs at least 16 bytes; the caller has already refused lengths other than 4 and 16.
IpAddr ip_v6(const std::vector<std::uint8_t> &b) {
  std::array<std::uint8_t, 16> o;
  std::copy(b.begin(), b.begin() + 16, o.begin());
  return IpAddr::v6(o);
}
}  // namespace

// Has three outcomes: a name, an empty optional for a kind that is not supported, or an error for
// a supported kind with bad content. parse_sans logs and drops the second, but fails the whole
// certificate on the third.
Result<std::optional<SubjectAlternativeName>, InvalidSANError> san_try_from_x509(const X509GeneralName &g) {
  using K = X509GeneralName::Kind;
  using E = InvalidSANError;
  switch (g.kind) {
    case K::Dns: {
      std::string text(g.value.begin(), g.value.end());
      auto d = SanDomainName::parse(text);
      if (d.is_err()) return err(E{E::Kind::InvalidDomainName, d.error(), 0, {}});
      return std::optional(SubjectAlternativeName{SubjectAlternativeName::Dns{std::move(d.value())}});
    }
    case K::Ip:
      if (g.value.size() != 4 && g.value.size() != 16)
        return err(E{E::Kind::InvalidIpAddr, std::nullopt, g.value.size(), {}});
      return std::optional(SubjectAlternativeName{SubjectAlternativeName::Ip{g.value.size() == 4 ? IpAddr::v4({g.value[0], g.value[1], g.value[2], g.value[3]}) : ip_v6(g.value)}});
    case K::Rfc822:
      return std::optional(SubjectAlternativeName{SubjectAlternativeName::Email{std::string(g.value.begin(), g.value.end())}});
    case K::OtherName: {
      // An otherName with another identifier is unsupported rather than malformed, so its content
      // is not looked at.
      if (g.other_name_oid != kUpnOid) return std::optional<SubjectAlternativeName>();
      std::string why;
      auto wrapper = der_one(g.value, why);
      if (!wrapper) return err(E{E::Kind::InvalidOtherName, std::nullopt, 0, why});
      // GnuTLS hands over either the explicit [0] wrapper or its content.
      std::span<const std::uint8_t> inner_bytes = wrapper->first == 0xA0 ? wrapper->content : std::span<const std::uint8_t>(g.value);
      // For A0 05 0C 03 61 40 62 the wrapper's content is 0C 03 61 40 62, and the inner element
      // yields "a@b". Given only those last five bytes, the first parse finds tag 0x0C, so the
      // same bytes are parsed again as the inner element.
      auto inner = der_one(inner_bytes, why);
      // 0x0C is the DER tag of a UTF8String. The tag alone does not prove the encoding, so the
      // bytes are checked as well.
      if (!inner || inner->first != 0x0C ||
          !detail::valid_utf8({reinterpret_cast<const char *>(inner->content.data()), inner->content.size()}))
        return err(E{E::Kind::InvalidOtherName, std::nullopt, 0, "cannot parse UPN-OtherName"});
      return std::optional(SubjectAlternativeName{
          SubjectAlternativeName::Upn{std::string(inner->content.begin(), inner->content.end())}});
    }
    case K::Invalid: return err(E{E::Kind::InvalidData, std::nullopt, 0, {}});
    default: return std::optional<SubjectAlternativeName>();
  }
}

// ---- errors -------------------------------------------------------------------

std::string InvalidCertificateError::display() const {
  switch (kind) {
    case Kind::InvalidX509: return "invalid certificate: " + parser_description;
    case Kind::Suffix: return "invalid certificate: der with suffix";
    case Kind::InvalidSANEntry: return "invalid certificate: " + san->display();
    case Kind::InvalidSANExtension: return "invalid certificate: invalid SAN extension";
    default: {
      // Prints the version as the certificate encodes it, one below its usual name: a version 1
      // certificate shows 0x0. The buffer has ample room for "0x", eight digits and the
      // terminator.
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%x", raw_version);
      return std::string("invalid certificate: not supported version: ") + buf;
    }
  }
}

std::string InvalidCertPemError::display() const {
  switch (kind) {
    case Kind::Pem: return "invalid PEM encoding: " + pem_description;
    case Kind::NoCertificate: return "no certificate section found in PEM data";
    default: return certificate->display();
  }
}

std::string CertPemLoadFileError::display() const {
  // Only a read failure names the file; a PEM failure gives the parser's text without the path.
  if (kind == Kind::File) return "cannot load certificate pem file. Error on file '" + path + "': " + io_text;
  return pem->display();
}

// The caller owns the returned error. GLib copies the message, so the temporary string may go at
// the end of the statement.
GError *to_gerror(const InvalidCertificateError &e) {
  return g_error_new_literal(tls_error_quark(), 0, e.display().c_str());
}
GError *to_gerror(const InvalidCertPemError &e) {
  return g_error_new_literal(tls_error_quark(), 0, e.display().c_str());
}

// ---- parsing -------------------------------------------------------------------

namespace {
// Counts the SAN extension's identifier in the DER; GnuTLS refuses any
// duplicated extension before we can look at which one it was.
bool has_two_san_extensions(std::span<const std::uint8_t> der) {
  static const std::uint8_t oid[] = {0x06, 0x03, 0x55, 0x1D, 0x11};
  int n = 0;
  // Moving one byte past each hit lets the search go on. It scans raw bytes, not structure, so
  // import() uses the count only to choose the error once GnuTLS has reported a duplicate.
  for (auto it = der.begin(); (it = std::search(it, der.end(), std::begin(oid), std::end(oid))) != der.end(); ++it) ++n;
  return n >= 2;
}

// Copies the name out of GnuTLS's memory, so the result outlives the list it came from. Each
// branch replaces the initial Invalid kind.
X509GeneralName general_name(unsigned type, const gnutls_datum_t &san, const gnutls_datum_t &oid) {
  using K = X509GeneralName::Kind;
  X509GeneralName g{K::Invalid, std::vector<std::uint8_t>(san.data, san.data + san.size), {}};
  switch (type) {
    case GNUTLS_SAN_DNSNAME: g.kind = K::Dns; break;
    case GNUTLS_SAN_IPADDRESS: g.kind = K::Ip; break;
    case GNUTLS_SAN_RFC822NAME: g.kind = K::Rfc822; break;
    case GNUTLS_SAN_URI: g.kind = K::Uri; break;
    case GNUTLS_SAN_DN: g.kind = K::DirectoryName; break;
    case GNUTLS_SAN_REGISTERED_ID: g.kind = K::RegisteredId; break;
    case GNUTLS_SAN_OTHERNAME:
    case GNUTLS_SAN_OTHERNAME_XMPP:
    case GNUTLS_SAN_OTHERNAME_KRB5PRINCIPAL:
    case GNUTLS_SAN_OTHERNAME_MSUSERPRINCIPAL:
      g.kind = K::OtherName;
      // Trailing NULs are stripped because the identifier is later compared as a whole string, and
      // one extra byte would make it differ.
      g.other_name_oid.assign(reinterpret_cast<const char *>(oid.data), oid.size);
      while (!g.other_name_oid.empty() && g.other_name_oid.back() == '\0') g.other_name_oid.pop_back();
      // GnuTLS has recognised the type itself here, so the identifier is set to the one
      // san_try_from_x509 compares with, whatever was handed over.
      if (type == GNUTLS_SAN_OTHERNAME_MSUSERPRINCIPAL) g.other_name_oid = kUpnOid;
      break;
    // Unknown types are filed under an unsupported kind, so they are discarded with a warning and
    // do not fail the certificate.
    default: g.kind = K::X400; break;
  }
  return g;
}

// A certificate without the extension gives an empty list, not an error. GnuTLS allocates the
// extension data, so each path that obtained it must free it.
Result<std::vector<SubjectAlternativeName>, InvalidCertificateError> parse_sans(gnutls_x509_crt_t crt) {
  using E = InvalidCertificateError;
  std::vector<SubjectAlternativeName> out;
  gnutls_datum_t ext{};
  unsigned critical = 0;
  int r = gnutls_x509_crt_get_extension_by_oid2(crt, "2.5.29.17", 0, &ext, &critical);
  if (r == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return out;
  if (r < 0) return err(E{E::Kind::InvalidSANExtension, {}, {}, 0});
  gnutls_datum_t second{};
  // Index 1 asks for a second extension of the same kind. Finding one is the error, and both
  // buffers are then freed.
  if (gnutls_x509_crt_get_extension_by_oid2(crt, "2.5.29.17", 1, &second, &critical) >= 0) {
    gnutls_free(second.data);
    gnutls_free(ext.data);
    return err(E{E::Kind::InvalidSANExtension, {}, {}, 0});
  }
  const std::span<const std::uint8_t> value(ext.data, ext.size);
  // An empty result from the plain reader means "not the simple form", not "malformed"; the
  // library reader then decides.
  auto names = detail::plain_general_names(value);
  if (!names) names = detail::library_general_names(value);
  // Both readers copied the names into their own vectors, so the buffer can go; `value` dangles
  // from here on.
  gnutls_free(ext.data);
  if (!names) return err(E{E::Kind::InvalidSANExtension, {}, {}, 0});
  for (auto &g : *names) {
    auto conv = san_try_from_x509(g);
    // One malformed entry fails the whole certificate, even if other entries were good.
    if (conv.is_err()) return err(E{E::Kind::InvalidSANEntry, {}, conv.error(), 0});
    if (conv.value())
      out.push_back(std::move(*conv.value()));
    else
      ZUL_LOG_WARN(detail::log_target(), "Not supported SAN: {}. Discarded", g.text());
  }
  return out;
}
}  // namespace

// Reads the names through GnuTLS. The result is empty if the import or any single lookup fails, so
// a partial list is not returned.
std::optional<std::vector<X509GeneralName>> detail::library_general_names(std::span<const std::uint8_t> ext) {
  gnutls_subject_alt_names_t sans;
  if (gnutls_subject_alt_names_init(&sans) < 0) return std::nullopt;
  const gnutls_datum_t d = detail::datum(ext);
  std::optional<std::vector<X509GeneralName>> out;
  if (gnutls_x509_ext_import_subject_alt_names(&d, sans, 0) >= 0) {
    out.emplace();
    for (unsigned i = 0;; ++i) {
      unsigned type = 0;
      gnutls_datum_t san{}, oid{};
      int r = gnutls_subject_alt_names_get(sans, i, &type, &san, &oid);
      // This code marks the end of the list; any other negative one discards the names gathered so
      // far.
      if (r == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
      if (r < 0) {
        out.reset();
        break;
      }
      out->push_back(general_name(type, san, oid));
    }
  }
  // Reached on success and failure alike once the list was initialised, because the loop leaves by
  // break, not return.
  gnutls_subject_alt_names_deinit(sans);
  return out;
}

namespace {
// One DER element in canonical form (definite length in the fewest bytes):
// its tag, content and whole size.
bool canonical_element(std::span<const std::uint8_t> in, std::uint8_t &tag, std::span<const std::uint8_t> &content,
                       std::size_t &size) {
  if (in.size() < 2) return false;
  tag = in[0];
  std::size_t len = in[1], header = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    // Refuses the indefinite form (n of 0), lengths of more than two bytes and a leading zero
    // byte. The size test must come before in[2] is read.
    if (n == 0 || n > 2 || in.size() < 2 + n || in[2] == 0) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    // A length below 128 fits the short form: 81 7F is refused, while 82 01 00 gives 256 with a
    // header of 4 bytes.
    if (len < 0x80) return false;
    header = 2 + n;
  }
  // The header is known to fit, so the subtraction cannot wrap.
  if (in.size() - header < len) return false;
  content = in.subspan(header, len);
  size = header + len;
  return true;
}
}  // namespace

// Reads the common case without GnuTLS: one sequence filling the extension, with only DNS names
// and IP addresses in it. Thus 30 06 87 04 0A 00 00 01 gives the single address 10.0.0.1. Anything
// else returns empty and is left to the library reader.
std::optional<std::vector<X509GeneralName>> detail::plain_general_names(std::span<const std::uint8_t> ext) {
  using K = X509GeneralName::Kind;
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> names;
  std::size_t size = 0;
  if (!canonical_element(ext, tag, names, size) || tag != 0x30 || size != ext.size() || names.empty())
    return std::nullopt;
  std::vector<X509GeneralName> out;
  while (!names.empty()) {
    std::span<const std::uint8_t> v;
    if (!canonical_element(names, tag, v, size)) return std::nullopt;
    if (tag == 0x82) {  // [2] dNSName: printable ASCII only (the library maps anything else)
      if (v.empty() || !std::all_of(v.begin(), v.end(), [](std::uint8_t c) { return c > 0x20 && c < 0x7F; }))
        return std::nullopt;
      out.push_back(X509GeneralName{K::Dns, {v.begin(), v.end()}, {}});
    } else if (tag == 0x87) {  // [7] iPAddress
      // A wrong length is not judged here; the library path decides how it is reported.
      if (v.size() != 4 && v.size() != 16) return std::nullopt;
      out.push_back(X509GeneralName{K::Ip, {v.begin(), v.end()}, {}});
    } else {
      return std::nullopt;
    }
    // An accepted element is at least two bytes long, so each round shortens the input and the
    // loop ends.
    names = names.subspan(size);
  }
  return out;
}

// The parsed facts of a certificate; the subject and issuer texts are filled
// in from the raw names on first use.
struct detail::CertificateRecord {
  CertificateData data;
  std::vector<std::uint8_t> raw_subject, raw_issuer;
  std::once_flag names_once;
};

// Concurrent first callers wait until one of them has filled in the texts; afterwards the record
// is only read. Code that reads the record's names directly would find them empty before this has
// run.
const CertificateData &Certificate::data() const {
  auto &r = *record_;
  std::call_once(r.names_once, [&r] {
    const gnutls_datum_t subject = detail::datum(r.raw_subject);
    const gnutls_datum_t issuer = detail::datum(r.raw_issuer);
    r.data.subject = detail::name_text(subject);
    r.data.subject_common_name = detail::first_common_name(subject);
    r.data.issuer = detail::name_text(issuer);
    r.data.issuer_common_name = detail::first_common_name(issuer);
    // Swapping with an empty vector gives the memory back, which clear() need not do. It comes
    // last, so if a step above throws, the next call can try again with the raw names intact.
    std::vector<std::uint8_t>().swap(r.raw_subject);
    std::vector<std::uint8_t>().swap(r.raw_issuer);
  });
  return r.data;
}

// For callers that need only the parsed facts; import() leaves the GnuTLS handle filled for those
// that need it too.
Result<Certificate, InvalidCertificateError> Certificate::with_der(std::vector<std::uint8_t> der_in) {
  detail::Crt crt;
  return detail::ImportedCertificate::import(std::move(der_in), crt);
}

Result<Certificate, InvalidCertificateError> detail::ImportedCertificate::import(std::vector<std::uint8_t> der_in,
                                                                                Crt &crt) {
  using E = InvalidCertificateError;
  detail::ensure_gnutls();
  auto der = std::make_shared<const std::vector<std::uint8_t>>(std::move(der_in));
  // Only the first DER element is given to GnuTLS. With 1000 bytes of certificate and 3 more
  // behind it, the import sees 1000 and the later length check reports the suffix. If no length
  // can be read, the whole input goes in and GnuTLS names the fault.
  std::size_t len = detail::der_element_length(*der).value_or(der->size());
  gnutls_datum_t d = detail::datum(std::span(*der).first(len));
  int r = gnutls_x509_crt_import(crt.h, &d, GNUTLS_X509_FMT_DER);
  if (r < 0) {
    if (r == GNUTLS_E_X509_DUPLICATE_EXTENSION && has_two_san_extensions(*der))
      return err(E{E::Kind::InvalidSANExtension, {}, {}, 0});
    return err(E{E::Kind::InvalidX509, detail::parser_description(r), {}, 0});
  }
  // Comes after the import, so a certificate that is itself broken is reported as such even when
  // bytes follow it.
  if (len != der->size()) return err(E{E::Kind::Suffix, {}, {}, 0});
  int version = gnutls_x509_crt_get_version(crt.h);
  // GnuTLS counts versions from 1 but the encoding counts from 0, so version 2 is reported as raw
  // value 1. A failed query (negative) is reported as 0.
  if (version != 3) return err(E{E::Kind::UnsupportedVersion, {}, {}, static_cast<unsigned>(version > 0 ? version - 1 : 0)});

  auto record = std::make_shared<CertificateRecord>();
  auto *data = &record->data;
  // Serials are at most 20 bytes by the rules, but whatever the certificate
  // holds is shown (GnuTLS gives the size needed when the buffer is short).
  std::uint8_t serial[64];
  std::size_t serial_len = sizeof serial;
  int sr = gnutls_x509_crt_get_serial(crt.h, serial, &serial_len);
  if (sr >= 0) {
    data->serial = detail::hex_colon({serial, serial_len});
  } else if (sr == GNUTLS_E_SHORT_MEMORY_BUFFER) {
    std::vector<std::uint8_t> longer(serial_len);
    if (gnutls_x509_crt_get_serial(crt.h, longer.data(), &serial_len) >= 0)
      data->serial = detail::hex_colon({longer.data(), serial_len});
  }
  // The raw names are copied because GnuTLS allocated them and they are freed here. A name that
  // cannot be read stays empty without failing the import.
  gnutls_datum_t subject{}, issuer{};
  if (gnutls_x509_crt_get_raw_dn(crt.h, &subject) >= 0) {
    record->raw_subject.assign(subject.data, subject.data + subject.size);
    gnutls_free(subject.data);
  }
  if (gnutls_x509_crt_get_raw_issuer_dn(crt.h, &issuer) >= 0) {
    record->raw_issuer.assign(issuer.data, issuer.data + issuer.size);
    gnutls_free(issuer.data);
  }
  data->not_before = gnutls_x509_crt_get_activation_time(crt.h);
  data->not_after = gnutls_x509_crt_get_expiration_time(crt.h);
  unsigned critical = 0, ca = 0;
  int pathlen = 0;
  // A certificate without basic constraints gives a negative result and counts as no CA; both the
  // successful read and the flag are needed.
  data->is_ca = gnutls_x509_crt_get_basic_constraints(crt.h, &critical, &ca, &pathlen) >= 0 && ca;
  auto sans = parse_sans(crt.h);
  if (sans.is_err()) return err(std::move(sans.error()));
  data->subject_alt_names = std::move(sans.value());
  return Certificate(std::move(der), std::move(record));
}

std::string Certificate::to_pem() const { return detail::to_pem("CERTIFICATE", *der_); }

// The caller owns the returned object. A failure gives NULL without a reason, since no error
// pointer is passed.
GTlsCertificate *Certificate::to_gtls_certificate() const {
  auto pem = to_pem();
  return g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), nullptr);
}

// Goes through data(), so the first call also renders the subject and issuer names.
std::string Certificate::display(bool alternate) const {
  const CertificateData &d = data();
  std::string sans;
  for (std::size_t i = 0; i < d.subject_alt_names.size(); ++i) {
    if (i) sans += ", ";
    sans += d.subject_alt_names[i].display();
  }
  using detail::quoted;
  return detail::debug_struct("Certificate",
                              {{"Serial", quoted(d.serial)},
                               {"Subject", quoted(d.subject)},
                               {"Issuer", quoted(d.issuer)},
                               {"NotBefore", quoted(detail::rfc3339(d.not_before))},
                               {"NotAfter", quoted(detail::rfc3339(d.not_after))},
                               {"CA", d.is_ca ? "true" : "false"},
                               {"SANs", quoted(sans)},
                               {"Digest", quoted(digest().fmt(DigestFormat::ColonHex))}},
                              alternate);
}

// Shows the digest alone and does not call data(), so the names stay unrendered.
std::string Certificate::debug() const {
  return detail::debug_struct("Certificate", {{"Digest", detail::quoted(digest().fmt(DigestFormat::ColonHex))}},
                              false);
}

// Keeps the order of the blocks and stops at the first certificate that fails. A success holds at
// least one certificate, on which with_pem relies.
Result<std::vector<Certificate>, InvalidCertPemError> certificates_from_pem(std::string_view pem) {
  using E = InvalidCertPemError;
  auto blocks = detail::parse_pem(pem);
  if (blocks.is_err()) return err(E{E::Kind::Pem, blocks.error(), {}});
  std::vector<Certificate> out;
  for (auto &b : blocks.value()) {
    // Other blocks are skipped, so a file with a private key and two certificates gives two
    // certificates.
    if (b.label != "CERTIFICATE" && b.label != "INTERMEDIATE CERT") continue;
    auto c = Certificate::with_der(b.contents.span());
    if (c.is_err()) return err(E{E::Kind::InvalidCertificate, {}, std::move(c.error())});
    out.push_back(std::move(c.value()));
  }
  if (out.empty()) return err(E{E::Kind::NoCertificate, {}, {}});
  return out;
}

// ---- chains -------------------------------------------------------------------

Result<CertificateChain, InvalidCertPemError> CertificateChain::with_pem(std::string_view pem) {
  auto certs = certificates_from_pem(pem);
  if (certs.is_err()) return err(std::move(certs.error()));
  auto &v = certs.value();
  // The list is not empty here, as certificates_from_pem reports that case as an error. The first
  // block is taken as the end entity by position alone.
  Certificate ee = v.front();
  return CertificateChain(std::move(ee), std::vector<Certificate>(v.begin() + 1, v.end()));
}


rt::Task<Result<CertificateChain, CertPemLoadFileError>> CertificateChain::load_pemfile(std::string path) {
  using E = CertPemLoadFileError;
  // The file is read on a blocking thread so that the runtime's own thread is not held up. The
  // path is copied into the closure because the error branches still need it.
  auto read = rt::spawn_blocking([path] { return detail::read_text_file(path); });
  auto text = co_await std::move(read);
  if (text.is_err()) co_return err(E{E::Kind::File, path, text.error(), {}});
  auto chain = with_pem(text.value());
  if (chain.is_err()) co_return err(E{E::Kind::Pem, path, {}, std::move(chain.error())});
  co_return std::move(chain.value());
}

// An empty list means the peer sent no certificate and gives an empty optional, not an error. TLS
// peers send their own certificate first, hence the end entity at the front.
Result<std::optional<CertificateChain>, InvalidCertificateError> CertificateChain::from_peer_certificates(
    const std::vector<std::span<const std::uint8_t>> &ders) {
  if (ders.empty()) return std::optional<CertificateChain>();
  std::vector<Certificate> certs;
  for (auto d : ders) {
    auto c = Certificate::with_der(d);
    if (c.is_err()) return err(std::move(c.error()));
    certs.push_back(std::move(c.value()));
  }
  Certificate ee = certs.front();
  return std::optional(CertificateChain(std::move(ee), std::vector<Certificate>(certs.begin() + 1, certs.end())));
}

// Returns copies, end entity first. The digests, PEM, TLS and joined text below rely on this
// order.
std::vector<Certificate> CertificateChain::iter() const {
  std::vector<Certificate> out{end_entity_};
  out.insert(out.end(), intermediates_.begin(), intermediates_.end());
  return out;
}

std::vector<Digest> CertificateChain::digests() const {
  std::vector<Digest> out;
  for (auto &c : iter()) out.push_back(c.digest());
  return out;
}

// A CRLF goes between certificates, not after the last.
std::string CertificateChain::to_pem() const {
  std::string out;
  for (auto &c : iter()) {
    if (!out.empty()) out += "\r\n";
    out += c.to_pem();
  }
  return out;
}

// Can be called only on an expiring chain, yet the DER bytes are copied out because iter() returns
// its own certificates.
std::vector<std::vector<std::uint8_t>> CertificateChain::into_tls_certificates() && {
  std::vector<std::vector<std::uint8_t>> out;
  for (auto &c : iter()) out.emplace_back(c.der().begin(), c.der().end());
  return out;
}

std::string CertificateChain::debug() const {
  std::string list = "[";
  for (std::size_t i = 0; i < intermediates_.size(); ++i) {
    if (i) list += ", ";
    list += intermediates_[i].debug();
  }
  list += "]";
  return detail::debug_struct("CertificateChain", {{"end_entity", end_entity_.debug()}, {"intermediates", list}},
                              false);
}

// Joins with a bare comma and no brackets; a chain without intermediates shows just the end
// entity.
std::string CertificateChain::display_joined() const {
  std::string out;
  for (auto &c : iter()) {
    if (!out.empty()) out += ",";
    out += c.display();
  }
  return out;
}

}  // namespace wuk::tls
