#include "model/connection_history.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <glib.h>
#include <plist/plist.h>

#include <fmt/format.h>

#include "platform/constants.hpp"
#include "platform/private_file.hpp"
#include "zul/log.hpp"
#include "zul/core/ascii.hpp"

namespace zul::viewer {
namespace {

constexpr const char *kHistoryLogTarget = "ZUL:viewer";


struct HistoryPlist {
  plist_t node = nullptr;
  ~HistoryPlist() {
    if (node) plist_free(node);
  }
};

}  // namespace

ConnectionHistory::ConnectionHistory(std::string path, SearchIndex &index) : path_(std::move(path)), index_(index) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream data;
  data << in.rdbuf();
  auto decoded = decode(data.str());
  if (decoded.is_err()) {
    ZUL_LOG_ERROR(kHistoryLogTarget,
                  "The recent-connections file {} cannot be used: {}. Mend or remove it; it is kept aside (renamed) "
                  "before a new list of recent connections is written.",
                  path_, decoded.error());
    return;
  }
  entries_ = without_duplicates(std::move(decoded).value());
}

std::string ConnectionHistory::default_path() { return app_support_dir() + "/connections.plist"; }

std::vector<ConnectionConfig> ConnectionHistory::filter(std::string_view query) const {
  std::vector<ConnectionConfig> out;
  if (query.empty()) return out;
  // Lower case beyond ASCII: "ÉCOLE" finds "école.example".
  const std::string q = zul::invariant_utf8_lower(query);
  for (const auto &entry : entries_) {
    if (zul::invariant_utf8_lower(entry.id()).find(q) != std::string::npos) out.push_back(entry);
  }
  return out;
}

std::string ConnectionHistory::entry_id(const ConnectionConfig &config) {
  // A host name is the same host in any case ("Host.Example" is
  // "host.example"): one entry, not two. A user name keeps its case, which
  // a server may tell apart.
  const std::string host = zul::invariant_utf8_lower(config.host);
  const std::string id = config.username ? *config.username + "@" + host : host;
  const std::optional<std::uint16_t> port = config.port ? config.port : config.web_port;
  return port ? id + ":" + std::to_string(*port) : id;
}

std::vector<ConnectionConfig> ConnectionHistory::without_duplicates(std::vector<ConnectionConfig> entries) {
  // A list saved before the host's case was folded may hold one server
  // twice: its first (most recent) entry stays.
  std::vector<ConnectionConfig> out;
  std::vector<std::string> seen;
  for (auto &entry : entries) {
    std::string id = entry_id(entry);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(std::move(id));
    out.push_back(std::move(entry));
  }
  return out;
}

void ConnectionHistory::take_in_saved() {
  // While our own saves fail, the list lives in memory only: a file that
  // is not there then is no other viewer's word.
  if (save_failing_) return;
  std::vector<ConnectionConfig> saved;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    std::stringstream data;
    data << in.rdbuf();
    auto decoded = decode(data.str());
    // Damaged since: kept aside as ours is written (persist), as at a
    // start that could not read it.
    if (decoded.is_err()) return;
    saved = without_duplicates(std::move(decoded).value());
  } else if (errno != ENOENT) {
    return;
  }
  // An entry this run holds keeps what the file does not store (its alias,
  // token, options) for a session opened from it again.
  for (auto &entry : saved) {
    const std::string id = entry_id(entry);
    auto mine = std::find_if(entries_.begin(), entries_.end(), [&](const ConnectionConfig &e) { return entry_id(e) == id; });
    if (mine != entries_.end()) entry = *mine;
  }
  std::vector<std::string> before, after;
  for (const auto &e : entries_) before.push_back(entry_id(e));
  for (const auto &e : saved) after.push_back(entry_id(e));
  entries_ = std::move(saved);
  if (before != after) notify();
}

void ConnectionHistory::add(const ConnectionConfig &config) {
  // Another viewer of this user (a second one started --standalone, or
  // any without a session bus) saves its recent connections into the same
  // file: what it saved since is taken in first, so that neither save
  // drops the other's connections.
  take_in_saved();
  const std::string id = entry_id(config);
  auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const ConnectionConfig &e) { return entry_id(e) == id; });
  if (found != entries_.end()) {
    *found = config;
    notify();
    std::rotate(entries_.begin(), found, found + 1);
    notify();
  } else {
    entries_.insert(entries_.begin(), config);
    notify();
    if (entries_.size() > kMaxEntries) {
      const std::string evicted = entry_id(entries_.back());
      entries_.pop_back();
      notify();
      index_.remove(evicted);
    }
  }
  persist();
  index(config);
}

std::optional<ConnectionConfig> ConnectionHistory::config(std::string_view search_identifier) const {
  // An identifier handed out before the host's case was folded names its
  // host as it was written.
  std::string folded(search_identifier);
  const std::size_t at = folded.rfind('@');
  const std::size_t host_at = at == std::string::npos ? 0 : at + 1;
  folded = folded.substr(0, host_at) + zul::invariant_utf8_lower(folded.substr(host_at));
  for (const auto &entry : entries_) {
    const std::string id = entry_id(entry);
    if (id == search_identifier || id == folded || (entry.id() == search_identifier && !entry.port && !entry.web_port))
      return entry;
  }
  return std::nullopt;
}

void ConnectionHistory::reset(const std::string &path, SearchIndex &index) {
  ::unlink(path.c_str());
  index.remove_domain(bundle_id());
}

