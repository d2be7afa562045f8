// Shared helpers of the viewer: host names, the UTC time stamps of stored
// files, transfer-list texts and the proxy's display label.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/client_readers.hpp"

namespace zul::viewer {

// True for an IPv4 or IPv6 address text, also in one pair of brackets.
bool is_ip_address(std::string_view text);
// A host as it stands before ":port": an IPv6 address (a scoped one too,
// "fe80::1%eth0") in brackets, "[::1]"; a name, an IPv4 address or a host
// in brackets already as it is. `for_url`: a scope's "%" written "%25", as
// a URL has it ("[fe80::1%25eth0]").
std::string bracketed_host(std::string_view host, bool for_url = false);
// The host and port as a person reads them: "h:8443", "[::1]:8443".
std::string host_and_port(std::string_view host, unsigned port);
// An address unchanged, else the text before the first ".".
std::string short_host(std::string_view host);
// An address unchanged, else the IDNA ASCII form of the name; the text
// unchanged when it does not convert.
std::string punycode_host(std::string_view host);
// A zero-width space between every two characters.
std::string wrappable(std::string_view text);
// Whether the text holds a letter of a script written right to left
// (Hebrew, Arabic, Syriac, Thaana, ...).
bool has_right_to_left(std::string_view text);
// A name set into a text around it (a title, "Reconnecting to NAME…", an
// address): between a first-strong isolate and its pop when it holds a
// right-to-left letter, so that it keeps its own direction and the text's
// other parts theirs (a Hebrew name followed by ":8443" drew the port on
// the name's left, and a Hebrew user name in "zul://USER@host:443" drew
// the host before it); as it is otherwise.
std::string bidi_isolated(std::string_view name);

// At most `max_bytes` bytes of valid UTF-8 (invalid sequences become
// U+FFFD): a longer text is cut at a character's start and ends in "…",
// which the bound includes.
std::string bounded_text(std::string_view text, std::size_t max_bytes);

// "yyyy-MM-ddTHH:mm:ss.SSSSSSZ" in UTC.
std::string utc_timestamp(std::chrono::system_clock::time_point when);

struct TransferNames {
  std::vector<std::string> names;
  std::size_t overflow = 0;
};
// The first `max_count` of the line-feed separated names, and how many more.
TransferNames format_transfer_names(std::string_view text, std::size_t max_count = 3);

// A byte count in decimal units (1 kB = 1,000 bytes); 0 spelled out.
std::string format_file_size(std::uint64_t bytes);
// A day in the local zone as the person's locale writes dates (LC_TIME):
// "Dec 30, 2026" in English and the C locale, the locale's own form
// elsewhere ("30.12.2026" in German, "2026年12月30日" in Japanese).
std::string format_local_day(std::int64_t unix_seconds);
// A modification date in the local zone: medium date and short time, today
// and yesterday named in words.
std::string format_file_date(std::chrono::system_clock::time_point when,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Remaining time: at most two of hours, minutes and seconds, zero units
// left out, whole numbers, then " left" (3,725 s: "1h 2m left").
std::string format_eta(double seconds);

// Display texts of framework status values. Transport: 1 "QUIC", else
// "TCP" (not translated). Network status 0 online, 1 warning, 2 critical.
std::string transport_label(std::uint32_t transport_type);
std::string network_status_label(std::uint32_t status);
std::string network_status_description(std::uint32_t status);
std::string network_status_icon(std::uint32_t status);
std::string virtual_channel_status_label(std::uint32_t status);

// "HTTP (h:3128)", or the type's name alone when there is no host.
std::string proxy_label(const ProxyConfig &proxy);

// A connection URL text fit for a log line: the password of the user part
// and the values of "authToken" and "gatewayToken" read "***".
std::string loggable_url(std::string_view url);

// A random UUID in upper case.
std::string random_uuid();

}  // namespace zul::viewer
