// What a run that was killed leaves behind, removed at the next start: the
// temporary file of a save cut short (the stored file's name, a dot and six
// characters, beside the stored file) and the part file of a download cut
// short (the file's name, a dot, 16 hex digits and ".part") that no running
// viewer is writing.
#pragma once

#include <string>
#include <vector>

namespace zul::viewer {

// Removes the leftovers in `state_folders` (saves) and `download_folders`
// (downloads), only files of this user, and returns their paths. A save's
// temporary file younger than a minute may be another instance's save in
// flight and stays; a part file another viewer holds locked stays.
std::vector<std::string> remove_run_leftovers(const std::vector<std::string> &state_folders,
                                              const std::vector<std::string> &download_folders);

// Whether `name` is a save's temporary file of `stored` ("stored.XXXXXX").
bool is_save_leftover(const std::string &name, const std::string &stored);
// Whether `name` is a download's part file ("name.<16 hex digits>.part").
bool is_download_leftover(const std::string &name);

}  // namespace zul::viewer
