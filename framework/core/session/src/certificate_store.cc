// The known-hosts store.
#include "zul/session/certificate_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <glib.h>
#include <glib/gstdio.h>
#include <nlohmann/json.hpp>

#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>
#include <zul/log.hpp>

#include "wuk/net/names.h"

namespace zul::session {

namespace detail {
void (*known_hosts_before_rename_hook)() = nullptr;
}

namespace {

constexpr std::string_view kCertificateStoreTarget = "ZUL:certificate-store";

std::int64_t now_real_us() { return g_get_real_time(); }

}  // namespace

std::string canonical_hostname(std::string_view host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto name = wuk::net::ServerName::parse(host);
  if (name) return name.value().to_string();
  std::string out(host);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<bool> is_hostdata_expired(std::string_view date, std::int64_t now_us) {
  std::string text(date);
  GTimeZone *utc = g_time_zone_new_utc();
  GDateTime *dt = g_date_time_new_from_iso8601(text.c_str(), utc);
  g_time_zone_unref(utc);
  if (!dt) return std::nullopt;
  std::int64_t recorded = g_date_time_to_unix(dt) * 1'000'000 + g_date_time_get_microsecond(dt);
  g_date_time_unref(dt);
  return now_us - recorded > kCertificateValidityUs - 1;
}

bool is_hostdata_valid(const HostData &data, std::int64_t now_us) {
  auto expired = is_hostdata_expired(data.date, now_us);
  if (!expired) {
    ZUL_LOG_DEBUG(kCertificateStoreTarget, "Ignoring a certificate with an invalid date: '{}'", data.date);
    return false;
  }
  if (*expired) {
    ZUL_LOG_DEBUG(kCertificateStoreTarget, "Ignoring the certificate stored on '{}': too old", data.date);
    return false;
  }
  return true;
}

bool known_hosts_contains(const KnownHosts &map, std::string_view host, const Certificate &cert,
                          std::int64_t now_us) {
  auto it = map.find(std::string(host));
  if (it == map.end()) {
    ZUL_LOG_DEBUG(kCertificateStoreTarget, "No certificate fingerprint stored for host '{}'", host);
    return false;
  }
  auto expired = is_hostdata_expired(it->second.date, now_us);
  if (!expired) {
    ZUL_LOG_DEBUG(kCertificateStoreTarget, "Invalid date '{}' stored in certificate store for '{}'", it->second.date, host);
    return false;
  }
  if (*expired) {
    ZUL_LOG_DEBUG(kCertificateStoreTarget, "Stored certificate is too old");
    return false;
  }
  if (cert.digest_hex() == it->second.fingerprint) {
    ZUL_LOG_DEBUG(kCertificateStoreTarget, "Certificate for '{}' found in certificate store", host);
    return true;
  }
  ZUL_LOG_DEBUG(kCertificateStoreTarget, "Certificate fingerprint does not match");
  return false;
}

std::optional<std::string> format_hostdata_date(std::int64_t us) {
  std::int64_t secs = us / 1'000'000, micro = us % 1'000'000;
  if (micro < 0) {
    micro += 1'000'000;
    secs -= 1;
  }
  GDateTime *dt = g_date_time_new_from_unix_utc(secs);
  if (!dt) return std::nullopt;
  gchar *base = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S");
  g_date_time_unref(dt);
  if (!base) return std::nullopt;
  std::string out = base;
  g_free(base);
  if (micro != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06d", static_cast<int>(micro));
    out += frac;
  }
  return out + "Z";
}

std::optional<KnownHosts> parse_known_hosts(std::string_view text, std::string *error) {
  using json = nlohmann::json;
  // Duplicate "date" or "fingerprint" members inside one record make the
  // file unreadable; the parser itself would keep the last one.
  std::set<std::string> record_keys;
  bool duplicate = false;
  auto callback = [&](int depth, json::parse_event_t event, json &parsed) {
    if (event == json::parse_event_t::object_start && depth == 1) record_keys.clear();
    if (event == json::parse_event_t::key && depth == 2) {
      auto k = parsed.get<std::string>();
      if ((k == "date" || k == "fingerprint") && !record_keys.insert(k).second) duplicate = true;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const json::exception &e) {
    *error = e.what();
    return std::nullopt;
  }
  if (duplicate) {
    *error = "duplicate field in a known-hosts record";
    return std::nullopt;
  }
  if (!doc.is_object()) {
    *error = "the known-hosts file must hold a JSON object";
    return std::nullopt;
  }
  KnownHosts out;
  for (auto &[host, record] : doc.items()) {
    HostData d;
    if (record.is_object()) {
      auto date = record.find("date");
      auto fp = record.find("fingerprint");
      if (date == record.end() || fp == record.end()) {
        *error = "missing field in the record of '" + host + "'";
        return std::nullopt;
      }
      if (!date->is_string() || !fp->is_string()) {
        *error = "invalid type in the record of '" + host + "'";
        return std::nullopt;
      }
      d = {date->get<std::string>(), fp->get<std::string>()};
    } else if (record.is_array() && record.size() == 2 && record[0].is_string() && record[1].is_string()) {
      d = {record[0].get<std::string>(), record[1].get<std::string>()};
    } else {
      *error = "invalid record for '" + host + "'";
      return std::nullopt;
    }
    out[host] = std::move(d);
  }
  return out;
}

std::string write_known_hosts(const KnownHosts &map) {
  if (map.empty()) return "{}";
  auto str = [](const std::string &s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = "{\n";
  std::size_t i = 0;
  for (const auto &[host, d] : map) {
    out += "  " + str(host) + ": {\n";
    out += "    \"date\": " + str(d.date) + ",\n";
    out += "    \"fingerprint\": " + str(d.fingerprint) + "\n";
    out += ++i < map.size() ? "  },\n" : "  }\n";
  }
  return out + "}";
}

struct CertificateStore::Inner {
  std::optional<std::string> path;
  KnownHosts file_map;
  KnownHosts transient_map;
  Clock clock;
  mutable std::mutex mutex;

  std::int64_t now() const { return clock ? clock() : now_real_us(); }

  const HostData *find_valid(const std::string &canonical) const {
    auto n = now();
    if (auto it = file_map.find(canonical); it != file_map.end() && is_hostdata_valid(it->second, n))
      return &it->second;
    if (auto it = transient_map.find(canonical); it != transient_map.end() && is_hostdata_valid(it->second, n))
      return &it->second;
    return nullptr;
  }

  // Replaces the file atomically: the text goes to a 0600 temporary file
  // beside it, which is flushed and then renamed over the old one. The
  // process umask is left alone.
  void save() const {
    if (!path) return;
    std::string text = write_known_hosts(file_map);
    gchar *dir = g_path_get_dirname(path->c_str());
    gchar *base = g_path_get_basename(path->c_str());
    std::string tmpl = std::string(dir) + "/." + base + ".XXXXXX";
    g_free(dir);
    g_free(base);
    std::string failure;
    int fd = g_mkstemp_full(tmpl.data(), O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      failure = std::string(std::strerror(errno));
    } else {
      bool ok = fchmod(fd, 0600) == 0;
      std::size_t off = 0;
      while (ok && off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        off += static_cast<std::size_t>(n);
      }
      if (ok && fsync(fd) != 0) ok = false;
      if (!ok) failure = std::strerror(errno);
      if (::close(fd) != 0 && ok) {
        ok = false;
        failure = std::strerror(errno);
      }
      if (ok && detail::known_hosts_before_rename_hook) detail::known_hosts_before_rename_hook();
      if (ok && ::rename(tmpl.c_str(), path->c_str()) != 0) {
        ok = false;
        failure = std::strerror(errno);
      }
      if (!ok) ::unlink(tmpl.c_str());
    }
    if (!failure.empty())
      ZUL_LOG_WARN(kCertificateStoreTarget, "Could not save the certificate store: {}: {}", *path, failure);
    else
      ZUL_LOG_INFO(kCertificateStoreTarget, "Certificate store saved");
  }

  ~Inner() {
    std::lock_guard lock(mutex);
    save();
  }
};

CertificateStore CertificateStore::open(std::string path, Clock clock) {
  auto inner = std::make_shared<Inner>();
  inner->clock = std::move(clock);
  ZUL_LOG_INFO(kCertificateStoreTarget, "Known hosts file: {}", path);
  std::string text = "{}";
  gchar *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    text.assign(contents, length);
    g_free(contents);
  } else {
    if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
      ZUL_LOG_INFO(kCertificateStoreTarget, "Known hosts file does not exist yet");
    else
      ZUL_LOG_WARN(kCertificateStoreTarget, "There was a problem loading the known hosts file: {}", error->message);
    g_error_free(error);
  }
  std::string parse_error;
  if (auto map = parse_known_hosts(text, &parse_error))
    inner->file_map = std::move(*map);
  else
    ZUL_LOG_WARN(kCertificateStoreTarget, "There was a problem parsing the known hosts file: {}", parse_error);
  inner->path = std::move(path);
  return CertificateStore(std::move(inner));
}

CertificateStore CertificateStore::new_transient(Clock clock) {
  auto inner = std::make_shared<Inner>();
  inner->clock = std::move(clock);
  return CertificateStore(std::move(inner));
}

std::optional<wuk::tls::Digest> CertificateStore::lookup_digest_by_hostname(std::string_view host) const {
  std::lock_guard lock(inner_->mutex);
  const HostData *d = inner_->find_valid(canonical_hostname(host));
  if (!d) return std::nullopt;
  auto digest = wuk::tls::Digest::from_str_fmt(d->fingerprint, wuk::tls::DigestFormat::Hex);
  if (!digest) {
    ZUL_LOG_WARN(kCertificateStoreTarget, "Cannot parse known-certificate (host: {}) digest: {}", host, digest.error().display());
    return std::nullopt;
  }
  return digest.value();
}

std::optional<std::string> CertificateStore::lookup_fingerprint_by_hostname(std::string_view host) const {
  std::lock_guard lock(inner_->mutex);
  const HostData *d = inner_->find_valid(canonical_hostname(host));
  if (!d) return std::nullopt;
  return d->fingerprint;
}

void CertificateStore::add(std::string_view host, const Certificate &cert, bool persist) {
  std::lock_guard lock(inner_->mutex);
  auto date = format_hostdata_date(inner_->now());
  if (!date) {
    ZUL_LOG_WARN(kCertificateStoreTarget, "Could not convert date time to time val: {}", "time out of range");
    return;
  }
  HostData d{*date, cert.digest_hex()};
  auto &map = persist ? inner_->file_map : inner_->transient_map;
  map[canonical_hostname(host)] = std::move(d);
  if (persist) inner_->save();
}

bool CertificateStore::contains(std::string_view host, const Certificate &cert) const {
  std::lock_guard lock(inner_->mutex);
  std::string canonical = canonical_hostname(host);
  auto n = inner_->now();
  if (known_hosts_contains(inner_->file_map, canonical, cert, n)) return true;
  ZUL_LOG_DEBUG(kCertificateStoreTarget, "Certificate not found in certificate store, trying temporary store");
  return known_hosts_contains(inner_->transient_map, canonical, cert, n);
}

KnownHosts CertificateStore::file_map() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->file_map;
}

KnownHosts CertificateStore::transient_map() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->transient_map;
}

}  // namespace zul::session

struct _ZulCertificateStore {
  zul::session::CertificateStore store;
};

namespace zul::session {
ZulCertificateStore *to_boxed(const CertificateStore &store) { return new _ZulCertificateStore{store}; }
const CertificateStore &from_boxed(const ZulCertificateStore *boxed) {
  ZUL_REQUIRE_THIS(boxed);
  return boxed->store;
}
}  // namespace zul::session

namespace {
ZulCertificateStore *zul_certificate_store_copy(const ZulCertificateStore *s) {
  return new _ZulCertificateStore{zul::session::from_boxed(s)};
}
void zul_certificate_store_free(ZulCertificateStore *s) { delete s; }
}  // namespace

extern "C" {
ZUL_DEFINE_BOXED_GET_TYPE(zul_certificate_store_get_type, "ZulCertificateStore", zul_certificate_store_copy,
                          zul_certificate_store_free)
}
