// ALPN names: wire bytes, variant names and the comma-separated lists of
// the configurations.
#include "wuk/quic/alpn.h"

#include <zul/core/utf8.hpp>

#include <wuk/wuk-errors.h>

namespace wuk::quic {

namespace {

constexpr ApplicationProtocol kAlpnAll[] = {ApplicationProtocol::Zul20Basic, ApplicationProtocol::Fwx10,
                                            ApplicationProtocol::WukProbe};

// The first character of text when it is valid UTF-8 white space: its length.
std::size_t alpn_leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const gunichar c = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !g_unichar_isspace(c)) return 0;
  return static_cast<std::size_t>(g_utf8_next_char(text.data()) - text.data());
}

// The last character of text when it is valid UTF-8 white space: its length.
std::size_t alpn_trailing_space(std::string_view text) {
  // A UTF-8 character is at most 4 bytes: find where the last one starts.
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    if ((static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) continue;
    const gunichar c = g_utf8_get_char_validated(tail.data(), static_cast<gssize>(tail.size()));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
    if (g_unichar_to_utf8(c, nullptr) != static_cast<gint>(len) || !g_unichar_isspace(c)) return 0;
    return len;
  }
  return 0;
}

std::string_view alpn_trim(std::string_view text) {
  while (std::size_t n = alpn_leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = alpn_trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace

std::string_view as_bytes(ApplicationProtocol p) noexcept {
  switch (p) {
    case ApplicationProtocol::Zul20Basic: return "zul/20.0";
    case ApplicationProtocol::Fwx10: return "fwx/1.0";
    case ApplicationProtocol::WukProbe: return "wuk/probe";
  }
  return {};
}

std::string_view variant_name(ApplicationProtocol p) noexcept {
  switch (p) {
    case ApplicationProtocol::Zul20Basic: return "Zul20Basic";
    case ApplicationProtocol::Fwx10: return "Fwx10";
    case ApplicationProtocol::WukProbe: return "WukProbe";
  }
  return {};
}

std::optional<ApplicationProtocol> from_bytes(std::string_view bytes) noexcept {
  for (ApplicationProtocol p : kAlpnAll)
    if (bytes == as_bytes(p)) return p;
  return std::nullopt;
}

std::optional<ApplicationProtocol> from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  return from_bytes(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

std::string ParseALPNError::display() const { return "cannot parse ALPN ('" + zul::utf8_lossy(text) + "')"; }

GError *ParseALPNError::into_glib_error() const {
  return g_error_new_literal(wuk_config_error_quark(), 1, display().c_str());
}

Result<ApplicationProtocol, ParseALPNError> from_str(std::string_view text) {
  for (ApplicationProtocol p : kAlpnAll)
    if (text == variant_name(p)) return p;
  return err(ParseALPNError{std::string(text)});
}

Result<std::vector<ApplicationProtocol>, ParseALPNError> parse_alpn_string_list(std::string_view text) {
  std::vector<ApplicationProtocol> list;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = alpn_trim(text.substr(0, comma));
    if (!piece.empty()) {
      auto p = from_str(piece);
      if (p.is_err()) return err(std::move(p).error());
      list.push_back(p.value());
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

std::vector<ApplicationProtocol> default_alpns() { return {ApplicationProtocol::Fwx10, ApplicationProtocol::Zul20Basic}; }

}  // namespace wuk::quic
