// The known-hosts store (the file's format is in known_hosts.cc).
#include "zul/session/certificate_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>
#include <zul/log.hpp>

namespace zul::session {

namespace detail {
// When set, this runs after the temporary file is complete and just before it replaces the
// known-hosts file, so other work can be placed in exactly that gap.
void (*known_hosts_before_rename_hook)() = nullptr;
}

namespace {

constexpr std::string_view kCertificateStoreTarget = "ZUL:certificate-store";

std::int64_t now_real_us() { return g_get_real_time(); }

}  // namespace

// A missing host, an unreadable date, an expired record and a different fingerprint all give
// false; the log tells them apart. The host is looked up as given, so the caller has to pass it in
// canonical form. Fingerprints are compared as text, in the lower-case form of digest_hex().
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

// The state behind a CertificateStore. The mutex guards both maps, yet apart from the destructor
// the methods here do not lock it: the public methods take it before they call in. Lookups search
// both maps, but save() writes only file_map.
struct CertificateStore::Inner {
  std::optional<std::string> path;
  KnownHosts file_map;
  // The file as this store last read or wrote it: where the file differs
  // from it at a save, another writer changed it since.
  KnownHosts loaded_map;
  KnownHosts transient_map;
  Clock clock;
  mutable std::mutex mutex;

  std::int64_t now() const { return clock ? clock() : now_real_us(); }

  // The result points into one of the maps, so it may be used only while the mutex is held. File
  // records come first, but an expired one does not hide a valid temporary one. The clock is read
  // once, so both maps are judged at the same moment.
  const HostData *find_valid(const std::string &canonical) const {
    auto n = now();
    if (auto it = file_map.find(canonical); it != file_map.end() && is_hostdata_valid(it->second, n))
      return &it->second;
    if (auto it = transient_map.find(canonical); it != transient_map.end() && is_hostdata_valid(it->second, n))
      return &it->second;
    return nullptr;
  }

  bool unparsable_on_disk() const {
    gchar *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path->c_str(), &contents, &length, nullptr)) return false;
    std::string why;
    const bool bad = !parse_known_hosts(std::string_view(contents, length), &why);
    g_free(contents);
    return bad;
  }

  // Another writer (the application's own store, another client's) may
  // have changed the file since this store read it, such as recording the
  // certificate the user has just trusted: every host whose record the
  // other writer changed, added or removed is taken over as the file has it,
  // rather than written back as this store read it; only `changing`, the
  // host this store is recording now, keeps this store's record.
  void take_newer_records(const std::string *changing) {
    gchar *contents = nullptr;
    gsize length = 0;
    // Stays unset when the file cannot be read or parsed, and then nothing is merged. A file that
    // is gone gives an empty map instead, which drops the hosts that were read from it.
    std::optional<KnownHosts> current;
    GError *error = nullptr;
    if (g_file_get_contents(path->c_str(), &contents, &length, &error)) {
      std::string unreadable;
      current = parse_known_hosts(std::string_view(contents, length), &unreadable);
      g_free(contents);
    } else {
      // Removed since: what was read from it is gone with it.
      if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) current = KnownHosts{};
      g_error_free(error);
    }
    if (!current) return;
    const auto mine = [&](const std::string &host) { return changing && *changing == host; };
    // Suppose A=1 and B=2 were loaded and the file now has A=3 and C=4: B is erased, A becomes 3
    // and C is added. If A is the host being recorded, it keeps this store's value. A host known
    // only in memory is not in loaded_map, so this loop leaves it alone.
    for (const auto &[host, record] : loaded_map)
      if (!mine(host) && !current->contains(host)) file_map.erase(host);
    for (const auto &[host, record] : *current) {
      if (mine(host)) continue;
      auto read = loaded_map.find(host);
      if (read == loaded_map.end() || read->second != record) file_map[host] = record;
    }
  }

  // Replaces the file atomically: the text goes to a 0600 temporary file
  // beside it, which is flushed and then renamed over the old one. The
  // process umask is left alone.
  void save(const std::string *changing = nullptr) {
    if (!path) return;
    // The merge must come before the emptiness test and before the text is built, since both work
    // on the merged file_map.
    take_newer_records(changing);
    // A file that is no known-hosts file (written by hand, damaged) is the
    // person's: never replaced by an empty store, and kept beside itself
    // before records of ours take its place.
    if (unparsable_on_disk()) {
      if (file_map.empty()) return;
      GDateTime *now_local = g_date_time_new_now_local();
      gchar *stamp = g_date_time_format(now_local, "%Y%m%d-%H%M%S");
      const std::string kept = *path + ".broken-" + stamp;
      g_free(stamp);
      g_date_time_unref(now_local);
      if (::rename(path->c_str(), kept.c_str()) != 0) {
        ZUL_LOG_WARN(kCertificateStoreTarget, "Could not keep the unusable known hosts file {} aside: {}; not replaced",
                     *path, std::strerror(errno));
        return;
      }
      ZUL_LOG_WARN(kCertificateStoreTarget, "Kept the unusable known hosts file as {}", kept);
    }
    std::string text = write_known_hosts(file_map);
    gchar *dir = g_path_get_dirname(path->c_str());
    gchar *base = g_path_get_basename(path->c_str());
    // The temporary file sits in the same directory because rename() replaces a file atomically
    // only within one filesystem. g_mkstemp_full() writes the chosen name into tmpl, which the
    // later rename and unlink rely on.
    std::string tmpl = std::string(dir) + "/." + base + ".XXXXXX";
    g_free(dir);
    g_free(base);
    std::string failure;
    int fd = g_mkstemp_full(tmpl.data(), O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      failure = std::string(std::strerror(errno));
    } else {
      // The mode given at creation is cut down by the umask: 0277 would leave 0400. This sets the
      // full 0600.
      bool ok = fchmod(fd, 0600) == 0;
      std::size_t off = 0;
      while (ok && off < text.size()) {
        // write() may take less than it is offered: of 1000 bytes, if 600 are accepted, off
        // becomes 600 and the next call offers 400. An interrupted call is simply repeated.
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        off += static_cast<std::size_t>(n);
      }
      // Flushing before the rename keeps a crash from leaving the real name on contents that never
      // reached the disk.
      if (ok && fsync(fd) != 0) ok = false;
      // errno is copied before close(), which may change it. A close error is reported only if
      // nothing failed earlier.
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
    // The baseline moves only after a successful save; after a failure, the next merge still
    // compares with what was last read or written.
    if (failure.empty()) loaded_map = file_map;
  }

  // The end of the last owner triggers one more save. It names no host, so another writer's change
  // wins for every host.
  ~Inner() {
    std::lock_guard lock(mutex);
    save();
  }
};

