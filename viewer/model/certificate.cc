/*
 * Parses X.509 certificates into display fields and fingerprints, sorts verification problems by
 * how they may be accepted, and keeps a JSON file of trusted fingerprints that is mirrored in
 * memory. PEM text is reduced to DER, so both forms end in from_der. The store fills its maps in
 * the constructor and answers lookups from them alone. Saving rereads the file, merges the new
 * entries, writes it back, and touches the maps only once the write has succeeded. Keys for saving
 * and for looking up both go through canonical_host, so the two sides agree.
 */
#include "model/certificate.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <glib.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "platform/constants.hpp"
#include "platform/helpers.hpp"
#include "platform/temp_dir.hpp"
#include "platform/private_file.hpp"
#include "zul/core/base64.hpp"
#include "zul/log.hpp"
#include "zul/core/ascii.hpp"

namespace zul::viewer {
namespace {

constexpr const char *kCertificateLogTarget = "ZUL:viewer";

// Hashes the bytes as given and writes two lower-case digits per byte: SHA-256 gives 32 bytes and
// so 64 digits, SHA-1 gives 20 bytes and 40 digits. A failed hash yields an empty string, not an
// error.
std::string certificate_hex(gnutls_digest_algorithm_t algorithm, std::span<const std::uint8_t> der) {
  std::uint8_t digest[64];
  if (gnutls_hash_fast(algorithm, der.data(), der.size(), digest) != 0) return {};
  std::string out;
  for (unsigned i = 0; i < gnutls_hash_get_len(algorithm); ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Reads the first common name of the issuer or the subject; a name without one gives none.
std::optional<std::string> certificate_cn(gnutls_x509_crt_t crt, bool issuer) {
  std::size_t size = 0;
  auto get = issuer ? gnutls_x509_crt_get_issuer_dn_by_oid : gnutls_x509_crt_get_dn_by_oid;
  // The null buffer of size 0 is a question about length: "buffer too short" is the answer hoped
  // for, and it leaves the needed size in `size`. Any other result means there is no name to
  // fetch.
  if (get(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, nullptr, &size) != GNUTLS_E_SHORT_MEMORY_BUFFER) return std::nullopt;
  std::string out(size, '\0');
  if (get(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, out.data(), &size) != 0) return std::nullopt;
  // The second call rewrites `size` to what it stored, which may be less than was allocated. A
  // terminating NUL still counted in it is dropped, so it does not end up in the displayed name.
  out.resize(size);
  if (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// The file's object, or an empty one when it is missing or not an object.
nlohmann::json certificate_read_object(const std::string &path, int *error_code) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error_code) *error_code = errno;
    return nlohmann::json::object();
  }
  std::stringstream text;
  text << in.rdbuf();
  // Exceptions are turned off here: text that does not parse comes back as a discarded value,
  // which the next check tells apart from valid JSON of the wrong type.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // Codes above 0 are errno values from opening, -1 is text that does not parse, -2 is JSON
    // other than an object, such as a list. Success leaves the caller's variable alone, so it has
    // to start at 0.
    if (error_code) *error_code = parsed.is_discarded() ? -1 : -2;
    return nlohmann::json::object();
  }
  return parsed;
}

// What is wrong with a file the store cannot use, in words (none when it
// is usable or missing).
std::optional<std::string> certificate_file_problem(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened counts as no problem here, whatever the reason; the constructor
  // relies on this to report such a file by its errno instead.
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    // Parsed with exceptions on, unlike in certificate_read_object, because the exception carries
    // the position and the reason to show.
    const auto parsed = nlohmann::json::parse(text.str());
    if (parsed.is_object()) return std::nullopt;
    return fmt::format("it holds a JSON {} where an object of trusted hosts is expected", parsed.type_name());
  } catch (const nlohmann::json::exception &e) {
    std::string why = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the words alone.
    if (const auto end = why.find("] "); why.starts_with("[json.") && end != std::string::npos) why.erase(0, end + 2);
    return "it is not JSON (" + why + ")";
  }
}

// A file the store cannot use is kept beside itself before a certificate
// is written over it: the hosts it held are the person's to copy back.
void certificate_keep_broken_aside(const std::string &path) {
  const auto problem = certificate_file_problem(path);
  if (!problem) return;
  if (auto kept = keep_aside(path, "broken"))
    ZUL_LOG_WARN(kCertificateLogTarget, "Kept the unusable trusted-certificates file as {}: copy back from it what you need",
                 kept.value());
  else
    ZUL_LOG_ERROR(kCertificateLogTarget, "Could not keep the unusable trusted-certificates file {} aside: {}", path,
                  kept.error());
}

// Said once per file and run, however many stores read it.
bool certificate_first_telling(const std::string &path) {
  static std::mutex mutex;
  // The set is allocated once and never freed, so no destructor runs for it at exit. The mutex
  // lets stores on several threads ask at once.
  static auto *told = new std::set<std::string>();
  std::lock_guard lock(mutex);
  // `second` is true only when the path was not in the set yet, so the first caller alone gets
  // true.
  return told->insert(path).second;
}

// Starts from the file as it is on disk now, not from a store's maps. Entries saved meanwhile by
// another store survive, and so do those the constructor skips as malformed. A key already present
// is replaced whole, with a new date.
nlohmann::json certificate_with_entries(const std::string &known_hosts, const std::vector<std::string> &keys,
                                        const std::string &fingerprint) {
  nlohmann::json object = certificate_read_object(known_hosts, nullptr);
  if (!object.is_object()) object = nlohmann::json::object();
  for (const auto &key : keys)
    object[key] = {{"date", utc_timestamp(std::chrono::system_clock::now())}, {"fingerprint", fingerprint}};
  return object;
}

nlohmann::json certificate_with_entry(const std::string &known_hosts, std::string_view host,
                                      const std::string &fingerprint) {
  return certificate_with_entries(known_hosts, {canonical_host(host)}, fingerprint);
}

}  // namespace

