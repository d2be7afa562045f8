// What happens to a downloaded file on our side: where it may be written
// (one name inside the download folder, never a path elsewhere), the marks
// that say it came from the network, and whether it may be opened directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wuk/runtime/result.h"

namespace zul::viewer::storage {

// The local path of a downloaded name: the name must be one path component
// (not empty, ".", ".." and without "/" or a NUL), and its join must resolve
// inside `folder` (a symbolic link in the folder leading out is refused).
wuk::Result<std::string, std::string> download_target(const std::string &folder, std::string_view name);

// Marks a downloaded file with the extended attributes "user.xdg.origin.url"
// ("zul://" and the host) and "user.zul.quarantine". Fails with the errno
// value (a file system without user attributes: ENOTSUP).
wuk::Result<wuk::Ok, int> quarantine_download(const std::string &path, std::string_view host,
                                              std::string_view agent);

// Whether a downloaded file may be offered for opening directly. The
// decision is on the content type the opener will see (guessed from the name
// and the file's first bytes): not trusted when the file is no plain file or
// is executable, has a blocked extension, starts as a script or launcher,
// its type is uncertain or unknown, or the type runs (programs, libraries,
// scripts, desktop entries, JavaScript, Windows programs, macro documents).
// An untrusted file is saved and shown, never opened directly.
bool is_trusted_type(const std::string &path);

// The label of a failure: codes of the framework's error domain have their
// own ("closed", the channel gone with the connection, is "Connection
// Lost": the person cancelled nothing); any other error reads as the
// system's words of its message (foreign_error_label).
// A message that names the cause (a refused certificate, a cut connection,
// a full disk, a refused write) is labelled by it, whatever its code.
std::string storage_error_label(std::int64_t code, bool framework_domain, std::string_view message = {});

// The cause a failure's message names, if any: the banner's label and the
// transfer row's reason are both read from it, so the two never disagree.
enum class StorageFailureCause { Certificate, ConnectionLost, DiskFull, Permission };
std::optional<StorageFailureCause> storage_failure_cause(std::string_view message);
std::string storage_cause_label(StorageFailureCause cause);

}  // namespace zul::viewer::storage
