// The transport tests' temporary folders: made in the folder the environment
// names (TMPDIR), as a test run that keeps its own temporary folder expects.
// A folder for sockets stays in /tmp when TMPDIR is so long that the socket
// names below it would not fit a socket address (under 108 bytes).
#pragma once

#include <cstdlib>
#include <string>

namespace wuk::test {

inline std::string temp_root() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A new 0700 folder "<root>/<prefix>-XXXXXX", or "" when it cannot be made;
// the caller removes it.
inline std::string make_temp_dir(const std::string &prefix, bool for_sockets = false) {
  std::string root = temp_root();
  // Room for the folder's own name and a socket name of some 40 bytes.
  if (for_sockets && root.size() > 48) root = "/tmp";
  std::string pattern = root + "/" + prefix + "-XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

}  // namespace wuk::test
