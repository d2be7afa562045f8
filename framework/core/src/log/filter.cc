/*
 * Turns a filter string into a default level plus levels per target, and decides for each record
 * whether it passes. from_str splits the text and relies on parse_level for each level name;
 * filter then picks one threshold for the target and compares the record's level with it. More
 * severe levels compare lower.
 */
#include "log/filter.h"

#include <initializer_list>

namespace zul::log {

namespace {

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The names level_name gives, in any case, and "warning".
std::optional<Level> parse_level(std::string_view text) noexcept {
  if (iequals(text, "warning")) return Level::Warn;
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
    if (iequals(text, level_name(level))) return level;
  return std::nullopt;
}

// A bare level sets the default and "target@level" sets one target; the last of several for the
// same place wins. One bad item rejects the whole text, and so does an empty one, as in "info,".
wuk::Result<LogFilter, std::string> LogFilter::from_str(std::string_view text) {
  LogFilter result;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t at = item.find('@');
    const std::string_view level_text = at == std::string_view::npos ? item : item.substr(at + 1);
    const auto level = parse_level(level_text);
    if (!level) return wuk::err("'" + std::string(level_text) + "' is not a valid log level");
    if (at == std::string_view::npos)
      result.default_level_ = *level;
    else
      result.levels_.insert_or_assign(std::string(item.substr(0, at)), *level);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return result;
}

bool LogFilter::filter(Level level, std::string_view target) const noexcept {
  Level chosen;
  // Targets of one or two characters get the Warn threshold, but an entry such as "h2@debug" can
  // still change it below.
  if (target.size() < 3) {
    chosen = Level::Warn;
  } else if (target.starts_with("ZUL")) {
    chosen = default_level_;
  } else if (target.starts_with(kPlatformVerifierTargetPrefix)) {
    // Returns before the per-target lookup, so no entry in the filter string can turn these
    // records on.
    return false;
  } else {
    chosen = Level::Warn;
  }
  if (!levels_.empty()) {
    // Entries are written without "ZUL:". With "info,display@debug", a debug record for
    // "ZUL:display" is looked up as "display" and passes, while one for "ZUL:dirs" keeps the Info
    // default and is dropped. The key must match exactly; prefixes do not count.
    const std::string_view key = target.starts_with("ZUL:") ? target.substr(4) : target;
    if (const auto it = levels_.find(key); it != levels_.end()) chosen = it->second;
  }
  return level <= chosen;
}

}  // namespace zul::log
