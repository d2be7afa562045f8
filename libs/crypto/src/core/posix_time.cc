// Calendar conversion over the proleptic Gregorian calendar, years 0000 to
// 9999, with the era algorithm (400-year cycles of 146097 days, years that
// start on 1 March).
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/posix_time.h>

namespace {

// Converts between struct tm and seconds since 1970-01-01 using integer arithmetic alone, with no
// time zone involved. Calendar fields are validated before they are converted and seconds are
// range-checked before they are split, so years outside 0 to 9999 fail in both directions.
// Adjusting a time and taking a difference both go through the seconds value.
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMinTime = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kMaxTime = 253402300799;  // 9999-12-31T23:59:59Z

bool is_leap_year(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int64_t year, int month /* 1..12 */) {
  if (month == 2) return is_leap_year(year) ? 29 : 28;
  if (month == 4 || month == 6 || month == 9 || month == 11) return 30;
  return 31;
}

// Days from 1970-01-01 to year-month-day (month 1..12).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to round down: year -1 gives
  // era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                  // [0, 399]
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // [0, 146096]
  // Moves the origin from 0000-03-01 to 1970-01-01. That date itself has era 4 and doe 135080, and
  // 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t *out_y, int64_t *out_m, int64_t *out_d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year. The last term matters only for
  // doe 146096, the era's final day, which would otherwise yield year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *out_d = doy - (153 * mp + 2) / 5 + 1;
  *out_m = mp < 10 ? mp + 3 : mp - 9;
  *out_y = yoe + era * 400 + (*out_m <= 2);
}

// Out-of-range fields are rejected, not normalised, and so is a leap second of 60. The weekday,
// day of year and daylight saving fields are not looked at.
bool valid_tm(const struct tm *tm) {
  const int64_t year = static_cast<int64_t>(tm->tm_year) + 1900;
  if (year < 0 || year > 9999) return false;
  if (tm->tm_mon < 0 || tm->tm_mon > 11) return false;
  if (tm->tm_mday < 1 || tm->tm_mday > days_in_month(year, tm->tm_mon + 1)) return false;
  if (tm->tm_hour < 0 || tm->tm_hour > 23) return false;
  if (tm->tm_min < 0 || tm->tm_min > 59) return false;
  if (tm->tm_sec < 0 || tm->tm_sec > 59) return false;
  return true;
}

}  // namespace

extern "C" {

int ZIDUVUD_tm_to_posix(const struct tm *tm, int64_t *out) {
  if (!valid_tm(tm)) return 0;
  const int64_t days =
      days_from_civil(static_cast<int64_t>(tm->tm_year) + 1900, tm->tm_mon + 1, tm->tm_mday);
  *out = days * kSecondsPerDay + tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec;
  return 1;
}

int ZIDUVUD_posix_to_tm(int64_t time, struct tm *out_tm) {
  if (out_tm == nullptr) {
    ZIDUVUD_PUT_ERROR(ASN1, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (time < kMinTime || time > kMaxTime) return 0;
  int64_t days = time / kSecondsPerDay;
  int64_t secs = time % kSecondsPerDay;
  // A time before 1970 leaves a negative remainder: -1 splits into day 0 and second -1, which
  // becomes day -1 and second 86399, or 23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    days--;
  }
  int64_t y, m, d;
  civil_from_days(days, &y, &m, &d);
  // Fields not assigned below, such as tm_wday and tm_yday, stay 0.
  memset(out_tm, 0, sizeof(*out_tm));
  out_tm->tm_year = static_cast<int>(y - 1900);
  out_tm->tm_mon = static_cast<int>(m - 1);
  out_tm->tm_mday = static_cast<int>(d);
  out_tm->tm_hour = static_cast<int>(secs / 3600);
  out_tm->tm_min = static_cast<int>((secs / 60) % 60);
  out_tm->tm_sec = static_cast<int>(secs % 60);
  return 1;
}

int ZIDUVUD_timegm(const struct tm *tm, time_t *out) {
  int64_t posix;
  if (!ZIDUVUD_tm_to_posix(tm, &posix)) return 0;
  *out = static_cast<time_t>(posix);
  return 1;
}

struct tm *ZIDUVUD_gmtime(const time_t *time, struct tm *out_tm) {
  if (!ZIDUVUD_posix_to_tm(static_cast<int64_t>(*time), out_tm)) return nullptr;
  return out_tm;
}

int ZIDUVUD_gmtime_adj(struct tm *tm, int offset_day, long offset_sec) {
  int64_t posix;
  if (!ZIDUVUD_tm_to_posix(tm, &posix)) return 0;
  // An int number of days times 86400 fits in 64 bits; only the additions below need overflow
  // checks.
  const int64_t day_secs = static_cast<int64_t>(offset_day) * kSecondsPerDay;
  int64_t offset, result;
  if (__builtin_add_overflow(day_secs, static_cast<int64_t>(offset_sec), &offset)) return 0;
  if (__builtin_add_overflow(posix, offset, &result)) return 0;
  // The result is built in a local, so *tm keeps its old value on failure.
  struct tm out;
  if (!ZIDUVUD_posix_to_tm(result, &out)) return 0;
  *tm = out;
  return 1;
}

// Days and seconds carry the same sign or are 0: 90000 seconds forward gives 1 and 3600, and 90000
// back gives -1 and -3600.
int ZIDUVUD_gmtime_diff(int *out_days, int *out_secs, const struct tm *from, const struct tm *to) {
  int64_t time_from, time_to;
  if (!ZIDUVUD_tm_to_posix(from, &time_from) || !ZIDUVUD_tm_to_posix(to, &time_to)) return 0;
  // Both values lie in the valid range, so the difference cannot overflow and
  // the day count fits an int.
  const int64_t diff = time_to - time_from;
  *out_days = static_cast<int>(diff / kSecondsPerDay);
  *out_secs = static_cast<int>(diff % kSecondsPerDay);
  return 1;
}

}  // extern "C"
