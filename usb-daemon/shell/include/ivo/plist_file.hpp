// The property-list files of the daemon (the init file): read a list from a
// file, write one as an XML property list. Diagnostics go to standard error
// with the prefix "config: ", like the settings'.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <plist/plist.h>

namespace ivo::config {

struct PlistFree {
  void operator()(plist_t p) const {
    if (p) plist_free(p);
  }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// The list in the file (XML or binary); null for a missing file (silently)
// and for one that is no property list (with a line).
Plist plistCreate(const std::string &path);
// The list of some bytes, or null.
Plist plistFromBytes(std::string_view bytes);
// Replaces the file with the list as an XML property list (a temporary
// file of that mode, then renamed; links are not followed); false (with a
// line) when it cannot.
bool plistSave(const std::string &path, plist_t list, mode_t mode = 0644);

}  // namespace ivo::config
