/* Connection files for the client interface: a shared, reference-counted
 * key file with a version group ("[version]" / "format=1.0") and typed
 * access to any group and key. Every operation holds the file's lock.
 * NULL for the file, a group, key, value or path ends the process. */
#ifndef ZUL_CONNECTION_FILE_H
#define ZUL_CONNECTION_FILE_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulConnectionFile ZulConnectionFile;

ZUL_API GType zul_connection_file_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_CONNECTION_FILE (zul_connection_file_get_type ())

ZUL_API ZulConnectionFile *zul_connection_file_new (void);
ZUL_API ZulConnectionFile *zul_connection_file_ref (ZulConnectionFile *file);
ZUL_API void zul_connection_file_unref (ZulConnectionFile *file);
ZUL_API gboolean zul_connection_file_load (ZulConnectionFile *file, const char *path, GError **error);
ZUL_API gboolean zul_connection_file_save (ZulConnectionFile *file, const char *path, GError **error);
/* A newly allocated copy (g_free) of a value that exists and is not empty;
 * NULL otherwise. present (may be NULL) says which. */
ZUL_API char *zul_connection_file_get_string (ZulConnectionFile *file, const char *group, const char *key,
                                              gboolean *present);
ZUL_API gboolean zul_connection_file_get_boolean (ZulConnectionFile *file, const char *group, const char *key,
                                                  gboolean *present);
ZUL_API gint zul_connection_file_get_int (ZulConnectionFile *file, const char *group, const char *key,
                                          gboolean *present);
ZUL_API void zul_connection_file_set_string (ZulConnectionFile *file, const char *group, const char *key,
                                             const char *value);
ZUL_API void zul_connection_file_set_boolean (ZulConnectionFile *file, const char *group, const char *key,
                                              gboolean value);
ZUL_API void zul_connection_file_set_int (ZulConnectionFile *file, const char *group, const char *key, gint value);

G_END_DECLS

#endif