void ConnectionHistory::notify() {
  for (const auto &observer : observers_) observer();
}

void ConnectionHistory::persist() {
  keep_broken_aside();
  auto written = write_private(path_, encode(entries_));
  if (written.is_err()) {
    const int code = errno;
    ZUL_LOG_DEBUG(kHistoryLogTarget, "connection data not written: {}", written.error());
    // Said in words and once while it keeps failing (a full disk fails
    // every save the same way); the next save that works ends the streak.
    if (!save_failing_)
      ZUL_LOG_ERROR(kHistoryLogTarget, "Failed to save connection data: {} ({}: {})", code, path_, g_strerror(code));
    save_failing_ = true;
    save_failure_ = g_strerror(code);
  } else {
    save_failing_ = false;
    save_failure_.reset();
  }
}

void ConnectionHistory::keep_broken_aside() const {
  // Only a file can be a broken list: what else stands at the path (a
  // folder) is no list of ours to move, and saving there fails and is told.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream data;
  data << in.rdbuf();
  if (decode(data.str()).is_ok()) return;
  if (auto kept = keep_aside(path_, "broken"))
    ZUL_LOG_WARN(kHistoryLogTarget, "Kept the unusable recent-connections file as {}: copy back from it what you need",
                 kept.value());
  else
    ZUL_LOG_ERROR(kHistoryLogTarget, "Could not keep the unusable recent-connections file {} aside: {}", path_,
                  kept.error());
}

SearchItem ConnectionHistory::search_item(const ConnectionConfig &config) {
  return SearchItem{entry_id(config), bundle_id(), "public.item", config.host, app_name() + " Connection",
                    {config.host, config.url()}};
}

std::vector<SearchItem> ConnectionHistory::search_items() const {
  std::vector<SearchItem> out;
  for (const auto &entry : entries_) out.push_back(search_item(entry));
  return out;
}

void ConnectionHistory::index(const ConnectionConfig &config) { index_.index(search_item(config)); }

std::string ConnectionHistory::encode(const std::vector<ConnectionConfig> &entries) {
  HistoryPlist root{plist_new_array()};
  for (const auto &entry : entries) {
    plist_t dict = plist_new_dict();
    for (const auto &[key, value] : entry.encode()) {
      if (const auto *text = std::get_if<std::string>(&value)) {
        plist_dict_set_item(dict, key.c_str(), plist_new_string(text->c_str()));
      } else {
        plist_dict_set_item(dict, key.c_str(), plist_new_uint(static_cast<std::uint64_t>(std::get<std::int64_t>(value))));
      }
    }
    plist_array_append_item(root.node, dict);
  }
  char *bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.node, &bin, &length);
  std::string out(bin ? bin : "", bin ? length : 0);
  if (bin) plist_to_bin_free(bin);
  return out;
}

wuk::Result<std::vector<ConnectionConfig>, std::string> ConnectionHistory::decode(std::string_view data) {
  if (data.empty() || data.size() > UINT32_MAX) return wuk::err(std::string("not a property list"));
  HistoryPlist root;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root.node);
  if (!root.node) return wuk::err(std::string("not a property list"));
  if (plist_get_node_type(root.node) != PLIST_ARRAY) return wuk::err(std::string("the root is not an array"));
  std::vector<ConnectionConfig> out;
  const uint32_t count = plist_array_get_size(root.node);
  for (uint32_t i = 0; i < count; ++i) {
    plist_t item = plist_array_get_item(root.node, i);
    if (plist_get_node_type(item) != PLIST_DICT) return wuk::err(fmt::format("element {} is not a dictionary", i));
    KeyedForm form;
    bool bad = false;
    // The known keys are looked up, not iterated: the library asserts (and
    // so aborts the viewer at every start) when it hands out a key or a
    // text holding a NUL byte, which a damaged or planted binary list can.
    // Keys the reduced form does not know are skipped this way too.
    for (const char *name : {"host", "port", "transport", "webPort", "path", "username", "session"}) {
      plist_t value = plist_dict_get_item(item, name);
      if (!value) continue;
      const plist_type type = plist_get_node_type(value);
      if (type == PLIST_STRING) {
        uint64_t length = 0;
        const char *text = plist_get_string_ptr(value, &length);
        // Up to a NUL byte, as the text always read; a text that is not
        // UTF-8 (a damaged file) is kept with its bad bytes replaced:
        // written back as it came, it would make the whole history
        // unreadable the next time.
        const std::size_t size = text ? strnlen(text, static_cast<std::size_t>(length)) : 0;
        gchar *valid = g_utf8_make_valid(text ? text : "", static_cast<gssize>(size));
        form.emplace_back(name, std::string(valid));
        g_free(valid);
      } else if (type == PLIST_UINT) {
        uint64_t n = 0;
        plist_get_uint_val(value, &n);
        // Out of range (a negative number reads as a huge one) fails below.
        form.emplace_back(name, n > 65535 ? std::int64_t{-1} : static_cast<std::int64_t>(n));
      } else {
        bad = true;
      }
    }
    if (bad) return wuk::err(fmt::format("element {} has a value of the wrong type", i));
    auto config = ConnectionConfig::decode(form);
    if (config.is_err()) return wuk::err(fmt::format("element {}: {}", i, config.error()));
    out.push_back(std::move(config).value());
  }
  return out;
}

}  // namespace zul::viewer
