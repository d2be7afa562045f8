// The C interface of the metrics facade and the observer.
#include <fmt/format.h>

#include <atomic>

#include "wuk/runtime/quote.h"
#include "zul/core/utf8.hpp"
#include "zul/core/gtype.h"
#include "metrics/log.h"
#include "metrics/observer.h"
#include "metrics/rotate.h"
#include "metrics/setup.h"
#include "util/c_interface.h"
#include "util/refcount.h"
#include "zul/zul-metrics.h"

using namespace zul::metrics;

// Boxes a facade handle behind an opaque C pointer. Each open and each boxed copy allocates its
// own box, which needs its own close.
struct _ZulMetricsCounter {
  Counter handle;
};
struct _ZulMetricsGauge {
  Gauge handle;
};
struct _ZulMetricsHistogram {
  Histogram handle;
};
// Unlike the handle boxes, a snapshot is shared by reference count. It starts at 1, and that
// reference belongs to whoever receives the new object.
struct _ZulMetricsSnapshot {
  zul::RefCount refs{1};
  Snapshot snapshot;
};
// Has no definition: pointers of this type are Observer pointers under another name and must go
// back through as_observer() before use.
struct _ZulMetricsObserver;  // is a zul::metrics::Observer

namespace {

constexpr std::string_view kFfiModule = "plov_zulmetrics::ffi";
// Shared by all metrics opened through the C interface, so it says nothing about which caller
// opened one.
const Metadata kMetadata{"plov_zulmetrics::ffi", "plov_zulmetrics::ffi"};


// Reads dimensions as a NULL-terminated list of alternating names and values; a NULL list means no
// labels. For {"a", "1", "b", NULL} n is 3, so the key gets a=1, and "b" is dropped with a
// warning.
Key metric_key_from_glib(std::string metric, const gchar *const *dimensions) {
  std::vector<Label> labels;
  if (dimensions) {
    std::size_t n = 0;
    while (dimensions[n]) ++n;
    // Testing i + 1 < n leaves an unpaired last element alone and, unlike i < n - 1, does not wrap
    // around when n is 0.
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      labels.push_back(Label{zul::utf8_lossy(dimensions[i]), zul::utf8_lossy(dimensions[i + 1])});
    }
    if (n % 2 == 1) {
      ZUL_LOG_AT(::zul::log::Level::Warn, kMetricsTarget, kFfiModule,
                 "Array of dimensions for metric {} has invalid length, last element was ignored",
                 wuk::debug_quoted(metric));
    }
  }
  // The name is moved only here, after the warning above has had its chance to print it.
  return Key(std::move(metric), std::move(labels));
}

// The cast checks nothing, so the pointer must come from zul_metrics_get_observer(); anything else
// is undefined behaviour.
const Observer &as_observer(ZulMetricsObserver *observer) {
  return *reinterpret_cast<const Observer *>(observer);
}

ZulMetricsCounter *counter_copy(ZulMetricsCounter *c) { return new ZulMetricsCounter{c->handle}; }
ZulMetricsGauge *gauge_copy(ZulMetricsGauge *g) { return new ZulMetricsGauge{g->handle}; }
ZulMetricsHistogram *histogram_copy(ZulMetricsHistogram *h) { return new ZulMetricsHistogram{h->handle}; }

}  // namespace

extern "C" {

// Each boxed type is given its copy and free functions. For counters, gauges and histograms a copy
// is a new box; for snapshots it takes another reference instead of duplicating the samples.
ZUL_DEFINE_BOXED_GET_TYPE(zul_metrics_counter_get_type, "ZulMetricsCounter", counter_copy, zul_metrics_counter_close)
ZUL_DEFINE_BOXED_GET_TYPE(zul_metrics_gauge_get_type, "ZulMetricsGauge", gauge_copy, zul_metrics_gauge_close)
ZUL_DEFINE_BOXED_GET_TYPE(zul_metrics_histogram_get_type, "ZulMetricsHistogram", histogram_copy, zul_metrics_histogram_close)
ZUL_DEFINE_BOXED_GET_TYPE(zul_metrics_snapshot_get_type, "ZulMetricsSnapshot", zul_metrics_snapshot_ref, zul_metrics_snapshot_unref)

}  // extern "C"


