/* The framework's installation folders. Every function returns a newly
 * allocated UTF-8 text (invalid bytes become U+FFFD); free it with g_free().
 *
 * The _dir forms are relative to the framework's folder, the one that holds
 * libZulCocoaFramework.so (installed: <prefix>/<libdir>/zulviewer, with the
 * framework's share/ and libexec/ in it); the _zul_dir forms honour the ZUL_<NAME>_DIR environment variables
 * (ZUL_LIB_DIR, ZUL_LIBEXEC_DIR, ZUL_SYSCONF_DIR, ZUL_DATA_DIR,
 * ZUL_LIBEXEC_SCRIPTS_DIR); locale, module and SASL folders have their own
 * variables (ZUL_LOCALE_DIR, ZUL_MODULE_DIR, ZUL_SASL_CONFIG_DIR,
 * ZUL_SASL_PLUGIN_DIR). */
#ifndef ZUL_DIRS_H
#define ZUL_DIRS_H

#include <glib.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

ZUL_API char *zul_dirs_get_lib_dir (void);
ZUL_API char *zul_dirs_get_libexec_dir (void);
ZUL_API char *zul_dirs_get_sysconf_dir (void);
ZUL_API char *zul_dirs_get_data_dir (void);
ZUL_API char *zul_dirs_get_libexec_scripts_dir (void);
ZUL_API char *zul_dirs_get_lib_zul_dir (void);
ZUL_API char *zul_dirs_get_libexec_zul_dir (void);
ZUL_API char *zul_dirs_get_sysconf_zul_dir (void);
ZUL_API char *zul_dirs_get_data_zul_dir (void);
ZUL_API char *zul_dirs_get_libexec_scripts_zul_dir (void);
ZUL_API char *zul_dirs_get_locale_dir (void);
ZUL_API char *zul_dirs_get_module_dir (void);
ZUL_API char *zul_dirs_get_sasl_config_dir (void);
ZUL_API char *zul_dirs_get_sasl_plugin_dir (void);

/* The application's resource folder and its helper folders. */
ZUL_API char *zul_apple_util_get_resource_dir (void);
ZUL_API char *zul_apple_util_get_helpers_dir (void);
ZUL_API char *zul_apple_util_get_resource_helpers_dir (void);
ZUL_API gboolean zul_apple_util_get_is_bundled (void);

G_END_DECLS

#endif /* ZUL_DIRS_H */
