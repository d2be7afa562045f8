#include "model/options.hpp"

#include <fmt/format.h>

#include "zul/core/enum_text.hpp"

namespace zul::viewer {
namespace {

// The settings' texts, as the defaults and the command line write them.
constexpr auto kOptionsTransportTexts = zul::enum_texts<Transport>({
    {Transport::Auto, "auto"},
    {Transport::Websocket, "websocket"},
    {Transport::Quic, "quic"},
});
static_assert(kOptionsTransportTexts.covers(Transport::Auto, Transport::Quic));
constexpr auto kOptionsProxyTexts = zul::enum_texts<Proxy>({
    {Proxy::None, "none"},
    {Proxy::System, "system"},
    {Proxy::Socksv5, "socksv5"},
    {Proxy::Http, "http"},
    {Proxy::Https, "https"},
});
static_assert(kOptionsProxyTexts.covers(Proxy::None, Proxy::Https));
constexpr auto kOptionsPolicyTexts = zul::enum_texts<CertificatePolicy>({
    {CertificatePolicy::Strict, "strict"},
    {CertificatePolicy::AcceptUntrusted, "accept-untrusted"},
    {CertificatePolicy::AskUser, "ask-user"},
});
static_assert(kOptionsPolicyTexts.covers(CertificatePolicy::Strict, CertificatePolicy::AskUser));
constexpr auto kOptionsClipboardTexts = zul::enum_texts<ClipboardSyncMode>({
    {ClipboardSyncMode::OnFocus, "on-focus"},
    {ClipboardSyncMode::OnConnection, "on-connection"},
});
static_assert(kOptionsClipboardTexts.covers(ClipboardSyncMode::OnFocus, ClipboardSyncMode::OnConnection));
constexpr auto kOptionsGrabTexts = zul::enum_texts<GrabKeyboardMode>({
    {GrabKeyboardMode::Never, "never"},
    {GrabKeyboardMode::OnFullscreen, "onFullscreen"},
    {GrabKeyboardMode::Always, "always"},
});
static_assert(kOptionsGrabTexts.covers(GrabKeyboardMode::Never, GrabKeyboardMode::Always));
constexpr auto kOptionsExtensionsTexts = zul::enum_texts<ExtensionsLoadPolicy>({
    {ExtensionsLoadPolicy::OnlySigned, "only-signed"},
    {ExtensionsLoadPolicy::All, "all"},
});
static_assert(kOptionsExtensionsTexts.covers(ExtensionsLoadPolicy::OnlySigned, ExtensionsLoadPolicy::All));
constexpr auto kOptionsLogLevelTexts = zul::enum_texts<LogLevel>({
    {LogLevel::Error, "error"},
    {LogLevel::Warning, "warning"},
    {LogLevel::Info, "info"},
    {LogLevel::Debug, "debug"},
});
static_assert(kOptionsLogLevelTexts.covers(LogLevel::Error, LogLevel::Debug));

// Blanks other than line breaks: space, tab and the Unicode space
// separators (U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000).
std::size_t options_blank_length(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || c == '\t') return 1;
  auto byte = [&](std::size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  if (c == 0xC2 && byte(1) == 0xA0) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  if (c == 0xE2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xAF)) return 3;
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

std::string_view options_trim_blanks(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    const std::size_t n = options_blank_length(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  // From the end: try each multi-byte form ending at the last byte.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      if (text.size() >= len && options_blank_length(text, text.size() - len) == len) {
        text.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

std::optional<std::uint32_t> options_parse_u32(std::string_view text) {
  text = options_trim_blanks(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string_view trim_horizontal_space(std::string_view text) { return options_trim_blanks(text); }

std::string_view raw_value(Transport value) { return kOptionsTransportTexts.text(value, ""); }
std::string_view raw_value(Proxy value) { return kOptionsProxyTexts.text(value, ""); }
std::string_view raw_value(CertificatePolicy value) { return kOptionsPolicyTexts.text(value, ""); }
std::string_view raw_value(ClipboardSyncMode value) { return kOptionsClipboardTexts.text(value, ""); }
std::string_view raw_value(GrabKeyboardMode value) { return kOptionsGrabTexts.text(value, ""); }
std::string_view raw_value(ExtensionsLoadPolicy value) {
  return kOptionsExtensionsTexts.text(value, "");
}
std::string_view raw_value(LogLevel value) { return kOptionsLogLevelTexts.text(value, ""); }

template <>
std::optional<Transport> from_text<Transport>(std::string_view text) {
  return kOptionsTransportTexts.parse(text);
}
template <>
std::optional<Proxy> from_text<Proxy>(std::string_view text) {
  return kOptionsProxyTexts.parse(text);
}
template <>
std::optional<CertificatePolicy> from_text<CertificatePolicy>(std::string_view text) {
  return kOptionsPolicyTexts.parse(text);
}
template <>
std::optional<ClipboardSyncMode> from_text<ClipboardSyncMode>(std::string_view text) {
  return kOptionsClipboardTexts.parse(text);
}
template <>
std::optional<GrabKeyboardMode> from_text<GrabKeyboardMode>(std::string_view text) {
  return kOptionsGrabTexts.parse(text);
}
template <>
std::optional<ExtensionsLoadPolicy> from_text<ExtensionsLoadPolicy>(std::string_view text) {
  return kOptionsExtensionsTexts.parse(text);
}
template <>
std::optional<LogLevel> from_text<LogLevel>(std::string_view text) {
  return kOptionsLogLevelTexts.parse(text);
}

std::uint32_t sdk_mode(Transport value) {
  switch (value) {
    case Transport::Websocket:
      return 1;
    case Transport::Quic:
      return 2;
    case Transport::Auto:
      break;
  }
  return 0;
}

// By name, so a reordered enumeration cannot change what the client gets.
std::optional<std::uint32_t> sdk_type(Proxy value) {
  switch (value) {
    case Proxy::None:
      return std::nullopt;
    case Proxy::System:
      return 1;
    case Proxy::Socksv5:
      return 2;
    case Proxy::Http:
      return 3;
    case Proxy::Https:
      return 4;
  }
  return std::nullopt;
}

bool has_host_config(Proxy value) {
  return value == Proxy::Socksv5 || value == Proxy::Http || value == Proxy::Https;
}

std::uint32_t sdk_mode(ClipboardSyncMode value) { return value == ClipboardSyncMode::OnConnection ? 1 : 0; }
std::uint32_t sdk_policy(ExtensionsLoadPolicy value) { return value == ExtensionsLoadPolicy::All ? 1 : 0; }
std::uint32_t sdk_level(LogLevel value) {
  switch (value) {
    case LogLevel::Error:
      return 3;
    case LogLevel::Warning:
      return 2;
    case LogLevel::Info:
      return 1;
    case LogLevel::Debug:
      return 0;
  }
  return 1;
}

std::optional<Pair> Pair::from_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::size_t open = text->find('(');
  const std::size_t comma = text->find(',');
  const std::size_t close = text->find(')');
  if (open == std::string_view::npos || comma == std::string_view::npos || close == std::string_view::npos) {
    return std::nullopt;
  }
  if (comma <= open || close <= comma) return std::nullopt;
  const auto first = options_parse_u32(text->substr(open + 1, comma - open - 1));
  const auto second = options_parse_u32(text->substr(comma + 1, close - comma - 1));
  if (!first || !second) return std::nullopt;
  return Pair{*first, *second};
}

std::string Pair::description() const { return fmt::format("({}, {})", first, second); }

}  // namespace zul::viewer
