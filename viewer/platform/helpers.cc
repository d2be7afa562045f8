/*
 * Turns hosts, names, times, sizes and status numbers into the text the viewer shows, stores or
 * logs. The host functions build on one another: host_and_port goes through bracketed_host, while
 * short_host and punycode_host ask is_ip_address first, so that an address they recognise is
 * neither cut at a dot nor converted. The date functions share one day format, which follows the
 * process's LC_TIME locale. Strings that GLib allocates are copied into a std::string and then
 * freed here, so callers own plain values.
 */
#include "platform/helpers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstring>
#include <ctime>

#include <glib.h>

#include <fmt/format.h>

#include "platform/i18n.hpp"
#include "zul/core/enum_text.hpp"
#include "zul/core/ascii.hpp"

namespace zul::viewer {
namespace {

// Strips one pair only: "[::1]" gives "::1", "[[::1]]" gives "[::1]". The result is a view into
// the caller's text. The size test keeps front() and back() off an empty text.
std::string_view helpers_unbracket(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

bool is_ip_address(std::string_view text) {
  // inet_pton reads up to a terminating zero, which a string_view does not promise, hence the
  // copy.
  const std::string bare(helpers_unbracket(text));
  unsigned char buffer[16];
  // The buffer holds the larger result, 16 bytes for IPv6. A scoped address such as "fe80::1%eth0"
  // is accepted by neither call and so counts as no address here.
  return ::inet_pton(AF_INET, bare.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
}

std::string bracketed_host(std::string_view host, bool for_url) {
  // Without a colon the host cannot be IPv6. The empty test comes first because front() needs a
  // character.
  if (host.empty() || host.front() == '[' || host.find(':') == std::string_view::npos) return std::string(host);
  // An IPv6 address, its scope (after "%") left out of the check.
  std::string address(host.substr(0, host.find('%')));
  unsigned char buffer[16];
  // A text with a colon that is no IPv6 address, such as "host:8443", comes back unchanged.
  if (::inet_pton(AF_INET6, address.c_str(), buffer) != 1) return std::string(host);
  std::string out = "[" + address;
  if (const std::size_t scope = host.find('%'); scope != std::string_view::npos)
    out += (for_url ? "%25" : "%") + std::string(host.substr(scope + 1));
  return out + "]";
}

std::string host_and_port(std::string_view host, unsigned port) {
  return bracketed_host(host) + ":" + std::to_string(port);
}

std::string short_host(std::string_view host) {
  if (is_ip_address(host)) return std::string(host);
  return std::string(host.substr(0, host.find('.')));
}

std::string punycode_host(std::string_view host) {
  if (is_ip_address(host) || host.empty()) return std::string(host);
  const std::string text(host);
  char *ascii = g_hostname_to_ascii(text.c_str());
  if (!ascii) return text;
  std::string out = ascii;
  g_free(ascii);
  return out;
}

namespace {

// What joins the character before it into one character as a person sees
// it: combining marks, the joiners, variation selectors, skin tones and the
// tag characters of a subdivision's flag.
bool helpers_extends(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
      return true;
    default:
      break;
  }
  // The joiners, skin tones and tag characters are format or symbol characters in Unicode, not
  // marks, so the category test above does not catch them.
  return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
         (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool helpers_regional_indicator(gunichar c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Whether a break may go between `before` and `c` (`indicators` counts the
// regional indicators in a row up to `before`): inside a character as a
// person sees it there is none, so the name never shows a mark apart
// from its letter, a flag as two letters or a family of emoji apart.
bool helpers_breaks_between(gunichar before, gunichar c, std::size_t indicators) {
  // The joiner U+200D binds on both sides: it extends what precedes it, and nothing may be split
  // off after it.
  if (helpers_extends(c) || before == 0x200D) return false;
  // Two indicators make one flag. In a row of four the count is 1 before the second (no break), 2
  // before the third (break) and 3 before the fourth (no break).
  if (helpers_regional_indicator(before) && helpers_regional_indicator(c)) return indicators % 2 == 0;
  const auto b = g_unichar_break_type(before), t = g_unichar_break_type(c);
  // Hangul syllables written as jamo.
  if (b == G_UNICODE_BREAK_HANGUL_L_JAMO &&
      (t == G_UNICODE_BREAK_HANGUL_L_JAMO || t == G_UNICODE_BREAK_HANGUL_V_JAMO ||
       t == G_UNICODE_BREAK_HANGUL_LV_SYLLABLE || t == G_UNICODE_BREAK_HANGUL_LVT_SYLLABLE))
    return false;
  // A syllable that ends in its vowel can still take a vowel or a final consonant. One that
  // already has its final, tested next, can take only further finals.
  if ((b == G_UNICODE_BREAK_HANGUL_LV_SYLLABLE || b == G_UNICODE_BREAK_HANGUL_V_JAMO) &&
      (t == G_UNICODE_BREAK_HANGUL_V_JAMO || t == G_UNICODE_BREAK_HANGUL_T_JAMO))
    return false;
  if ((b == G_UNICODE_BREAK_HANGUL_LVT_SYLLABLE || b == G_UNICODE_BREAK_HANGUL_T_JAMO) &&
      t == G_UNICODE_BREAK_HANGUL_T_JAMO)
    return false;
  return !(before == '\r' && c == '\n');
}

}  // namespace

std::string wrappable(std::string_view text) {
  std::string out;
  const char *p = text.data();
  const char *end = p + text.size();
  gunichar before = 0;
  std::size_t indicators = 0;
  while (p < end) {
    // GLib returns null when no further character starts before the end, so the last piece runs to
    // the end of the text.
    const char *next = g_utf8_find_next_char(p, end);
    if (!next) next = end;
    // The two values excluded below are GLib's answers for an invalid and for an incomplete
    // sequence. Such bytes are copied unchanged and treated as a unit of their own.
    const gunichar c = g_utf8_get_char_validated(p, next - p);
    const bool valid = c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2);
    // No break goes before the first character. A `before` of 0 here means that the previous piece
    // was invalid, and then a break is allowed.
    if (!out.empty() && (!valid || before == 0 || helpers_breaks_between(before, c, indicators))) out += "\xE2\x80\x8B";
    // Updated only after the decision above, which needs the count up to `before` without `c`.
    indicators = valid && helpers_regional_indicator(c) ? indicators + 1 : 0;
    before = valid ? c : 0;
    out.append(p, next);
    p = next;
  }
  return out;
}

bool has_right_to_left(std::string_view text) {
  const char *p = text.data();
  const char *end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    // The scan ends at the first invalid sequence with "no", and the rest of the text is not
    // looked at.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    // The blocks of the scripts written right to left.
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
        (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF))
      return true;
    // g_utf8_next_char trusts the lead byte for the length, which holds because the character was
    // validated above.
    p = g_utf8_next_char(p);
  }
  return false;
}

std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  // Repaired before measuring, because a bad byte replaced by the three-byte U+FFFD can make the
  // text longer than its input.
  gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  if (out.size() <= max_bytes) return out;
  static constexpr std::string_view kEllipsis = "\u2026";
  // Room is kept for the three bytes of the ellipsis: "abcdefgh" with a bound of 6 is cut at 3 and
  // becomes "abc…". The text is longer than the bound here, so out[cut] exists.
  std::size_t cut = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
  // Back to the first byte of a character.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  // With a bound of 1 or 2 the ellipsis does not fit, and the result is empty.
  if (max_bytes >= kEllipsis.size()) out += kEllipsis;
  return out;
}

std::string bidi_isolated(std::string_view name) {
  // Names without right-to-left letters get no invisible characters, so they still compare and
  // copy as typed.
  if (!has_right_to_left(name)) return std::string(name);
  return "\u2068" + std::string(name) + "\u2069";
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  // Integer division rounds towards zero, so times before 1970 need one second less. For -1
  // microsecond this gives second -1 and fraction 999999, which prints as
  // 1969-12-31T23:59:59.999999Z.
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0));
  const long fraction = static_cast<long>(((micros % 1000000) + 1000000) % 1000000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

TransferNames format_transfer_names(std::string_view text, std::size_t max_count) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    // An empty text gives one empty name, and a line feed at the end adds an empty last one; both
    // are counted.
    pieces.emplace_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  TransferNames out;
  const std::size_t shown = std::min(pieces.size(), max_count);
  out.names.assign(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(shown));
  // Four names with a max_count of 3 give three names and an overflow of 1.
  out.overflow = pieces.size() - shown;
  return out;
}

std::string format_file_size(std::uint64_t bytes) {
  if (bytes == 0) return tr("Zero bytes");
  char *text = g_format_size_full(bytes, G_FORMAT_SIZE_DEFAULT);
  std::string out = text;
  g_free(text);
  return out;
}

namespace {

// English's medium date where the person reads English dates; the locale's
// date form (its "%x") elsewhere: the month's abbreviation in English order
// read "Dez 30, 2026" in German and "12月 30, 2026" in Japanese.
std::string helpers_day_text(GDateTime *date) {
  // A null second argument only asks for the current locale and changes nothing.
  const char *time_locale = std::setlocale(LC_TIME, nullptr);
  const std::string_view name = time_locale ? time_locale : "C";
  const bool english = name == "C" || name == "POSIX" || name.starts_with("C.") || name.starts_with("en_") ||
                       name == "en";
  char *text = g_date_time_format(date, english ? "%b %-d, %Y" : "%x");
  // GLib returns null when it cannot format the date. The text is then empty, and format_local_day
  // shows "?" for it.
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

std::string format_local_day(std::int64_t unix_seconds) {
  GDateTime *date = g_date_time_new_from_unix_local(unix_seconds);
  // GLib gives no date for a time outside the range it can represent.
  if (!date) return "?";
  std::string out = helpers_day_text(date);
  g_date_time_unref(date);
  return out.empty() ? "?" : out;
}

std::string format_file_date(std::chrono::system_clock::time_point when, std::chrono::system_clock::time_point now) {
  auto local = [](std::chrono::system_clock::time_point t) {
    return g_date_time_new_from_unix_local(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  GDateTime *date = local(when);
  GDateTime *today = local(now);
  // Either date may be missing on its own, so each is released only if it exists.
  if (!date || !today) {
    if (date) g_date_time_unref(date);
    if (today) g_date_time_unref(today);
    return {};
  }
  // A calendar step rather than 24 hours, so a day of 23 or 25 hours at a clock change does not
  // shift it.
  GDateTime *yesterday = g_date_time_add_days(today, -1);
  auto same_day = [](GDateTime *a, GDateTime *b) {
    // The year is compared too, so 1 January finds 31 December of the previous year as yesterday
    // and not the same day number of another year.
    return g_date_time_get_year(a) == g_date_time_get_year(b) &&
           g_date_time_get_day_of_year(a) == g_date_time_get_day_of_year(b);
  };
  char *time_text = g_date_time_format(date, "%H:%M");
  std::string day;
  if (same_day(date, today)) {
    day = tr("Today");
  } else if (same_day(date, yesterday)) {
    day = tr("Yesterday");
  } else {
    day = helpers_day_text(date);
  }
  std::string out = day + ", " + (time_text ? time_text : "");
  g_free(time_text);
  g_date_time_unref(yesterday);
  g_date_time_unref(today);
  g_date_time_unref(date);
  return out;
}

std::string format_eta(double seconds) {
  // Negative values and NaN fail the comparison and count as 0, which avoids an undefined
  // conversion to an unsigned integer.
  const auto total = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  const std::uint64_t units[] = {total / 3600, total % 3600 / 60, total % 60};
  const char *names[] = {"h", "m", "s"};
  std::string out;
  int shown = 0;
  // Leading zero units are skipped and at most two are written: 59 s gives "59s", while 3,605 s
  // gives "1h", because its zero minutes end the text before the seconds.
  for (int i = 0; i < 3 && shown < 2; ++i) {
    if (units[i] == 0) {
      if (shown > 0) break;  // a zero unit after a shown one ends the text
      continue;
    }
    out += fmt::format("{}{}{}", shown ? " " : "", units[i], names[i]);
    ++shown;
  }
  if (out.empty()) out = "0s";
  return out + " " + tr("left");
}

std::string transport_label(std::uint32_t transport_type) { return transport_type == 1 ? "QUIC" : "TCP"; }

std::string network_status_label(std::uint32_t status) {
  // Numbers other than 1 and 2 read as healthy, as they do in the description and the icon below.
  // The three must keep the same mapping.
  return tr(status == 1 ? "Unstable" : status == 2 ? "Offline" : "Healthy");
}

std::string network_status_description(std::uint32_t status) {
  return tr(status == 1   ? "Your network connection may cause some issues."
            : status == 2 ? "There are problems with your network connection."
                          : "Your network connection looks good.");
}

// An icon name, not a text for people, so it is not translated.
std::string network_status_icon(std::uint32_t status) {
  return status == 1 ? "exclamationmark.triangle" : status == 2 ? "xmark.diamond" : "checkmark.circle";
}

std::string virtual_channel_status_label(std::uint32_t status) { return tr(status == 1 ? "Connected" : "Waiting"); }

// The proxy types by the client's numbers.
constexpr auto kHelpersProxyNames = zul::enum_texts<std::uint32_t>({
    {0, "None"}, {1, "System"}, {2, "SOCKS"}, {3, "HTTP"}, {4, "HTTPS"},
});

std::string proxy_label(const ProxyConfig &proxy) {
  std::string out(kHelpersProxyNames.text(proxy.type, "None"));
  // Only SOCKS, HTTP and HTTPS go through the host they carry: the system's
  // proxy is the desktop's choice, and the stored host and port (the
  // settings' defaults, 127.0.0.1:1080) are not where the session went.
  const bool own_host = proxy.type >= 2 && proxy.type <= 4;
  if (own_host && proxy.host && !proxy.host->empty()) out += fmt::format(" ({}:{})", *proxy.host, proxy.port);
  return out;
}

std::string loggable_url(std::string_view url) {
  std::string out(url);
  // The user part's password: between the first ":" after "//" and the "@"
  // that ends the authority's user part.
  const std::size_t scheme = out.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  if (scheme == std::string::npos) {
    // A link mistyped ("zul//user:password@host", "zul:/..."), or only
    // its authority left (a file name): the user part begins after the
    // last slash before its "@".
    const std::size_t first_at = out.find('@');
    const std::size_t slash = first_at == std::string::npos ? std::string::npos : out.rfind('/', first_at);
    if (slash != std::string::npos) start = slash + 1;
  }
  // The authority ends at the first "/", "?" or "#", so an "@" further on in the path or query is
  // not taken for the end of the user part.
  const std::size_t authority_end = std::min(out.find_first_of("/?#", start), out.size());
  // The last "@" counts, so a password that itself holds an "@" is masked whole. The test for 0
  // keeps the subtraction from wrapping round.
  const std::size_t at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at != std::string::npos && at >= start && at < authority_end) {
    const std::size_t colon = out.find(':', start);
    // A colon after the "@" belongs to the port, so "ann@h:443" stays as it is.
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  for (const char *name : {"authToken=", "gatewayToken="}) {
    const std::size_t query = out.find('?');
    if (query == std::string::npos) break;
    std::size_t at_key = query;
    while ((at_key = out.find(name, at_key)) != std::string::npos) {
      // The search starts at the "?", and a name begins with a letter, so a match lies at least
      // one character after it and this index is valid.
      const char before = out[at_key - 1];
      const std::size_t value = at_key + std::strlen(name);
      // The name must start a parameter: in "?xauthToken=1" the match is the tail of another name
      // and is passed over.
      if (before != '?' && before != '&') {
        at_key = value;
        continue;
      }
      const std::size_t end = std::min(out.find_first_of("&#", value), out.size());
      out.replace(value, end - value, "***");
      // Continues after the three asterisks, as the replacement may have changed the text's
      // length. A repeated parameter is masked as well.
      at_key = value + 3;
    }
  }
  return out;
}

std::string random_uuid() {
  char *uuid = g_uuid_string_random();
  std::string out = zul::ascii_upper(uuid);
  g_free(uuid);
  return out;
}

}  // namespace zul::viewer