CertificateStore CertificateStore::open(std::string path, Clock clock) {
  auto inner = std::make_shared<Inner>();
  inner->clock = std::move(clock);
  ZUL_LOG_INFO(kCertificateStoreTarget, "Known hosts file: {}", path);
  // An empty object stands in for a file that is missing or unreadable, so these cases go through
  // the same parse as a real file.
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
  if (auto map = parse_known_hosts(text, &parse_error)) {
    inner->file_map = std::move(*map);
    inner->loaded_map = inner->file_map;
  }
  else
    ZUL_LOG_WARN(kCertificateStoreTarget, "There was a problem parsing the known hosts file {}: {} (it is left as it is)",
                 path, parse_error);
  // Moved last because the messages above still need the string. Until it is set, save() returns
  // at once.
  inner->path = std::move(path);
  return CertificateStore(std::move(inner));
}

// Without a path save() does nothing, so even records added with persist stay in memory.
CertificateStore CertificateStore::new_transient(Clock clock) {
  auto inner = std::make_shared<Inner>();
  inner->clock = std::move(clock);
  return CertificateStore(std::move(inner));
}

std::optional<wuk::tls::Digest> CertificateStore::lookup_digest(std::string_view host, std::uint16_t port) const {
  {
    // The inner block releases the lock before the fallback below, which takes the same mutex; a
    // std::mutex must not be locked twice by one thread. A record for this host and port is
    // preferred, and a missing, expired or undecodable one leads to the host-only record.
    std::lock_guard lock(inner_->mutex);
    if (const HostData *d = inner_->find_valid(host_port_key(host, port))) {
      auto digest = wuk::tls::Digest::from_str_fmt(d->fingerprint, wuk::tls::DigestFormat::Hex);
      if (digest) return digest.value();
      ZUL_LOG_WARN(kCertificateStoreTarget, "Cannot parse known-certificate (host: {}:{}) digest: {}", host, port,
                   digest.error().display());
    }
  }
  return lookup_digest_by_hostname(host);
}

std::optional<HostData> CertificateStore::lookup_record(std::string_view host, std::uint16_t port,
                                                        std::uint16_t second_port) const {
  std::lock_guard lock(inner_->mutex);
  // Keys run from the host with its port to the bare host, and the first usable record wins. Ports
  // 1000 and 2000 give three keys; a second_port of 0 or 1000 leaves two. A fingerprint that does
  // not decode is passed over.
  std::vector<std::string> keys{host_port_key(host, port)};
  if (second_port != 0 && second_port != port) keys.push_back(host_port_key(host, second_port));
  keys.push_back(canonical_hostname(host));
  for (const std::string &key : keys) {
    const HostData *d = inner_->find_valid(key);
    if (d && wuk::tls::Digest::from_str_fmt(d->fingerprint, wuk::tls::DigestFormat::Hex)) return *d;
  }
  return std::nullopt;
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
  // The date is made before either map is touched, so a time that cannot be expressed leaves the
  // store as it was.
  auto date = format_hostdata_date(inner_->now());
  if (!date) {
    ZUL_LOG_WARN(kCertificateStoreTarget, "Could not convert date time to time val: {}", "time out of range");
    return;
  }
  HostData d{*date, cert.digest_hex()};
  auto &map = persist ? inner_->file_map : inner_->transient_map;
  const std::string canonical = canonical_hostname(host);
  map[canonical] = std::move(d);
  // Naming the host keeps the merge in save() from replacing the record just made with the one on
  // disk.
  if (persist) inner_->save(&canonical);
}

bool CertificateStore::contains(std::string_view host, const Certificate &cert) const {
  std::lock_guard lock(inner_->mutex);
  std::string canonical = canonical_hostname(host);
  auto n = inner_->now();
  // Both maps are compared with the certificate, so a file record with another fingerprint does
  // not hide a temporary match. The lookups go through find_valid() and would return the file
  // record.
  if (known_hosts_contains(inner_->file_map, canonical, cert, n)) return true;
  ZUL_LOG_DEBUG(kCertificateStoreTarget, "Certificate not found in certificate store, trying temporary store");
  return known_hosts_contains(inner_->transient_map, canonical, cert, n);
}

// Returned by value, so the caller can read the result after the lock is gone.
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
// The reference points into the box and ends with it; copy the store to keep it longer.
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
