// libFuzzer target: a "known_hosts.json" file as the store reads it at start
// (the user's file: anything may have written it), and what a lookup does
// with each record: the host name's canonical form, the record's date and
// its fingerprint as a digest.
//
// Invariants: nothing crashes, leaks or reads out of bounds; a file that
// reads is written back as text that reads as the same records (and is
// written the same again); a fingerprint of 64 hex digits reads as the
// digest that gives it back (lower case); a date that reads is
// not expired the moment it was recorded and is expired 31 days later, and
// the date text the store writes for a time reads back as that time.
//
// Build with clang-16 and -DZUL_BUILD_FUZZERS=ON, target
// zul_known_hosts_fuzzer, seeds in framework/core/session/fuzz/corpus/known_hosts.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wuk/tls/digest.h"
#include "zul/session/certificate_store.hpp"

using namespace zul::session;

namespace {

[[noreturn]] void fail(const char *what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The record's time in microseconds since the epoch, read as the store reads
// it, or none.
std::optional<std::int64_t> recorded_us(const std::string &date) {
  GTimeZone *utc = g_time_zone_new_utc();
  GDateTime *dt = g_date_time_new_from_iso8601(date.c_str(), utc);
  g_time_zone_unref(utc);
  if (!dt) return std::nullopt;
  const std::int64_t us = g_date_time_to_unix(dt) * 1'000'000 + g_date_time_get_microsecond(dt);
  g_date_time_unref(dt);
  return us;
}

void check_record(const std::string &host, const HostData &d) {
  (void)canonical_hostname(host);
  (void)canonical_hostname("[" + host + "]");

  auto digest = wuk::tls::Digest::from_str_fmt(d.fingerprint, wuk::tls::DigestFormat::Hex);
  // (The digest reader is lenient: an odd last digit, or a "+" before a
  // digit, reads as a byte. Only fingerprints of 64 hex digits are checked.)
  const bool hex64 =
      d.fingerprint.size() == 64 && d.fingerprint.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (hex64 && (!digest || digest.value().fmt(wuk::tls::DigestFormat::Hex) != lower(d.fingerprint)))
    fail("a fingerprint does not read as its digest", d.fingerprint);

  const auto at = recorded_us(d.date);
  const auto expired = is_hostdata_expired(d.date, at.value_or(0));
  if (expired.has_value() != at.has_value()) fail("the expiry check reads a date differently", d.date);
  if (!at) {
    if (is_hostdata_valid(d, 0)) fail("an unreadable date is valid", d.date);
    return;
  }
  if (*expired) fail("a record is expired the moment it was recorded", d.date);
  if (!*is_hostdata_expired(d.date, *at + kCertificateValidityUs)) fail("a record is valid after 31 days", d.date);
  if (!is_hostdata_valid(d, *at + kCertificateValidityUs - 1)) fail("a record is not valid within 31 days", d.date);

  // The date the store would write for that time reads back as that time
  // (the store writes the present time: from 1970 on).
  if (*at < 0) return;
  if (auto text = format_hostdata_date(*at)) {
    const auto back = recorded_us(*text);
    if (!back || *back != *at) fail("a written date does not read back as its time", *text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string error;
  auto map = parse_known_hosts(text, &error);
  if (!map) {
    if (error.empty()) fail("an unreadable file without a reason", text);
    return 0;
  }
  for (const auto &[host, d] : *map) check_record(host, d);

  const std::string written = write_known_hosts(*map);
  std::string again_error;
  auto again = parse_known_hosts(written, &again_error);
  if (!again) fail("the written file does not read", again_error);
  if (*again != *map) fail("the written file reads as other records", written);
  if (write_known_hosts(*again) != written) fail("the written file is not written the same again", written);
  return 0;
}
