// Per-record level filter of the framework's logger, parsed from a filter
// string such as "info,display@debug,h2@warn".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <zul/log.hpp>

#include "wuk/runtime/result.h"

namespace zul::log {

// Target prefix of the platform certificate-verification component (the TLS
// code that checks server certificates against the system trust store); its
// records are never logged, whatever the filter says.
inline constexpr std::string_view kPlatformVerifierTargetPrefix = "platform_verifier";

// Reads one level text ("warning" counts as "warn"; ASCII case ignored).
std::optional<Level> parse_level(std::string_view text) noexcept;

class LogFilter {
 public:
  LogFilter() = default;
  explicit LogFilter(Level default_level) : default_level_(default_level) {}

  // Parses a filter string; the error is "'<level>' is not a valid log level".
  static wuk::Result<LogFilter, std::string> from_str(std::string_view text);

  bool filter(Level level, std::string_view target) const noexcept;

  Level default_level() const noexcept { return default_level_; }
  const std::map<std::string, Level, std::less<>> &levels() const noexcept { return levels_; }

 private:
  Level default_level_ = Level::Warn;
  std::map<std::string, Level, std::less<>> levels_;
};

}  // namespace zul::log
