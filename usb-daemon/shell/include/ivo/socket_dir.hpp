// The secure socket directory and the binding of a local stream socket in
// it. The directory must sit in a directory owned by root (the configured
// parent owner) that is sticky or writable by its owner only, belong to the
// daemon's effective user, be a real directory and have mode 0755.
// Each function returns the error text of the first failing check.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "wuk/runtime/result.h"

namespace ivo {

using CheckResult = wuk::Result<wuk::Ok, std::string>;

// The text before the last '/', trailing slashes ignored first and removed
// from the result ("/x" gives "/"); empty without '/'.
std::string parentDirectory(std::string_view path);
CheckResult checkStickyRootParent(const std::string &path);
// No symbolic link is followed: the parent, the directory and the socket
// are checked and used through descriptors.
CheckResult makeSecureSocketDirectory(const std::string &directory);
// Opens a file of the socket directory (the lock, the exit-code file)
// without following a link, neither in the directory's place nor in the
// file's, and only while the directory is ours with mode 0755: a
// descriptor, or -1 with errno (EPERM for a directory that fails that).
int openInSecureSocketDirectory(const std::string &path, int flags, mode_t mode);
// Socket paths keep the limit of 103 bytes.
inline constexpr std::size_t kMaxSocketPath = 103;
CheckResult bindSecureUnixSocket(int fd, const std::string &socketPath);

}  // namespace ivo