extern "C" {

// Returns a new box even when no recorder is installed; the handle inside is then a default one.
// The recorder in force on the calling thread at this moment is the one used, so open metrics
// after installing it.
ZulMetricsCounter *zul_metrics_counter_open(const gchar *name, const gchar *const *dimensions) {
  return new ZulMetricsCounter{register_counter(metric_key_from_glib(ZUL_REQUIRE_TEXT(name), dimensions), kMetadata)};
}

void zul_metrics_counter_increment(ZulMetricsCounter *counter, guint64 value) {
  ZUL_REQUIRE_THIS(counter);
  counter->handle.increment(value);
}

void zul_metrics_counter_set(ZulMetricsCounter *counter, guint64 value) {
  ZUL_REQUIRE_THIS(counter);
  // The value is handed on as a running total, not as an amount to add.
  counter->handle.absolute(value);
}

// NULL is accepted, since deleting a null pointer does nothing.
void zul_metrics_counter_close(ZulMetricsCounter *counter) { delete counter; }

ZulMetricsGauge *zul_metrics_gauge_open(const gchar *name, const gchar *const *dimensions) {
  return new ZulMetricsGauge{register_gauge(metric_key_from_glib(ZUL_REQUIRE_TEXT(name), dimensions), kMetadata)};
}

void zul_metrics_gauge_increment(ZulMetricsGauge *gauge, gdouble value) {
  ZUL_REQUIRE_THIS(gauge);
  gauge->handle.increment(value);
}

void zul_metrics_gauge_decrement(ZulMetricsGauge *gauge, gdouble value) {
  ZUL_REQUIRE_THIS(gauge);
  gauge->handle.decrement(value);
}

void zul_metrics_gauge_set(ZulMetricsGauge *gauge, gdouble value) {
  ZUL_REQUIRE_THIS(gauge);
  gauge->handle.set(value);
}

void zul_metrics_gauge_close(ZulMetricsGauge *gauge) { delete gauge; }

ZulMetricsHistogram *zul_metrics_histogram_open(const gchar *name, const gchar *const *dimensions) {
  return new ZulMetricsHistogram{register_histogram(metric_key_from_glib(ZUL_REQUIRE_TEXT(name), dimensions), kMetadata)};
}

void zul_metrics_histogram_record(ZulMetricsHistogram *histogram, gdouble value) {
  ZUL_REQUIRE_THIS(histogram);
  histogram->handle.record(value);
}

void zul_metrics_histogram_duration_start(ZulMetricsHistogram *histogram) {
  ZUL_REQUIRE_THIS(histogram);
  histogram->handle.start();
}

void zul_metrics_histogram_duration_stop(ZulMetricsHistogram *histogram) {
  ZUL_REQUIRE_THIS(histogram);
  histogram->handle.stop();
}

void zul_metrics_histogram_close(ZulMetricsHistogram *histogram) { delete histogram; }

// The const is cast away only to fit the C type, and as_observer() puts it back before any use. A
// null observer comes through as NULL. The pointer is borrowed: callers must not free it.
ZulMetricsObserver *zul_metrics_get_observer(void) {
  return reinterpret_cast<ZulMetricsObserver *>(const_cast<Observer *>(observer()));
}

// Returns NULL when the observer has no histogram under this exact name and dimensions. Otherwise
// the caller owns the one reference of a new snapshot and gives it up with
// zul_metrics_snapshot_unref().
ZulMetricsSnapshot *zul_metrics_observer_get_histogram_snapshot(ZulMetricsObserver *observer,
                                                              const gchar *name,
                                                              const gchar *const *dimensions) {
  ZUL_REQUIRE_THIS(observer);
  auto h = as_observer(observer).get_histogram(metric_key_from_glib(ZUL_REQUIRE_TEXT(name), dimensions));
  if (!h) return nullptr;
  auto *s = new ZulMetricsSnapshot();
  s->snapshot = h->snapshot();
  return s;
}

// FALSE means the gauge was not found, and both outputs are then left untouched, so callers should
// not read them without checking the result. Either output may be NULL if it is not wanted.
gboolean zul_metrics_observer_read_gauge(ZulMetricsObserver *observer, const gchar *name,
                                         const gchar *const *dimensions, gdouble *value, gdouble *rate) {
  ZUL_REQUIRE_THIS(observer);
  auto g = as_observer(observer).get_gauge(metric_key_from_glib(ZUL_REQUIRE_TEXT(name), dimensions));
  if (!g) return FALSE;
  if (value) *value = g->value();
  if (rate) *rate = g->rate();
  return TRUE;
}

gboolean zul_metrics_observer_read_counter(ZulMetricsObserver *observer, const gchar *name,
                                           const gchar *const *dimensions, guint64 *value) {
  ZUL_REQUIRE_THIS(observer);
  auto c = as_observer(observer).get_counter(metric_key_from_glib(ZUL_REQUIRE_TEXT(name), dimensions));
  if (!c) return FALSE;
  // Passing NULL for value turns the call into a plain test of whether the counter exists.
  if (value) *value = c->value();
  return TRUE;
}

// Copies the samples, so the caller may free the array afterwards. A NULL array gives an empty
// snapshot whatever n_samples says; otherwise it must hold at least n_samples values.
ZulMetricsSnapshot *zul_metrics_snapshot_new(const gdouble *samples, gsize n_samples) {
  auto *s = new ZulMetricsSnapshot();
  if (samples) s->snapshot = Snapshot(std::vector<double>(samples, samples + n_samples));
  return s;
}

// Also serves as the copy function of the boxed type, with unref as its free function, so copies
// made through GLib take part in the same count.
ZulMetricsSnapshot *zul_metrics_snapshot_ref(ZulMetricsSnapshot *snapshot) {
  return zul::ref_shared(snapshot);
}

void zul_metrics_snapshot_unref(ZulMetricsSnapshot *snapshot) {
  zul::unref_shared(snapshot);
}

gsize zul_metrics_snapshot_get_n_samples(ZulMetricsSnapshot *snapshot) {
  ZUL_REQUIRE_THIS(snapshot);
  return snapshot->snapshot.size();
}

gdouble zul_metrics_snapshot_get_min(ZulMetricsSnapshot *snapshot) {
  ZUL_REQUIRE_THIS(snapshot);
  return snapshot->snapshot.min();
}

gdouble zul_metrics_snapshot_get_max(ZulMetricsSnapshot *snapshot) {
  ZUL_REQUIRE_THIS(snapshot);
  return snapshot->snapshot.max();
}

gdouble zul_metrics_snapshot_get_sum(ZulMetricsSnapshot *snapshot) {
  ZUL_REQUIRE_THIS(snapshot);
  return snapshot->snapshot.sum();
}

gdouble zul_metrics_snapshot_get_average(ZulMetricsSnapshot *snapshot) {
  ZUL_REQUIRE_THIS(snapshot);
  return snapshot->snapshot.average();
}

gdouble zul_metrics_snapshot_get_quantile(ZulMetricsSnapshot *snapshot, gdouble quantile) {
  ZUL_REQUIRE_THIS(snapshot);
  // The quantile is passed on unchanged; no range check or clamping happens at this level.
  return snapshot->snapshot.quantile(quantile);
}

void zul_metrics_rotate_files(const gchar *fname, const gchar *logdir, ZulRotationSuffix suffix,
                              gint max_rotations, guint max_size) {
  // A NULL name or directory logs a GLib critical message and returns before any file is touched.
  // Both checks must precede the string conversions below.
  g_return_if_fail(fname != NULL);
  g_return_if_fail(logdir != NULL);
  // Any suffix other than the timestamp one, including an integer outside the enum, selects
  // counter suffixes.
  rotate_files_once(zul::utf8_lossy(fname), zul::utf8_lossy(logdir),
                    suffix == ZUL_ROTATION_SUFFIX_TIMESTAMP ? RotationSuffix::Timestamp : RotationSuffix::Counter, max_rotations, max_size);
}

}  // extern "C"
