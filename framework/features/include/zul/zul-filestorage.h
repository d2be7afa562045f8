/* ZulFilestorage: the file-storage component. It lists the remote folder
 * named by "path" into its list model, downloads files through the
 * connection's resource handler, uploads local files and folders over the
 * "filestorage" channel, and mirrors whether the server allows transfers
 * ("status", "upload-status", "download-status", "allow-upload",
 * "allow-download", "phase"). Lives on the main context that created it. */
#ifndef ZUL_FILESTORAGE_H
#define ZUL_FILESTORAGE_H

#include <glib-object.h>

#include <zul/zul-export.h>
#include <zul/zul-filestorage-types.h>

G_BEGIN_DECLS

#define ZUL_TYPE_FILESTORAGE (zul_filestorage_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulFilestorage, zul_filestorage, ZUL, FILESTORAGE, GObject)

G_END_DECLS

#endif /* ZUL_FILESTORAGE_H */
