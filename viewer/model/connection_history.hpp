// The recent connections: at most 20 configurations, the most recent first,
// kept in "connections.plist" (a binary property list of the reduced keyed
// form, written 0600) and mirrored into the search index. Passwords, tokens
// and options are never stored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/connection_config.hpp"
#include "platform/search_index.hpp"

namespace zul::viewer {

class ConnectionHistory {
 public:
  static constexpr std::size_t kMaxEntries = 20;

  // Loads the file; a missing file is an empty history, an undecodable one
  // too (logged).
  explicit ConnectionHistory(std::string path = default_path(), SearchIndex &index = SearchIndex::shared());

  // <app support dir>/connections.plist
  static std::string default_path();

  // What tells two entries apart: the user, the host and the port (four
  // servers on one address are four entries): "user@host:port", the host
  // in lower case (host names are case-insensitive, user names may not be).
  static std::string entry_id(const ConnectionConfig &config);

  const std::vector<ConnectionConfig> &all() const { return entries_; }
  // What the system search finds of an entry, and of every entry in list
  // order (the desktop's search provider answers from these).
  static SearchItem search_item(const ConnectionConfig &config);
  std::vector<SearchItem> search_items() const;
  // Entries whose lower-cased id contains the lower-cased query; none for an
  // empty query.
  std::vector<ConnectionConfig> filter(std::string_view query) const;
  // Records a configuration at the front and saves the list; the entries
  // another viewer saved in the file since are taken in first.
  void add(const ConnectionConfig &config);
  // Why the last save failed ("No space left on device"), none when it
  // worked: the person is told, a list that lives in memory only is lost
  // with the program.
  const std::optional<std::string> &save_failure() const { return save_failure_; }
  std::optional<ConnectionConfig> config(std::string_view search_identifier) const;
  static void reset(const std::string &path = default_path(), SearchIndex &index = SearchIndex::shared());

  void observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

  // The property-list forms, for the file and its fuzz target. Decoding
  // fails as a whole on any malformed element.
  static std::string encode(const std::vector<ConnectionConfig> &entries);
  static wuk::Result<std::vector<ConnectionConfig>, std::string> decode(std::string_view data);

 private:
  void notify();
  // The entries but the later ones of an id met before.
  static std::vector<ConnectionConfig> without_duplicates(std::vector<ConnectionConfig> entries);
  // The list as the file holds it now, with this run's own values of the
  // entries it holds too.
  void take_in_saved();
  void persist();
  // A file that does not decode is renamed before ours replaces it.
  void keep_broken_aside() const;
  void index(const ConnectionConfig &config);
  std::string path_;
  // The last save failed (its failure was logged).
  bool save_failing_ = false;
  std::optional<std::string> save_failure_;
  SearchIndex &index_;
  std::vector<ConnectionConfig> entries_;
  std::vector<std::function<void()>> observers_;
};

}  // namespace zul::viewer
