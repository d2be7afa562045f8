/* Conversion between broken-down UTC times and POSIX seconds over the
 * proleptic Gregorian calendar, limited to the years 0000 to 9999, without the
 * C library's time-zone machinery. */
#ifndef QUZLC_POSIX_TIME_H
#define QUZLC_POSIX_TIME_H

#include <time.h>

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

QUZLC_EXPORT int ZIDUVUD_tm_to_posix(const struct tm *tm, int64_t *out);
QUZLC_EXPORT int ZIDUVUD_posix_to_tm(int64_t time, struct tm *out_tm);
QUZLC_EXPORT int ZIDUVUD_timegm(const struct tm *tm, time_t *out);
QUZLC_EXPORT struct tm *ZIDUVUD_gmtime(const time_t *time, struct tm *out_tm);
QUZLC_EXPORT int ZIDUVUD_gmtime_adj(struct tm *tm, int offset_day, long offset_sec);
QUZLC_EXPORT int ZIDUVUD_gmtime_diff(int *out_days, int *out_secs, const struct tm *from,
                                     const struct tm *to);

QUZLC_END_DECLS

#endif /* QUZLC_POSIX_TIME_H */