std::optional<Certificate> Certificate::from_der(std::span<const std::uint8_t> der) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) != 0) return std::nullopt;
  const gnutls_datum_t data{const_cast<unsigned char *>(der.data()), static_cast<unsigned>(der.size())};
  // An empty span is turned away before the import. The handle has been initialised by then, so
  // this path has to release it as well.
  if (der.empty() || gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_DER) != 0) {
    gnutls_x509_crt_deinit(crt);
    return std::nullopt;
  }
  Certificate c;
  // Both fingerprints cover the complete DER encoding as passed in, not a re-encoding of the
  // parsed certificate.
  c.sha256_fingerprint = certificate_hex(GNUTLS_DIG_SHA256, der);
  c.sha1_fingerprint = certificate_hex(GNUTLS_DIG_SHA1, der);
  c.subject = certificate_cn(crt, false);
  c.issuer = certificate_cn(crt, true);
  // GnuTLS reports a time it cannot read as -1; the field then stays unset, which is_expired takes
  // as not expired and validity_text as nothing to show.
  if (const time_t t = gnutls_x509_crt_get_activation_time(crt); t != static_cast<time_t>(-1)) c.not_before = t;
  if (const time_t t = gnutls_x509_crt_get_expiration_time(crt); t != static_cast<time_t>(-1)) c.not_after = t;
  gnutls_x509_crt_deinit(crt);
  return c;
}

std::optional<Certificate> Certificate::from_pem(std::string_view text) {
  static constexpr std::string_view kCertificateHeader = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kCertificateFooter = "-----END CERTIFICATE-----";
  const auto header = text.find(kCertificateHeader);
  if (header == std::string_view::npos) return std::nullopt;
  const auto body_start = header + kCertificateHeader.size();
  // Searched for from the end of the header, so a footer standing earlier in the text is ignored.
  const auto footer = text.find(kCertificateFooter, body_start);
  if (footer == std::string_view::npos) return std::nullopt;
  std::string symbols;
  for (char ch : text.substr(body_start, footer - body_start)) {
    // std::isalnum is undefined for negative values, which a plain char above 127 can be; hence
    // the cast.
    const auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) || ch == '+' || ch == '/' || ch == '=') symbols += ch;
  }
  // Line breaks and blanks were filtered out above, so the decoder need not skip any.
  auto der = zul::base64::decode(symbols, {.skip_white_space = false, .canonical = false});
  if (der.is_err()) return std::nullopt;
  return from_der(der.value());
}

std::string Certificate::sha1_label() const {
  const std::string upper = zul::ascii_upper(sha1_fingerprint);
  // With 40 digits there are 20 pairs, and the line break comes before pair 10. The first line
  // therefore ends in "-". An empty fingerprint gives an empty label.
  const std::size_t pairs = upper.size() / 2;
  std::string out;
  for (std::size_t i = 0; i < pairs; ++i) {
    if (i > 0) out += i == pairs / 2 ? "-\n" : "-";
    out += upper.substr(2 * i, 2);
  }
  return out;
}

std::optional<std::string> Certificate::validity_text() const {
  if (!not_before || !not_after) return std::nullopt;
  return format_local_day(static_cast<std::int64_t>(*not_before)) + " \xE2\x86\x92 " +
         format_local_day(static_cast<std::int64_t>(*not_after));
}

