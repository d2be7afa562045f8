// Whether an executable may be started as one of our own programs (first
// party) or as a signed third-party one. This stands in for code signatures:
//
// - first party: its real path (links resolved) lies inside the install
//   prefix, it is a regular file owned by root or by the owner of the
//   framework library, not writable by group or others, and its SHA-256 is
//   the one listed for that path in "<data zul dir>/trusted-executables"
//   (lines "<64 hex digits>  <absolute path>", written by the build);
// - signed: "<executable>.sig" holds a 64-byte Ed25519 signature over the
//   executable's SHA-256 by one of the 32-byte public keys in the root-owned
//   folder "<sysconf zul dir>/extension-keys/"; the executable itself is not
//   writable by group or others.
#pragma once

#include <sys/types.h>

#include <string>

#include "wuk/runtime/result.h"

namespace zul::trust {

struct ExecutableTrustConfig {
  std::string install_prefix;
  uid_t library_owner = 0;
  std::string trusted_list;
  std::string keys_dir;

  static ExecutableTrustConfig from_install();
};

// The executable's real path when trusted, else why not.
wuk::Result<std::string, std::string> check_first_party(const std::string &path, const ExecutableTrustConfig &config);
wuk::Result<std::string, std::string> check_signed(const std::string &path, const ExecutableTrustConfig &config);

}  // namespace zul::trust
