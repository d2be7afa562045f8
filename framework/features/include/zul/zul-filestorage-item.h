/* ZulFilestorageItem: one entry of a remote folder (a file or a folder)
 * with its path, the name to show, its MIME type, modification time and
 * size. Items sort by the filename collation key of their display name. */
#ifndef ZUL_FILESTORAGE_ITEM_H
#define ZUL_FILESTORAGE_ITEM_H

#include <glib-object.h>

#include <zul/zul-export.h>
#include <zul/zul-filestorage-types.h>

G_BEGIN_DECLS

#define ZUL_TYPE_FILESTORAGE_ITEM (zul_filestorage_item_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulFilestorageItem, zul_filestorage_item, ZUL, FILESTORAGE_ITEM, GObject)

G_END_DECLS

#endif /* ZUL_FILESTORAGE_ITEM_H */
