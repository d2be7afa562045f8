// Writing a file only its owner may read: created 0600 before any byte is
// written, then renamed over the target, so a reader sees the old file or the
// new one whole. Missing parent folders are created 0700.
#pragma once

#include <string>
#include <string_view>

#include "wuk/runtime/result.h"

namespace zul::viewer {

wuk::Result<wuk::Ok, std::string> write_private(const std::string &path, std::string_view data);

// A stored file the viewer cannot use, renamed to "<path>.<tag>-<local
// time>" before its replacement is written: what the person kept in it is
// never overwritten. The new name, or the system's reason it failed.
wuk::Result<std::string, std::string> keep_aside(const std::string &path, std::string_view tag);

// mkdir -p with mode 0700 for the folders it creates.
wuk::Result<wuk::Ok, std::string> make_private_dirs(const std::string &path);

}  // namespace zul::viewer
