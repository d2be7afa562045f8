// Local (Unix-domain) socket paths of the framework, and the executable path
// of a process.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <wuk/runtime/result.h>
#include <zul/core/gobject.hpp>

namespace zul::unix_utils {

// The application group whose container holds the framework's sockets.
inline constexpr std::string_view kAppGroupId = "ZUL0VIEWER.zul";
// Where sockets go when the container path would be too long.
inline constexpr std::string_view kFallbackSocketDir = "/tmp/zulviewer/";
// Longest socket path that fits sun_path with its terminating NUL.
inline constexpr std::size_t kMaxSocketPathLength = 107;

// A Unix socket address for `name` in the application group's container, or
// in the fallback folder when that path would be longer than
// kMaxSocketPathLength. The folder is created (the container 01711; the
// shared fallback folder 0700, and it is refused unless it is a directory
// owned by this user without group or other access). A path that does not
// fit even there is an error ("Unable to construct socket path"). A failure
// is an error of the GIO I/O domain.
wuk::Result<GObjectPtr<GSocketAddress>, GErrorPtr> unix_socket_address_new(std::string_view name, std::string &path);

// The same with the container and the fallback folder given (for tests and
// for callers with their own folders). A missing container is an error.
wuk::Result<GObjectPtr<GSocketAddress>, GErrorPtr> unix_socket_address_new_in(
    std::string_view name, const std::optional<std::string> &container, std::string_view fallback_dir,
    std::string &path);

// True when the socket file was removed.
bool unix_socket_unlink(const std::string &path);

// The executable of process `pid`; the failure is G_IO_ERROR_NOT_FOUND,
// "Unable to get real path for <pid>: <error>".
wuk::Result<std::string, GErrorPtr> realpath_from_pid(pid_t pid);

}  // namespace zul::unix_utils
