// The transport library's version, a semantic version (SemVer 2.0.0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wuk/runtime/result.h"

namespace wuk::transport {

struct VersionParseError {
  std::string string;  // the text that failed
  std::string reason;  // the parser's reason
  // "cannot parse the string ('1.2') as version: ..."
  std::string text() const { return "cannot parse the string ('" + string + "') as version: " + reason; }
  std::string display() const { return text(); }
  std::string debug_text() const {
    return "VersionParseError { string: \"" + string + "\", reason: \"" + reason + "\" }";
  }
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers, without the leading '-'
  std::string build;  // build metadata, without the leading '+'

  static Result<Version, VersionParseError> from_str(std::string_view text);
  std::string text() const;
  friend bool operator==(const Version &, const Version &) = default;
};

// The version of this transport library.
Version library_version();

}  // namespace wuk::transport
