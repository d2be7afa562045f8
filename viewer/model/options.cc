#include "model/options.hpp"

#include <fmt/format.h>

namespace zul::viewer {
namespace {

template <class E, std::size_t N>
std::optional<E> options_lookup(const std::array<std::string_view, N> &texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 3> kOptionsTransportTexts{"auto", "websocket", "quic"};
constexpr std::array<std::string_view, 5> kOptionsProxyTexts{"none", "system", "socksv5", "http", "https"};
constexpr std::array<std::string_view, 3> kOptionsPolicyTexts{"strict", "accept-untrusted", "ask-user"};
constexpr std::array<std::string_view, 2> kOptionsClipboardTexts{"on-focus", "on-connection"};
constexpr std::array<std::string_view, 3> kOptionsGrabTexts{"never", "onFullscreen", "always"};
constexpr std::array<std::string_view, 2> kOptionsExtensionsTexts{"only-signed", "all"};
constexpr std::array<std::string_view, 4> kOptionsLogLevelTexts{"error", "warning", "info", "debug"};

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

std::string_view raw_value(Transport value) { return kOptionsTransportTexts[static_cast<std::size_t>(value)]; }
std::string_view raw_value(Proxy value) { return kOptionsProxyTexts[static_cast<std::size_t>(value)]; }
std::string_view raw_value(CertificatePolicy value) { return kOptionsPolicyTexts[static_cast<std::size_t>(value)]; }
std::string_view raw_value(ClipboardSyncMode value) { return kOptionsClipboardTexts[static_cast<std::size_t>(value)]; }
std::string_view raw_value(GrabKeyboardMode value) { return kOptionsGrabTexts[static_cast<std::size_t>(value)]; }
std::string_view raw_value(ExtensionsLoadPolicy value) {
  return kOptionsExtensionsTexts[static_cast<std::size_t>(value)];
}
std::string_view raw_value(LogLevel value) { return kOptionsLogLevelTexts[static_cast<std::size_t>(value)]; }

template <>
std::optional<Transport> from_text<Transport>(std::string_view text) {
  return options_lookup<Transport>(kOptionsTransportTexts, text);
}
template <>
std::optional<Proxy> from_text<Proxy>(std::string_view text) {
  return options_lookup<Proxy>(kOptionsProxyTexts, text);
}
template <>
std::optional<CertificatePolicy> from_text<CertificatePolicy>(std::string_view text) {
  return options_lookup<CertificatePolicy>(kOptionsPolicyTexts, text);
}
template <>
std::optional<ClipboardSyncMode> from_text<ClipboardSyncMode>(std::string_view text) {
  return options_lookup<ClipboardSyncMode>(kOptionsClipboardTexts, text);
}
template <>
std::optional<GrabKeyboardMode> from_text<GrabKeyboardMode>(std::string_view text) {
  return options_lookup<GrabKeyboardMode>(kOptionsGrabTexts, text);
}
template <>
std::optional<ExtensionsLoadPolicy> from_text<ExtensionsLoadPolicy>(std::string_view text) {
  return options_lookup<ExtensionsLoadPolicy>(kOptionsExtensionsTexts, text);
}
template <>
std::optional<LogLevel> from_text<LogLevel>(std::string_view text) {
  return options_lookup<LogLevel>(kOptionsLogLevelTexts, text);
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
