// The asynchronous steps of one download, each started on the calling
// thread's thread-default main context and finished there (never inside
// the call): writing a response body into a part file, moving the part file
// to the first free name, removing a part file, and the free-space check.
// File work runs on GLib's worker threads; the body is read piece by piece
// and never held whole in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gio/gio.h>

#include <wuk/runtime/sync.h>

namespace zul::session {

// (bytes written so far, expected size); the reader sees the end of the
// queue when the download is over.
using DownloadProgress = std::pair<std::uint64_t, std::uint64_t>;
using ProgressSender = wuk::rt::UnboundedSender<DownloadProgress>;

// `error` is owned by the callback (nullptr on success).
using StepDone = std::function<void(GError *error)>;

// Creates `part_path` (it must not exist; mode 0666 less the umask), copies
// `body` into it and closes it. Failures: "Unable to create partial file",
// "error reading HTTP body response", "error writing HTTP body response",
// and, when `expected` is not 0 and differs from the bytes written,
// "Download failed: transferred N / M bytes". A cancelled `cancellable`
// ends the step at once with G_IO_ERROR_CANCELLED "Task cancelled". The
// part file is left in place on failure (see remove_part_file).
void write_part_file(GInputStream *body, std::string part_path, std::uint64_t expected,
                     std::optional<ProgressSender> progress, GCancellable *cancellable, StepDone done);
// The same over any body: `read` hands its callback the next piece (an
// empty one at the end) or an error (owned by the callback), once per call.
using BodyRead = std::function<void(GBytes *piece, GError *error)>;
using BodyReader = std::function<void(GCancellable *cancellable, BodyRead done)>;
void write_part_file(BodyReader read, std::string part_path, std::uint64_t expected,
                     std::optional<ProgressSender> progress, GCancellable *cancellable, StepDone done);

// Reserves the first free name of candidate_names(wanted_name) in `folder`
// (an empty file created exclusively, mode 0666) and renames the part file
// onto it. Failures are "Unable to rename partial file: {}", with "maximum
// retry reached" when all 100 names are taken; no reservation is left behind.
void complete_part_file(std::string part_path, std::string folder, std::string wanted_name,
                        std::function<void(std::optional<std::string> path, GError *error)> done);

// Removes the part file; a failure is logged, never reported.
void remove_part_file(std::string part_path, std::function<void()> done);

// Fails with G_IO_ERROR_NO_SPACE "No space available" when `content_length`
// exceeds the free bytes of `folder`'s file system. A file system that gives
// no free-space figure (none, or a size and free space of 0) passes; a
// failing query gives its own error. Once started it runs to its end.
void check_disk_space(std::string folder, std::uint64_t content_length, StepDone done);

// A new part file path in `folder` for `file_name`, unique to this download:
// "<file_name>.<random>.part". Two downloads of one name never share it.
std::string new_part_file_path(const std::string &folder, const std::string &file_name);

// The "Task cancelled" error.
GError *new_cancelled_error();

}  // namespace zul::session
