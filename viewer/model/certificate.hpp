// A server certificate as the trust prompt shows it, the verification
// problems the framework reports with it, how those may be accepted, and
// the store of trusted server fingerprints ("known_hosts.json").
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zul::viewer {

struct Certificate {
  std::string sha256_fingerprint;  // 64 lower-case hex digits
  std::string sha1_fingerprint;    // 40 lower-case hex digits
  std::optional<std::string> subject;
  std::optional<std::string> issuer;
  std::optional<std::time_t> not_before;
  std::optional<std::time_t> not_after;

  // None when the bytes are not an X.509 certificate.
  static std::optional<Certificate> from_der(std::span<const std::uint8_t> der);
  // The first "CERTIFICATE" armour; characters outside the Base64 alphabet
  // between header and footer are skipped.
  static std::optional<Certificate> from_pem(std::string_view text);

  bool is_expired(std::time_t now = std::time(nullptr)) const { return not_after && *not_after < now; }
  // Upper-case SHA-1 pairs joined by "-", ten on each of two lines.
  std::string sha1_label() const;
  // "<not before> → <not after>" in the abbreviated local date style.
  std::optional<std::string> validity_text() const;
};

struct CertificateFlags {
  bool none = false;
  bool revoked = false;
  bool bad_identity = false;
  bool not_activated = false;
  bool expired = false;
  bool unknown_ca = false;
  bool insecure = false;
  bool generic_error = false;

  static CertificateFlags from_mask(std::uint32_t mask);
  bool operator==(const CertificateFlags &) const = default;
};

// The certificate trusted before for a host and port, when the server now
// shows another one.
struct PreviousTrust {
  std::string sha256_fingerprint;
  std::string date;  // when it was accepted, ISO 8601 UTC; empty when unknown
};

enum class CertificateAcceptance { Overridable, AlwaysPrompt, Blocking };

// Whether the certificate of a trust entry (the same fingerprint) has
// expired since the entry was made, while it was still valid: the trust
// covered the certificate as it was then. False for an unknown date.
bool expired_since_trusted(const std::string &trusted_date, const Certificate &certificate, std::time_t now);

// Revoked (with any other flag): blocking. Otherwise expired, not yet valid
// or insecure: always prompt; a wrong name, an unknown issuer or another
// error: overridable; no flag at all: blocking.
CertificateAcceptance certificate_acceptance(const CertificateFlags &flags);

// The key form of a host: brackets of an IPv6 literal dropped, lower case,
// internationalised names in punycode.
std::string canonical_host(std::string_view host);

class CertificateStore {
 public:
  // Loads the file; a missing, unreadable or malformed one is empty.
  explicit CertificateStore(std::string path = default_path());

  // <app support dir>/known_hosts.json
  static std::string default_path();

  std::optional<std::string> operator[](std::string_view host) const;
  // Trust is kept per host and port ("host:443", "[::1]:443"); an entry of
  // the host alone (as older versions wrote them) still counts for every
  // port that has none of its own.
  static std::string trust_key(std::string_view host, std::uint16_t port);
  struct Entry {
    std::string fingerprint;
    std::string date;  // ISO 8601 UTC as stored, or empty
  };
  // The port's own entry, else `second_port`'s (0: none), else the host's.
  std::optional<Entry> find(std::string_view host, std::uint16_t port, std::uint16_t second_port = 0) const;
  // Records permanent trust; the other entries of the file are kept whole.
  void add(std::string_view host, const std::string &sha256_fingerprint);
  // The same for these ports of the host (0s skipped).
  void add(std::string_view host, std::initializer_list<std::uint16_t> ports, const std::string &sha256_fingerprint);
  const std::map<std::string, std::string> &entries() const { return store_; }
  const std::string &path() const { return path_; }

  // A copy of the file at `known_hosts` plus the entry, for one connection,
  // in the process's temporary folder (registered there). None without a
  // temporary folder, or when the copy could not be written.
  static std::optional<std::string> temporary_store(std::string_view host, const std::string &sha256_fingerprint,
                                                    const std::string &known_hosts = default_path(),
                                                    std::initializer_list<std::uint16_t> ports = {});
  static void reset(const std::string &known_hosts = default_path());

 private:
  std::string path_;
  std::map<std::string, std::string> store_;
  std::map<std::string, std::string> dates_;
};

}  // namespace zul::viewer
