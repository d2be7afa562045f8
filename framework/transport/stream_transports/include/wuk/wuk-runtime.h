/* C interface of the transport's shared runtime. */
#ifndef WUK_RUNTIME_H
#define WUK_RUNTIME_H

#include <glib.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

/* Fixes the worker thread count of the shared runtime, once, before the first
 * transport operation; 0 means the default (one per available CPU). */
ZUL_API void wuk_runtime_configure_once(guint16 worker_threads);

G_END_DECLS

#endif /* WUK_RUNTIME_H */
