// Creating directories with their permissions (the log directory, the module
// installation folder, the metrics report folder).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/io_error.h"

namespace zul {

// Creates the missing directories of `path`; each one created gets `mode`
// when given. An existing path is left alone.
std::optional<IoError> create_dir_all_with_permissions(const std::string &path,
                                                       std::optional<unsigned> mode);
// Creates the missing directories; the last one gets permissions by `access`:
// 1 -> 0755, 3 -> 0777, 4 -> unchanged, other -> 0700.
std::optional<IoError> create_dir_all(const std::string &path, std::uint32_t access);

}  // namespace zul
