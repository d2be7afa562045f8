// The C++ operations of ZulFilestorageItem, used by the file-storage channel
// and component and by the client interface. Main-context thread only.
#pragma once

#include <cstdint>
#include <string>

#include <glib-object.h>

#include <zul/zul-filestorage-item.h>

namespace zul::features::filestorage_item {

// A new item (full reference). `timestamp` may be null (no time known).
ZulFilestorageItem *create(ZulFilestorageItemType type, const std::string &path, const std::string &display_name,
                           const std::string &mime_type, GDateTime *timestamp, std::uint64_t size);

// Replaces the last component of the path by `name` (appends it when the
// path has none) and sets the display name; notifies only what changed.
void rename(ZulFilestorageItem *item, const std::string &name, const std::string &display_name);
// Order of a sorted folder: the sort keys as unsigned bytes, shorter first.
int compare(ZulFilestorageItem *a, ZulFilestorageItem *b);
// Whether the entry lies directly inside the remote folder `directory`
// (components compared, so "/a" and "/a/" match).
bool is_in_directory(ZulFilestorageItem *item, const std::string &directory);

std::string path(ZulFilestorageItem *item);
std::string display_name(ZulFilestorageItem *item);
std::string mime_type(ZulFilestorageItem *item);
std::string sort_key(ZulFilestorageItem *item);
std::uint64_t size(ZulFilestorageItem *item);
ZulFilestorageItemType item_type(ZulFilestorageItem *item);
// A new reference, or null.
GDateTime *timestamp(ZulFilestorageItem *item);

}  // namespace zul::features::filestorage_item
