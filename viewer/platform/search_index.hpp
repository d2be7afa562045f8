// The system search's items of the recent connections. GNOME Shell asks
// the running viewer itself (its search provider, window/desktop.hpp), which
// answers from the history's entries; this index keeps what the history
// handed it during the run, which tests read.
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

// The identifiers of the items that every term finds, in the items' order:
// a term is found when its case-folded text (Unicode, not ASCII alone) is
// inside the item's title or one of its keywords, folded alike. No term
// finds nothing.
std::vector<std::string> search_matches(const std::vector<SearchItem> &items, const std::vector<std::string> &terms);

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
