// The certificates a user accepted although the platform did not trust
// them, per canonical host name, each trusted for 31 days after it was
// recorded. A store is backed by a "known_hosts.json" file or transient.
// The file is replaced atomically (a 0600 temporary file in the same
// directory, then a rename), so a crash never leaves it half written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <zul/zul-session-types.h>

#include "wuk/tls/digest.h"
#include "zul/session/certificate.hpp"

namespace zul::session {

struct HostData {
  std::string date;         // ISO 8601 UTC
  std::string fingerprint;  // 64 lower-case hex digits (SHA-256)
  friend bool operator==(const HostData &, const HostData &) = default;
};

using KnownHosts = std::map<std::string, HostData>;

// Microseconds since the Unix epoch, UTC.
using Clock = std::function<std::int64_t()>;

inline constexpr std::int64_t kCertificateValidityUs = 2'678'400'000'000;

std::string canonical_hostname(std::string_view host);
// "host:port", an IPv6 host in brackets.
std::string host_port_key(std::string_view host, std::uint16_t port);
// None when the date text is unreadable.
std::optional<bool> is_hostdata_expired(std::string_view date, std::int64_t now_us);
bool is_hostdata_valid(const HostData &data, std::int64_t now_us);
bool known_hosts_contains(const KnownHosts &map, std::string_view canonical_host, const Certificate &cert,
                          std::int64_t now_us);
// Whether the certificate a record pins has expired since the person
// trusted it: still valid when the record was made, expired now. Trusting
// covers what the certificate was then; one that expired later is asked
// about again, as a certificate trusted while already expired is not.
bool expired_since_trusted(const HostData &record, const Certificate &cert, std::int64_t now_us);
// The date text the store writes for a time.
std::optional<std::string> format_hostdata_date(std::int64_t us);

// The known-hosts format: parse (an error text when the whole file is
// unreadable) and the pretty-printed text.
std::optional<KnownHosts> parse_known_hosts(std::string_view text, std::string *error);
std::string write_known_hosts(const KnownHosts &map);

class CertificateStore {
 public:
  static CertificateStore open(std::string path, Clock clock = {});
  static CertificateStore new_transient(Clock clock = {});

  std::optional<wuk::tls::Digest> lookup_digest_by_hostname(std::string_view host) const;
  // Trust is kept per host and port ("host:443", "[::1]:443"); the host's
  // own entry (older files) counts for a port without one.
  std::optional<wuk::tls::Digest> lookup_digest(std::string_view host, std::uint16_t port) const;
  // The valid record with a readable digest for the host and port, else
  // for `second_port` of the host (0: none), else for the host alone.
  std::optional<HostData> lookup_record(std::string_view host, std::uint16_t port,
                                        std::uint16_t second_port = 0) const;
  std::optional<std::string> lookup_fingerprint_by_hostname(std::string_view host) const;
  void add(std::string_view host, const Certificate &cert, bool persist);
  bool contains(std::string_view host, const Certificate &cert) const;

  // Copies of the maps (tests and diagnostics).
  KnownHosts file_map() const;
  KnownHosts transient_map() const;

  struct Inner;

 private:
  explicit CertificateStore(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The boxed "ZulCertificateStore" handle: a new one sharing `store`, and its value.
ZulCertificateStore *to_boxed(const CertificateStore &store);
const CertificateStore &from_boxed(const ZulCertificateStore *boxed);

namespace detail {
// Called after the temporary file is written and before the rename (tests
// stop the process there).
extern void (*known_hosts_before_rename_hook)();
}  // namespace detail

}  // namespace zul::session
