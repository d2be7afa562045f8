/*
 * Answers a search by folding terms and item texts alike and looking for each term as a plain
 * substring.
 */
#include "platform/search_index.hpp"

#include <glib.h>

#include <algorithm>

namespace zul::viewer {

namespace {

std::string search_folded(const std::string &text) {
  // Case folding needs valid UTF-8, so broken bytes are replaced first.
  gchar *valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  gchar *folded = g_utf8_casefold(valid, -1);
  std::string out(folded);
  g_free(folded);
  g_free(valid);
  return out;
}

}  // namespace

std::vector<std::string> search_matches(const std::vector<SearchItem> &items, const std::vector<std::string> &terms) {
  std::vector<std::string> folded_terms;
  for (const auto &term : terms)
    if (!term.empty()) folded_terms.push_back(search_folded(term));
  std::vector<std::string> out;
  // all_of over no terms is true, so without this return an empty search would match every item.
  if (folded_terms.empty()) return out;
  for (const auto &item : items) {
    std::vector<std::string> fields{search_folded(item.title)};
    for (const auto &keyword : item.keywords) fields.push_back(search_folded(keyword));
    const bool all = std::all_of(folded_terms.begin(), folded_terms.end(), [&](const std::string &term) {
      // Terms may hit different fields: one in the title and another in a keyword still match
      // together.
      return std::any_of(fields.begin(), fields.end(),
                         [&](const std::string &field) { return field.find(term) != std::string::npos; });
    });
    if (all) out.push_back(item.unique_identifier);
  }
  return out;
}

}  // namespace zul::viewer