// Both ends matter: with an end of validity on day 200 and `now` on day 300, trust given on day
// 100 yields true, but trust given on day 250 yields false, since the certificate had already
// expired when it was accepted.
bool expired_since_trusted(const std::string &trusted_date, const Certificate &certificate, std::time_t now) {
  if (!certificate.not_after || !certificate.is_expired(now)) return false;
  GTimeZone *utc = g_time_zone_new_utc();
  // The UTC zone applies only to a date without an offset of its own. A date that does not parse,
  // the empty one included, gives null and so false.
  GDateTime *trusted = g_date_time_new_from_iso8601(trusted_date.c_str(), utc);
  g_time_zone_unref(utc);
  if (!trusted) return false;
  const gint64 since = g_date_time_to_unix(trusted);
  g_date_time_unref(trusted);
  return since <= static_cast<gint64>(*certificate.not_after);
}

// Each bit sets one flag, and several can be set together: 18 is 2 + 16, a wrong identity and an
// unknown issuer. A mask with only bits above 64 leaves every field false, `none` too, and
// certificate_acceptance then blocks.
CertificateFlags CertificateFlags::from_mask(std::uint32_t mask) {
  CertificateFlags f;
  f.none = mask == 0;
  f.revoked = mask & 1;
  f.bad_identity = mask & 2;
  f.not_activated = mask & 4;
  f.expired = mask & 8;
  f.unknown_ca = mask & 16;
  f.insecure = mask & 32;
  f.generic_error = mask & 64;
  return f;
}

CertificateAcceptance certificate_acceptance(const CertificateFlags &flags) {
  // A revoked certificate is never accepted, whatever else is wrong with it.
  if (flags.revoked) return CertificateAcceptance::Blocking;
  // Tested before the overridable problems, so the stricter answer wins: mask 24 (expired and
  // unknown issuer) gives AlwaysPrompt, mask 16 alone gives Overridable.
  if (flags.not_activated || flags.expired || flags.insecure) return CertificateAcceptance::AlwaysPrompt;
  if (flags.bad_identity || flags.unknown_ca || flags.generic_error) return CertificateAcceptance::Overridable;
  return CertificateAcceptance::Blocking;
}

std::string canonical_host(std::string_view host) {
  // Brackets go first, so that the address test sees the bare literal: "[2001:DB8::1]" becomes
  // "2001:db8::1". The size check keeps a lone "[" from underflowing the length.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return zul::ascii_lower(is_ip_address(host) ? std::string(host) : punycode_host(host));
}

std::string CertificateStore::default_path() { return app_support_dir() + "/known_hosts.json"; }

