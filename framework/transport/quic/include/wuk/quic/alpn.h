// The application protocols a QUIC connection of the transport negotiates
// through ALPN. Each has a wire name (the ALPN bytes) and a variant name
// (what configuration lists, parsing and display use); the two are never
// interchangeable.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wuk/runtime/result.h"

namespace wuk::quic {

enum class ApplicationProtocol : std::uint8_t { Zul20Basic = 0, Fwx10 = 1, WukProbe = 2 };

// "zul/20.0", "fwx/1.0", "wuk/probe".
std::string_view as_bytes(ApplicationProtocol p) noexcept;
// "Zul20Basic", "Fwx10", "WukProbe".
std::string_view variant_name(ApplicationProtocol p) noexcept;
// The protocol whose wire name is exactly these bytes (case-sensitive), or none.
std::optional<ApplicationProtocol> from_bytes(std::span<const std::uint8_t> bytes) noexcept;
std::optional<ApplicationProtocol> from_bytes(std::string_view bytes) noexcept;

// A variant name that did not parse, as it was given (after trimming, in lists).
struct ParseALPNError {
  std::string text;
  // "cannot parse ALPN ('...')".
  std::string display() const;
  // wuk-config-error-quark code 1 with the display text (transfer full).
  GError *into_glib_error() const;
};

// Exactly a variant name: no trimming, case matters.
Result<ApplicationProtocol, ParseALPNError> from_str(std::string_view text);

// Comma-separated variant names; blanks around each are dropped, empty items
// skipped (so an empty text is an empty list). The first bad item stops the
// parse.
Result<std::vector<ApplicationProtocol>, ParseALPNError> parse_alpn_string_list(std::string_view text);

// What a new connector or acceptor offers: Fwx10, then Zul20Basic.
std::vector<ApplicationProtocol> default_alpns();

// Whether a connection that negotiated this protocol carries unreliable
// messages as DATAGRAM frames.
constexpr bool supports_datagrams(ApplicationProtocol p) noexcept { return p == ApplicationProtocol::Fwx10; }

}  // namespace wuk::quic
