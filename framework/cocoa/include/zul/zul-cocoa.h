/* The client interface's C functions whose arguments are all C types: the
 * process's SDK handle and the file form of the logging set-up. The
 * functions that carry handlers or objects are C++ functions of the same
 * names (the headers of zul/cocoa/). */
#ifndef ZUL_COCOA_H
#define ZUL_COCOA_H

#include <glib.h>
#include <stdint.h>

#include <zul/zul-cocoa-enums.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct ZulCocoaProxy ZulCocoaProxy;

/* A new SDK handle with its running SDK thread; the caller owns it. */
ZUL_API ZulCocoaProxy *zul_cocoa_proxy_new (void);
/* Shuts the SDK thread down (waiting for it when the shutdown was posted)
 * and frees the handle. */
ZUL_API void zul_cocoa_proxy_free (ZulCocoaProxy *proxy);
/* Starts (or replaces) the process resource monitor; a failed post is
 * dropped. */
ZUL_API void zul_cocoa_proxy_start_resource_monitor (ZulCocoaProxy *proxy);
/* Cancels the connect in flight, if any: its completion gets code 3. */
ZUL_API void zul_cocoa_proxy_cancel_connect (ZulCocoaProxy *proxy);

/* The raw logging configuration of the file form of the set-up. */
typedef struct {
  const char *directory;
  const char *basename;
  int32_t level;
  uint32_t max_size;
  uint32_t max_rotations;
  int32_t rotation_suffix;
  int32_t rotation_interval;
  gboolean rotate_at_startup;
  int32_t access_mode;
} ZulCocoaRawLoggingConfig;

/* Returns 0. */
ZUL_API int zul_sdk_initialize_with_log_config (const ZulCocoaRawLoggingConfig *config);

/* Sets the environment variables the framework's media and GIO libraries
 * read (their modules, data and configuration folders), as the set-up does.
 * setenv is not thread-safe: a program calls this first in main, before it
 * starts a thread (GTK and GLib start theirs early); the set-up then finds
 * the variables as it wants them and changes nothing. */
ZUL_API void zul_sdk_prepare_environment (void);

G_END_DECLS

#endif /* ZUL_COCOA_H */
