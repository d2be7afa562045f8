/* The metrics object of one running extension, made from the metrics its
 * manifest declares. The metrics of extensions are not enabled in this
 * client: every update answers 3. */
#ifndef ZUL_EXTENSION_METRICS_H
#define ZUL_EXTENSION_METRICS_H

#include <glib.h>
#include <zul/zul-export.h>
#include <zul/zul-extension-manifest.h>

G_BEGIN_DECLS

typedef struct _ZulExtensionMetrics ZulExtensionMetrics;

/* Results of zul_extension_metrics_update. */
enum {
  ZUL_EXTENSION_METRICS_UPDATED = 0,
  ZUL_EXTENSION_METRICS_NOT_DECLARED = 1,
  ZUL_EXTENSION_METRICS_INVALID = 2,
  ZUL_EXTENSION_METRICS_NOT_ENABLED = 3,
};

/* dimensions: NULL-terminated key, value texts (a last unpaired one is ignored). */
ZUL_API ZulExtensionMetrics *zul_extension_metrics_new (ZulExtensionManifest *manifest, const char *const *dimensions);
ZUL_API int zul_extension_metrics_update (ZulExtensionMetrics *metrics, const char *name, int operation, double value);
ZUL_API void zul_extension_metrics_free (ZulExtensionMetrics *metrics);

G_END_DECLS

#endif
