// The known-hosts file's format: reading it (the user's file, which anything
// may have written), writing it, and the host names and dates in it. Apart
// from the store so that its fuzz target links only the reader.
#include <cstdio>
#include <set>

#include <glib.h>
#include <nlohmann/json.hpp>

#include <zul/log.hpp>

#include "wuk/net/names.h"
#include "zul/session/certificate_store.hpp"

namespace zul::session {

namespace {
constexpr std::string_view kKnownHostsTarget = "ZUL:certificate-store";
}  // namespace

// Brings the spellings of a host to one form, so that keys can be compared as text. Brackets come
// off first: "[::1]" and "::1" both reach the parser as "::1". Text the parser refuses is kept
// with its ASCII letters lowercased, so there is a result for any input.
std::string canonical_hostname(std::string_view host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto name = wuk::net::ServerName::parse(host);
  if (name) return name.value().to_string();
  std::string out(host);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string host_port_key(std::string_view host, std::uint16_t port) {
  const std::string canonical = canonical_hostname(host);
  const bool ipv6 = canonical.find(':') != std::string::npos;
  // IPv6 gets its brackets back so that the port can be told from the address: "::1" and 443 give
  // "[::1]:443", "example.com" gives "example.com:443".
  return (ipv6 ? "[" + canonical + "]" : canonical) + ":" + std::to_string(port);
}

namespace {
// Microseconds since the epoch of a record's date, none when unreadable.
std::optional<std::int64_t> hostdata_time_us(std::string_view date) {
  std::string text(date);
  GTimeZone *utc = g_time_zone_new_utc();
  // UTC applies only to a date that names no offset of its own.
  GDateTime *dt = g_date_time_new_from_iso8601(text.c_str(), utc);
  g_time_zone_unref(utc);
  if (!dt) return std::nullopt;
  std::int64_t recorded = g_date_time_to_unix(dt) * 1'000'000 + g_date_time_get_microsecond(dt);
  g_date_time_unref(dt);
  return recorded;
}
}  // namespace

std::optional<bool> is_hostdata_expired(std::string_view date, std::int64_t now_us) {
  auto recorded = hostdata_time_us(date);
  if (!recorded) return std::nullopt;
  // In whole microseconds this means an age of at least kCertificateValidityUs, so a record
  // exactly that old has expired. A date in the future gives a negative age and hasn't.
  return now_us - *recorded > kCertificateValidityUs - 1;
}

bool expired_since_trusted(const HostData &record, const Certificate &cert, std::int64_t now_us) {
  constexpr std::int64_t kUsPerSecond = 1'000'000;
  auto trusted = hostdata_time_us(record.date);
  if (!trusted) return false;
  const std::int64_t not_after_us = cert.not_after() * kUsPerSecond;
  // True when the end of validity lies between the trust and now. For a certificate ending at
  // second 100 with the clock at 110, a record made at 90 gives true and one made at 105 gives
  // false.
  return not_after_us < now_us && *trusted <= not_after_us;
}

bool is_hostdata_valid(const HostData &data, std::int64_t now_us) {
  auto expired = is_hostdata_expired(data.date, now_us);
  if (!expired) {
    ZUL_LOG_DEBUG(kKnownHostsTarget, "Ignoring a certificate with an invalid date: '{}'", data.date);
    return false;
  }
  if (*expired) {
    ZUL_LOG_DEBUG(kKnownHostsTarget, "Ignoring the certificate stored on '{}': too old", data.date);
    return false;
  }
  return true;
}

std::optional<std::string> format_hostdata_date(std::int64_t us) {
  std::int64_t secs = us / 1'000'000, micro = us % 1'000'000;
  // Division rounds toward zero, so a time before 1970 can leave a negative rest: -1 splits into 0
  // and -1, corrected to second -1 and 999999 microseconds.
  if (micro < 0) {
    micro += 1'000'000;
    secs -= 1;
  }
  GDateTime *dt = g_date_time_new_from_unix_utc(secs);
  if (!dt) return std::nullopt;
  gchar *base = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S");
  g_date_time_unref(dt);
  if (!base) return std::nullopt;
  std::string out = base;
  g_free(base);
  // Whole seconds get no fraction; 5 microseconds give ".000005".
  if (micro != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06d", static_cast<int>(micro));
    out += frac;
  }
  return out + "Z";
}

// One bad record refuses the whole file. The reason goes to error, which must not be null.
std::optional<KnownHosts> parse_known_hosts(std::string_view text, std::string *error) {
  using json = nlohmann::json;
  // Duplicate "date" or "fingerprint" members inside one record make the
  // file unreadable; the parser itself would keep the last one.
  std::set<std::string> record_keys;
  bool duplicate = false;
  auto callback = [&](int depth, json::parse_event_t event, json &parsed) {
    // The root object starts at depth 0, a record at depth 1, and the record's keys come at depth
    // 2. Names are thus gathered per record, and host names aren't looked at.
    if (event == json::parse_event_t::object_start && depth == 1) record_keys.clear();
    if (event == json::parse_event_t::key && depth == 2) {
      auto k = parsed.get<std::string>();
      if ((k == "date" || k == "fingerprint") && !record_keys.insert(k).second) duplicate = true;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const json::exception &e) {
    *error = e.what();
    return std::nullopt;
  }
  if (duplicate) {
    *error = "duplicate field in a known-hosts record";
    return std::nullopt;
  }
  if (!doc.is_object()) {
    *error = "the known-hosts file must hold a JSON object";
    return std::nullopt;
  }
  KnownHosts out;
  for (auto &[host, record] : doc.items()) {
    HostData d;
    if (record.is_object()) {
      auto date = record.find("date");
      auto fp = record.find("fingerprint");
      if (date == record.end() || fp == record.end()) {
        *error = "missing field in the record of '" + host + "'";
        return std::nullopt;
      }
      if (!date->is_string() || !fp->is_string()) {
        *error = "invalid type in the record of '" + host + "'";
        return std::nullopt;
      }
      d = {date->get<std::string>(), fp->get<std::string>()};
    } else if (record.is_array() && record.size() == 2 && record[0].is_string() && record[1].is_string()) {
      // The array form has the date first, then the fingerprint.
      d = {record[0].get<std::string>(), record[1].get<std::string>()};
    } else {
      *error = "invalid record for '" + host + "'";
      return std::nullopt;
    }
    out[host] = std::move(d);
  }
  return out;
}

std::string write_known_hosts(const KnownHosts &map) {
  if (map.empty()) return "{}";
  auto str = [](const std::string &s) {
    // Bytes that aren't valid UTF-8 are replaced; the default handler would throw.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = "{\n";
  std::size_t i = 0;
  for (const auto &[host, d] : map) {
    out += "  " + str(host) + ": {\n";
    out += "    \"date\": " + str(d.date) + ",\n";
    out += "    \"fingerprint\": " + str(d.fingerprint) + "\n";
    // The last record gets no comma, which JSON doesn't allow there.
    out += ++i < map.size() ? "  },\n" : "  }\n";
  }
  return out + "}";
}

}  // namespace zul::session
