/* Metrics for C callers: counters, gauges and histograms, the observer of
 * recent values, snapshots of samples, and the set-up of the report writers.
 *
 * Typical use: open a metric once (zul_metrics_counter_open), update it many
 * times, close it. Handles opened before zul_metrics_initialize() never
 * record. Every function may be called from any thread. */
#ifndef ZUL_METRICS_H
#define ZUL_METRICS_H

#include <glib-object.h>
#include <zul/zul-export.h>
#include <zul/zul-log.h>

G_BEGIN_DECLS

typedef struct _ZulMetricsCounter ZulMetricsCounter;
typedef struct _ZulMetricsGauge ZulMetricsGauge;
typedef struct _ZulMetricsHistogram ZulMetricsHistogram;
typedef struct _ZulMetricsSnapshot ZulMetricsSnapshot;
typedef struct _ZulMetricsObserver ZulMetricsObserver;

/* Report format of a report writer. */
typedef enum {
  ZUL_METRICS_OUTPUT_FORMAT_ZUL_JSON = 0,
  ZUL_METRICS_OUTPUT_FORMAT_EMF = 1
} ZulMetricsOutputFormat;


/* `dimensions` is a NULL-terminated array of alternating label keys and
 * values, or NULL for no labels. */
ZUL_API GType zul_metrics_counter_get_type(void);
ZUL_API ZulMetricsCounter *zul_metrics_counter_open(const gchar *name, const gchar *const *dimensions);
ZUL_API void zul_metrics_counter_increment(ZulMetricsCounter *counter, guint64 value);
ZUL_API void zul_metrics_counter_set(ZulMetricsCounter *counter, guint64 value);
ZUL_API void zul_metrics_counter_close(ZulMetricsCounter *counter);

ZUL_API GType zul_metrics_gauge_get_type(void);
ZUL_API ZulMetricsGauge *zul_metrics_gauge_open(const gchar *name, const gchar *const *dimensions);
ZUL_API void zul_metrics_gauge_increment(ZulMetricsGauge *gauge, gdouble value);
ZUL_API void zul_metrics_gauge_decrement(ZulMetricsGauge *gauge, gdouble value);
ZUL_API void zul_metrics_gauge_set(ZulMetricsGauge *gauge, gdouble value);
ZUL_API void zul_metrics_gauge_close(ZulMetricsGauge *gauge);

ZUL_API GType zul_metrics_histogram_get_type(void);
ZUL_API ZulMetricsHistogram *zul_metrics_histogram_open(const gchar *name, const gchar *const *dimensions);
ZUL_API void zul_metrics_histogram_record(ZulMetricsHistogram *histogram, gdouble value);
ZUL_API void zul_metrics_histogram_duration_start(ZulMetricsHistogram *histogram);
ZUL_API void zul_metrics_histogram_duration_stop(ZulMetricsHistogram *histogram);
ZUL_API void zul_metrics_histogram_close(ZulMetricsHistogram *histogram);

/* The process-wide observer, or NULL before zul_metrics_initialize(). */
ZUL_API ZulMetricsObserver *zul_metrics_get_observer(void);
ZUL_API ZulMetricsSnapshot *zul_metrics_observer_get_histogram_snapshot(ZulMetricsObserver *observer,
                                                                      const gchar *name,
                                                                      const gchar *const *dimensions);
ZUL_API gboolean zul_metrics_observer_read_gauge(ZulMetricsObserver *observer, const gchar *name,
                                                 const gchar *const *dimensions, gdouble *value,
                                                 gdouble *rate);
/* The counter's current value; FALSE (and *value untouched) when the
 * observer has no such counter. */
ZUL_API gboolean zul_metrics_observer_read_counter(ZulMetricsObserver *observer, const gchar *name,
                                                   const gchar *const *dimensions, guint64 *value);

ZUL_API GType zul_metrics_snapshot_get_type(void);
ZUL_API ZulMetricsSnapshot *zul_metrics_snapshot_new(const gdouble *samples, gsize n_samples);
ZUL_API ZulMetricsSnapshot *zul_metrics_snapshot_ref(ZulMetricsSnapshot *snapshot);
ZUL_API void zul_metrics_snapshot_unref(ZulMetricsSnapshot *snapshot);
ZUL_API gsize zul_metrics_snapshot_get_n_samples(ZulMetricsSnapshot *snapshot);
ZUL_API gdouble zul_metrics_snapshot_get_min(ZulMetricsSnapshot *snapshot);
ZUL_API gdouble zul_metrics_snapshot_get_max(ZulMetricsSnapshot *snapshot);
ZUL_API gdouble zul_metrics_snapshot_get_sum(ZulMetricsSnapshot *snapshot);
ZUL_API gdouble zul_metrics_snapshot_get_average(ZulMetricsSnapshot *snapshot);
ZUL_API gdouble zul_metrics_snapshot_get_quantile(ZulMetricsSnapshot *snapshot, gdouble quantile);

/* Rotates the report file `fname` in `logdir` once; `max_size` is in units of
 * 1,000,000 bytes (timestamp scheme: merged files are cut to that size). */
ZUL_API void zul_metrics_rotate_files(const gchar *fname, const gchar *logdir,
                                      ZulRotationSuffix suffix, gint max_rotations,
                                      guint max_size);

/* Set-up: zero, one or two zul_metrics_setup_json_recorder() calls (at most
 * one per format), then one zul_metrics_initialize(). `max_file_size` is in
 * megabytes of 1,000,000 bytes (0 = no limit); `default_labels` is a
 * NULL-terminated array of alternating names and values, or NULL. */
ZUL_API void zul_metrics_setup_json_recorder(const gchar *basename, const gchar *logdir, guint32 max_files,
                                             guint32 max_reports, guint32 max_file_size,
                                             ZulRotationSuffix suffix,
                                             ZulMetricsOutputFormat output_format,
                                             gboolean rotate_at_startup, guint32 report_interval,
                                             const gchar *const *default_labels);
ZUL_API void zul_metrics_initialize(const gchar *connection_tag_dimension);
/* A NULL tag marks the connection as closed. */
ZUL_API void zul_metrics_set_connection_tag(guint32 connection_id, const gchar *connection_tag);

/* Registers the "process_warnings" and "process_errors" counters (labels
 * process and, if given, session) and hands them to the logger, which counts
 * every warning and error record. FALSE when logging is not set up yet. */
ZUL_API gboolean zul_log_setup_metrics(const gchar *process_name, const gchar *session);

G_END_DECLS

#endif /* ZUL_METRICS_H */
