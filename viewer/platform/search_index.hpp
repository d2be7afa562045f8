// The system search index of recent connections. This desktop has none the
// viewer feeds, so the index is a recorder: it keeps the items it was handed,
// which is what tests and a future indexer read.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zul::viewer {

struct SearchItem {
  std::string unique_identifier;
  std::string domain_identifier;
  std::string content_type;  // "public.item"
  std::string title;
  std::string content_description;
  std::vector<std::string> keywords;
};

class SearchIndex {
 public:
  // Replaces an item of the same identifier.
  void index(SearchItem item) { items_[item.unique_identifier] = std::move(item); }
  void remove(const std::string &unique_identifier) { items_.erase(unique_identifier); }
  void remove_domain(const std::string &domain) {
    for (auto it = items_.begin(); it != items_.end();) {
      it = it->second.domain_identifier == domain ? items_.erase(it) : std::next(it);
    }
  }
  const std::map<std::string, SearchItem> &items() const { return items_; }

  static SearchIndex &shared() {
    static SearchIndex index;
    return index;
  }

 private:
  std::map<std::string, SearchItem> items_;
};

}  // namespace zul::viewer
