// Certificates, their flags and the root certificates.
#include "zul/session/certificate.hpp"

#include <gio/gio.h>

#include <mutex>

#include <fmt/format.h>

#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>

namespace zul::session {

namespace {
constexpr std::string_view kCertificateTarget = "ZUL:certificate";

// The order of this table is also the order of names() and so of display(): with REVOKED and
// EXPIRED set, the text is "REVOKED | EXPIRED".
constexpr auto kCertificateFlagNames = zul::enum_texts<std::uint32_t>({
    {CertificateFlags::REVOKED, "REVOKED"},
    {CertificateFlags::BAD_IDENTITY, "BAD_IDENTITY"},
    {CertificateFlags::NOT_ACTIVATED, "NOT_ACTIVATED"},
    {CertificateFlags::EXPIRED, "EXPIRED"},
    {CertificateFlags::UNKNOWN_CA, "UNKNOWN_CA"},
    {CertificateFlags::INSECURE, "INSECURE"},
    {CertificateFlags::GENERIC_ERROR, "GENERIC_ERROR"},
});

// The bits that have a name; the others are shown as a number.
constexpr std::uint32_t certificate_named_bits() {
  std::uint32_t bits = 0;
  for (const auto &flag : kCertificateFlagNames) bits |= flag.value;
  return bits;
}
// Taken from the table at compile time, so a flag added there moves from display()'s hexadecimal
// remainder to its names with no second edit.
constexpr std::uint32_t kNamedBits = certificate_named_bits();

std::string_view trim(std::string_view s) {
  while (!s.empty() && g_ascii_isspace(s.front())) s.remove_prefix(1);
  while (!s.empty() && g_ascii_isspace(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

namespace {
// The literal form takes the text as it is, so a percent sign in a parser's message is not read as
// a format.
wuk::capi::GErrorPtr certificate_invalid_data(const std::string &text) {
  return wuk::capi::GErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, text.c_str()));
}
}  // namespace

wuk::Result<Certificate, wuk::capi::GErrorPtr> Certificate::from_der(std::span<const std::uint8_t> der) {
  auto r = wuk::tls::Certificate::with_der(der);
  if (!r) return wuk::err(certificate_invalid_data(r.error().display()));
  return Certificate(std::move(r).value());
}

wuk::Result<Certificate, wuk::capi::GErrorPtr> Certificate::from_pem(std::string_view pem) {
  auto r = wuk::tls::certificates_from_pem(pem);
  if (!r) return wuk::err(certificate_invalid_data(r.error().display()));
  auto list = std::move(r).value();
  // A PEM text can parse and still hold no certificate, and front() needs an element; this case is
  // reported in the library's own wording. Of several certificates, the first is returned and the
  // rest are dropped.
  if (list.empty()) {
    wuk::tls::InvalidCertPemError e{wuk::tls::InvalidCertPemError::Kind::NoCertificate, {}, {}};
    return wuk::err(certificate_invalid_data(e.display()));
  }
  return Certificate(std::move(list.front()));
}

std::string Certificate::fingerprint() const {
  auto sha1 = wuk::tls::sha1_digest(cert_.der());
  std::string out;
  // SHA-1 gives 20 bytes: 40 hexadecimal digits and 19 dashes make 59 characters.
  out.reserve(59);
  for (std::size_t i = 0; i < sha1.size(); ++i) {
    if (i) out.push_back('-');
    out += fmt::format("{:02X}", sha1[i]);
  }
  return out;
}

// Lower-case digits without separators are the form the certificate store saves and compares as
// text, so another spelling here would stop stored records from matching.
std::string Certificate::digest_hex() const {
  std::string out;
  out.reserve(64);
  for (auto b : digest().digest) out += fmt::format("{:02x}", b);
  return out;
}

std::optional<CertificateFlags> CertificateFlags::from_name(std::string_view name) {
  if (auto bit = kCertificateFlagNames.parse(name)) return CertificateFlags(*bit);
  return std::nullopt;
}

std::vector<std::string_view> CertificateFlags::names() const {
  std::vector<std::string_view> out;
  for (const auto &f : kCertificateFlagNames)
    if (bits_ & f.value) out.push_back(f.text);
  return out;
}

std::string CertificateFlags::display() const {
  std::string out;
  for (auto n : names()) {
    if (!out.empty()) out += " | ";
    out += n;
  }
  if (std::uint32_t extra = bits_ & ~kNamedBits) {
    if (!out.empty()) out += " | ";
    out += fmt::format("{:#x}", extra);
  }
  return out;
}

// display() is empty when no bit is set, so zero is spelled out here.
std::string CertificateFlags::debug() const { return bits_ == 0 ? "0x0" : display(); }
std::string CertificateFlags::binary() const { return fmt::format("{:b}", bits_); }
std::string CertificateFlags::octal() const { return fmt::format("{:o}", bits_); }
std::string CertificateFlags::lower_hex() const { return fmt::format("{:x}", bits_); }
std::string CertificateFlags::upper_hex() const { return fmt::format("{:X}", bits_); }

// Accepts the syntax display() and debug() write. A blank text is valid and means no flags, but an
// empty piece beside a bar, as in "REVOKED |", rejects the whole text, as does one unknown name.
std::optional<CertificateFlags> CertificateFlags::parse(std::string_view text) {
  CertificateFlags out;
  if (trim(text).empty()) return out;
  while (true) {
    std::size_t bar = text.find('|');
    std::string_view piece = trim(text.substr(0, bar));
    if (piece.empty()) return std::nullopt;
    if (piece.starts_with("0x")) {
      std::string_view hex = piece.substr(2);
      // Eight digits fill 32 bits, so v cannot overflow below; "0x1F" gives 1 * 16 + 15 = 31.
      if (hex.empty() || hex.size() > 8) return std::nullopt;
      std::uint32_t v = 0;
      for (char c : hex) {
        int d = g_ascii_xdigit_value(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      out.insert(CertificateFlags(v));
    } else {
      auto f = from_name(piece);
      if (!f) return std::nullopt;
      out.insert(*f);
    }
    if (bar == std::string_view::npos) return out;
    text.remove_prefix(bar + 1);
  }
}

namespace {
std::mutex g_roots_mutex;
// Kept apart from the list, since a bundle may parse to no certificates and still count as set. A
// failed load leaves it false, so a later call can try again.
bool g_roots_set = false;
std::vector<wuk::tls::Certificate> g_roots;
}  // namespace

void root_certificates_init(const char *bundle) {
  ZUL_LOG_INFO(kCertificateTarget, "Initializing root certificates");
  // Debian's system trust store, as GnuTLS's system trust reads it.
  const char *path = bundle ? bundle : "/etc/ssl/certs/ca-certificates.crt";
  gchar *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (!g_file_get_contents(path, &contents, &length, &error)) {
    ZUL_LOG_WARN(kCertificateTarget, "Could not import the CA root certificates: {}", error->message);
    g_error_free(error);
    return;
  }
  auto parsed = wuk::tls::certificates_from_pem(std::string_view(contents, length));
  g_free(contents);
  if (!parsed) {
    ZUL_LOG_WARN(kCertificateTarget, "Could not import the CA root certificates: {}", parsed.error().display());
    return;
  }
  // Reading and parsing come before the lock, so root_certificates() does not wait for the disk.
  // The flag is tested and set under one lock, so of two concurrent calls one stores its list and
  // the other warns.
  std::lock_guard lock(g_roots_mutex);
  if (g_roots_set) {
    ZUL_LOG_WARN(kCertificateTarget, "Failed to initialize CA root certificates - initialized more than once");
    return;
  }
  g_roots = std::move(parsed).value();
  g_roots_set = true;
  ZUL_LOG_INFO(kCertificateTarget, "Root CA root certificates succesfully initialized");
}

// The list is empty until root_certificates_init() has succeeded. Callers get a reference to the
// shared list, not a copy.
const std::vector<wuk::tls::Certificate> &root_certificates() {
  std::lock_guard lock(g_roots_mutex);
  return g_roots;
}

}  // namespace zul::session
