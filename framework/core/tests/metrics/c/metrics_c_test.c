/* The metrics, resource-monitor and throttler interfaces used from C. */
#include <stdio.h>
#include <zul/zul-metrics.h>
#include <zul/zul-system-resource-monitor.h>
#include <zul/zul-throttler.h>

/* Ends the calling function with status 1 at the first false condition, so it fits only functions
   that return a number. The do/while wrapper makes the expansion a single statement that takes a
   trailing semicolon. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                      \
    }                                                                \
  } while (0)

int main(void) {
  const gdouble samples[] = {3, 1, 2};
  ZulMetricsSnapshot *s = zul_metrics_snapshot_new(samples, 3);
  CHECK(zul_metrics_snapshot_get_n_samples(s) == 3);
  /* Sorted, the samples are 1, 2, 3; the quantile sits at position 0.25 * 2 = 0.5, halfway between
     1 and 2, hence 1.5. */
  CHECK(zul_metrics_snapshot_get_quantile(s, 0.25) == 1.5);
  zul_metrics_snapshot_unref(s);

  /* Before initialisation handles are no-ops and there is no observer. */
  const gchar *dims[] = {"session", "s1", NULL};
  ZulMetricsCounter *c = zul_metrics_counter_open("process_warnings", dims);
  zul_metrics_counter_increment(c, 1);
  zul_metrics_counter_close(c);
  CHECK(zul_metrics_get_observer() == NULL);
  CHECK(g_type_is_a(zul_metrics_histogram_get_type(), G_TYPE_BOXED));

  /* Has to follow the NULL check above, since an observer exists from here on. */
  zul_metrics_initialize(NULL);
  ZulMetricsObserver *observer = zul_metrics_get_observer();
  CHECK(observer != NULL);
  ZulMetricsHistogram *h = zul_metrics_histogram_open("input_queue_delay", NULL);
  zul_metrics_histogram_record(h, 7.0);
  zul_metrics_histogram_close(h);
  /* The handle is already closed, yet the observer still finds the recorded sample. */
  s = zul_metrics_observer_get_histogram_snapshot(observer, "input_queue_delay", NULL);
  CHECK(s != NULL && zul_metrics_snapshot_get_max(s) == 7.0);
  zul_metrics_snapshot_unref(s);

  ZulThrottler *t = zul_throttler_new(1, 1, 1);
  /* With limits of 1 the first attempt uses up the allowance and an immediate second one is
     refused; user "u" likewise gets a single connection. */
  CHECK(zul_throttler_is_incoming_connection_allowed(t));
  CHECK(!zul_throttler_is_incoming_connection_allowed(t));
  CHECK(zul_throttler_add_user_connection(t, "u"));
  CHECK(!zul_throttler_add_user_connection(t, "u"));
  zul_throttler_unref(t);

  CHECK(g_type_is_a(zul_system_resource_monitor_get_type(), G_TYPE_BOXED));
  return 0;
}