namespace {

// The store's folder is made when the first certificate is saved, not when
// the store is read: reading it happens at every start, --version's too,
// which must leave nothing on disk.
wuk::Result<wuk::Ok, std::string> certificate_write_store(const std::string &path, const nlohmann::json &object) {
  const auto slash = path.find_last_of('/');
  // A bare file name or a file directly under "/" has no folder to make. A failure to make one is
  // only logged; the result of the write decides what the caller is told.
  if (slash != std::string::npos && slash > 0) {
    auto made = make_private_dirs(path.substr(0, slash));
    if (made.is_err()) ZUL_LOG_ERROR(kCertificateLogTarget, "Failed to create certificate store directory: {}", errno);
  }
  // Has to come before the write, which would replace the old contents. Callers have already built
  // `object` by now, so moving the file away does not affect what is saved.
  certificate_keep_broken_aside(path);
  // Invalid UTF-8 in a string is written as the replacement character; the default handler would
  // throw instead.
  return write_private(path, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

CertificateStore::CertificateStore(std::string path) : path_(std::move(path)) {
  // A missing file is the normal state before anything has been trusted, so it gives an empty
  // store with no log line.
  if (::access(path_.c_str(), F_OK) != 0) return;
  int code = 0;
  const nlohmann::json object = certificate_read_object(path_, &code);
  if (code != 0) {
    if (!certificate_first_telling(path_)) return;
    if (const auto problem = certificate_file_problem(path_))
      ZUL_LOG_ERROR(kCertificateLogTarget,
                    "The trusted-certificates file {} cannot be used: {}. Mend or remove it; until then no certificate "
                    "trusted before counts, and it is kept aside (renamed) before a newly trusted certificate is "
                    "written.",
                    path_, *problem);
    else
      ZUL_LOG_ERROR(kCertificateLogTarget, "The trusted-certificates file {} cannot be read: {}", path_,
                    g_strerror(code));
    return;
  }
  // Malformed entries are passed over one by one, so a single bad one does not cost the others.
  // The length of 64 is that of a SHA-256 in hex; the characters themselves are not checked.
  for (const auto &[key, value] : object.items()) {
    if (!value.is_object()) continue;
    const auto fp = value.find("fingerprint");
    if (fp == value.end() || !fp->is_string()) continue;
    const auto &text = fp->get_ref<const std::string &>();
    if (text.size() != 64) continue;
    store_[key] = text;
    // A date is kept only beside an accepted fingerprint, so every key of dates_ is in store_ as
    // well. An entry without a date still counts as trusted.
    if (const auto date = value.find("date"); date != value.end() && date->is_string())
      dates_[key] = date->get<std::string>();
  }
}

// Looks only under the key of the host alone; trust recorded for a port is found through find.
std::optional<std::string> CertificateStore::operator[](std::string_view host) const {
  const auto it = store_.find(canonical_host(host));
  if (it == store_.end()) return std::nullopt;
  return it->second;
}

std::string CertificateStore::trust_key(std::string_view host, std::uint16_t port) {
  const std::string canonical = canonical_host(host);
  // Only an IPv6 literal has a colon left after canonical_host. Its brackets are put back so that
  // the port stays distinct: "::1" and 443 give "[::1]:443".
  const bool ipv6 = canonical.find(':') != std::string::npos;
  return (ipv6 ? "[" + canonical + "]" : canonical) + ":" + std::to_string(port);
}

std::optional<CertificateStore::Entry> CertificateStore::find(std::string_view host, std::uint16_t port,
                                                              std::uint16_t second_port) const {
  // The order of the list is the precedence: for "example.org" with ports 5901 and 443 it is
  // "example.org:5901", "example.org:443", then "example.org". The first hit ends the search, even
  // when its fingerprint is not the one the server shows.
  std::vector<std::string> keys{trust_key(host, port)};
  if (second_port != 0 && second_port != port) keys.push_back(trust_key(host, second_port));
  keys.push_back(canonical_host(host));
  for (const std::string &key : keys) {
    if (auto it = store_.find(key); it != store_.end()) {
      auto date = dates_.find(key);
      return Entry{it->second, date == dates_.end() ? std::string() : date->second};
    }
  }
  return std::nullopt;
}

void CertificateStore::add(std::string_view host, std::initializer_list<std::uint16_t> ports,
                           const std::string &sha256_fingerprint) {
  std::vector<std::string> keys;
  for (auto port : ports)
    if (port != 0) keys.push_back(trust_key(host, port));
  // With no usable port the trust is recorded for the host alone, which find accepts for any port
  // lacking its own entry.
  if (keys.empty()) return add(host, sha256_fingerprint);
  const nlohmann::json object = certificate_with_entries(path_, keys, sha256_fingerprint);
  auto written = certificate_write_store(path_, object);
  if (written.is_err()) {
    ZUL_LOG_ERROR(kCertificateLogTarget, "Failed to save the trusted certificate in {}: {}", path_, written.error());
    return;
  }
  // Reached only after a successful write, so the maps do not claim trust that was never saved.
  for (const auto &key : keys) {
    store_[key] = sha256_fingerprint;
    dates_[key] = utc_timestamp(std::chrono::system_clock::now());
  }
}

void CertificateStore::add(std::string_view host, const std::string &sha256_fingerprint) {
  const nlohmann::json object = certificate_with_entry(path_, host, sha256_fingerprint);
  auto written = certificate_write_store(path_, object);
  if (written.is_err()) {
    ZUL_LOG_ERROR(kCertificateLogTarget, "Failed to save the trusted certificate in {}: {}", path_, written.error());
    return;
  }
  // As with ports, memory follows the file: a failed write has returned above and leaves the
  // earlier fingerprint in force.
  store_[canonical_host(host)] = sha256_fingerprint;
}

std::optional<std::string> CertificateStore::temporary_store(std::string_view host, const std::string &fingerprint,
                                                             const std::string &known_hosts,
                                                             std::initializer_list<std::uint16_t> ports) {
  const auto &dir = AppTempDir::path();
  if (!dir) return std::nullopt;
  // The random part gives each call its own file, so connections open at the same time do not
  // overwrite each other's copy. The file at `known_hosts` is only read.
  const std::string path = *dir + "/zul_known_hosts_" + random_uuid() + ".json";
  // Each port's own entry too: it is looked up before the host's.
  std::vector<std::string> keys{canonical_host(host)};
  for (auto port : ports)
    if (port != 0) keys.push_back(trust_key(host, port));
  const nlohmann::json object = certificate_with_entries(known_hosts, keys, fingerprint);
  auto written = write_private(path, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (written.is_err()) {
    // A path to a file that is not there would send the connection off
    // without the user's trust decision: answer none.
    const int code = errno;
    ZUL_LOG_DEBUG(kCertificateLogTarget, "temporary certificate store not written: {}", written.error());
    ZUL_LOG_ERROR(kCertificateLogTarget, "Failed to write temporary certificate store: {}", code);
    return std::nullopt;
  }
  AppTempDir::register_file(path);
  return path;
}

// Removes the file only: stores already built keep their maps. The result of unlink is ignored, so
// a file that is not there passes silently.
void CertificateStore::reset(const std::string &known_hosts) { ::unlink(known_hosts.c_str()); }

}  // namespace zul::viewer
