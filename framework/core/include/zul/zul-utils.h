/* Small utilities of the client core for C callers. */
#ifndef ZUL_UTILS_H
#define ZUL_UTILS_H

#include <gio/gio.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

/* Splits "DOMAIN\user" or "user@domain": each output receives a new text
 * (free with g_free()) or NULL for an absent domain. All arguments are
 * required. */
ZUL_API void zul_parse_login_name (const char *login_name, char **user, char **backslash_domain,
                                   char **at_domain);

/* Sets length bytes to zero in a way the compiler keeps; NULL does nothing. */
ZUL_API void zul_secure_memzero (void *data, gsize length);

/* Runs "<openssl_path> fipsinstall -module <module_path> -out <config_path>"
 * after creating the configuration's folder. 0 on success; -1 with error set
 * (G_IO_ERROR_FAILED) on failure. */
ZUL_API int zul_run_ziduvud_fipsinstall (const char *openssl_path, const char *module_path,
                                         const char *config_path, GError **error);

G_END_DECLS

#endif /* ZUL_UTILS_H */
