/* Connection statistics: bytes received, latency, frames per second, time
 * to first frame, frame responsiveness. Producers add to counters; a
 * one-second timer on the framework's main context publishes the figures as
 * read-only properties ("bytes-received", "latency", "fps",
 * "time-to-first-frame", "frame-responsiveness", "responsiveness-quality"). */
#ifndef ZUL_STATS_H
#define ZUL_STATS_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_STATS (zul_stats_get_type ())
ZUL_API GType zul_stats_get_type (void);
typedef struct _ZulStats ZulStats;
typedef struct { GObjectClass parent_class; } ZulStatsClass;
#define ZUL_STATS(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), ZUL_TYPE_STATS, ZulStats))
#define ZUL_IS_STATS(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), ZUL_TYPE_STATS))

ZUL_API void zul_stats_add_bytes_received (ZulStats *stats, guint64 count);
ZUL_API guint64 zul_stats_get_bytes_received (ZulStats *stats);
ZUL_API void zul_stats_increase_swaps (ZulStats *stats);

G_END_DECLS

#endif /* ZUL_STATS_H */
