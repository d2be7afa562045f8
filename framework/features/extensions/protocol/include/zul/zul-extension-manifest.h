/* An extension's manifest: the JSON file that names an extension, its
 * executable and the sides it runs on. Records are immutable and atomically
 * reference counted; every text result is a new copy for g_free. */
#ifndef ZUL_EXTENSION_MANIFEST_H
#define ZUL_EXTENSION_MANIFEST_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulExtensionManifest ZulExtensionManifest;

#define ZUL_TYPE_EXTENSION_MANIFEST (zul_extension_manifest_get_type ())
ZUL_API GType zul_extension_manifest_get_type (void);

/* Reads a manifest with the third-party rules (an absolute executable path);
 * the executable itself is not looked at. NULL and a G_IO_ERROR_FAILED error
 * when the file cannot be read or is not a valid manifest. */
ZUL_API ZulExtensionManifest *zul_extension_manifest_from_path (const char *path, GError **error);
ZUL_API ZulExtensionManifest *zul_extension_manifest_ref (ZulExtensionManifest *manifest);
ZUL_API void zul_extension_manifest_unref (ZulExtensionManifest *manifest);

ZUL_API char *zul_extension_manifest_get_name (ZulExtensionManifest *manifest);
ZUL_API char *zul_extension_manifest_get_description (ZulExtensionManifest *manifest);
ZUL_API char *zul_extension_manifest_get_path (ZulExtensionManifest *manifest);
ZUL_API char *zul_extension_manifest_get_manifest_path (ZulExtensionManifest *manifest);
/* NULL when the manifest names no namespace. */
ZUL_API char *zul_extension_manifest_get_virtual_channel_namespace (ZulExtensionManifest *manifest);
/* Seconds; 0 when the manifest gives none. */
ZUL_API guint zul_extension_manifest_get_termination_timeout (ZulExtensionManifest *manifest);
ZUL_API gboolean zul_extension_manifest_get_start_on_server (ZulExtensionManifest *manifest);
ZUL_API gboolean zul_extension_manifest_get_start_on_client (ZulExtensionManifest *manifest);

G_END_DECLS

#endif
