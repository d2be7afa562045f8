/* ZulExtensionsManager: which extension programs run beside a connection.
 * It reads the manifests once at construction (first party from the data
 * folder, third party from the system-wide and the user's folders), starts
 * each connection's extensions per party (first-party executables must
 * pass the trust check always, third-party ones under "only-signed"),
 * spawns a watchdog with their process ids where one is installed, and
 * stops them again. Main context only. */
#ifndef ZUL_EXTENSIONS_MANAGER_H
#define ZUL_EXTENSIONS_MANAGER_H

#include <gio/gio.h>
#include <zul/zul-client.h>
#include <zul/zul-export.h>
#include <zul/zul-extension-info.h>
#include <zul/zul-extensions-api.h>
#include <zul/zul-values.h>

G_BEGIN_DECLS

#define ZUL_TYPE_EXTENSIONS_MANAGER (zul_extensions_manager_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulExtensionsManager, zul_extensions_manager, ZUL, EXTENSIONS_MANAGER, GObject)

ZUL_API ZulExtensionsManager *zul_extensions_manager_new (ZulExtensionsApiProcessor *api_processor,
                                                          gboolean is_server);
/* `unused` is not read. A NULL tag is the empty tag. */
ZUL_API void zul_extensions_manager_start_extensions (ZulExtensionsManager *self, guint32 connection_id,
                                                      ZulSoftwareInfo *server_info, ZulSoftwareInfo *client_info,
                                                      ZulExtensionsManagerLoadPolicy load_policy, gint unused,
                                                      gboolean start_third_party, const char *connection_tag);
ZUL_API void zul_extensions_manager_stop_extensions (ZulExtensionsManager *self, guint32 connection_id,
                                                     gboolean only_third_party);
/* The running third-party extensions of the connection (ZulExtensionInfo). */
ZUL_API GPtrArray *zul_extensions_manager_get_extensions_info (ZulExtensionsManager *self, guint32 connection_id);
ZUL_API guint32 zul_extensions_manager_get_sdk_version_major (void);
ZUL_API guint32 zul_extensions_manager_get_sdk_version_minor (void);
ZUL_API guint32 zul_extensions_manager_get_sdk_version_revision (void);

G_END_DECLS

#endif /* ZUL_EXTENSIONS_MANAGER_H */
