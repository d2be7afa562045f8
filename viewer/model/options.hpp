// The viewer's option values with a fixed set of choices. The text form of
// each is shared by the command line, connection files, URLs and the user
// defaults, so a value written by one source reads back in the others. Texts
// compare exactly: a caller that accepts other letter cases lowers first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zul::viewer {

enum class Transport { Auto, Websocket, Quic };
enum class Proxy { None, System, Socksv5, Http, Https };
enum class CertificatePolicy { Strict, AcceptUntrusted, AskUser };
enum class ClipboardSyncMode { OnFocus, OnConnection };
enum class FullscreenMode { None, Fullscreen, AllMonitors };
enum class GrabKeyboardMode { Never, OnFullscreen, Always };
enum class ExtensionsLoadPolicy { OnlySigned, All };
enum class LogLevel { Error, Warning, Info, Debug };

// The text of each case; from_text gives the case whose text equals the
// given one exactly, or none.
std::string_view raw_value(Transport value);
std::string_view raw_value(Proxy value);
std::string_view raw_value(CertificatePolicy value);
std::string_view raw_value(ClipboardSyncMode value);
std::string_view raw_value(GrabKeyboardMode value);
std::string_view raw_value(ExtensionsLoadPolicy value);
std::string_view raw_value(LogLevel value);

template <class E>
std::optional<E> from_text(std::string_view text);
template <>
std::optional<Transport> from_text<Transport>(std::string_view text);
template <>
std::optional<Proxy> from_text<Proxy>(std::string_view text);
template <>
std::optional<CertificatePolicy> from_text<CertificatePolicy>(std::string_view text);
template <>
std::optional<ClipboardSyncMode> from_text<ClipboardSyncMode>(std::string_view text);
template <>
std::optional<GrabKeyboardMode> from_text<GrabKeyboardMode>(std::string_view text);
template <>
std::optional<ExtensionsLoadPolicy> from_text<ExtensionsLoadPolicy>(std::string_view text);
template <>
std::optional<LogLevel> from_text<LogLevel>(std::string_view text);

// All cases in declaration order (the enumerations the viewer lists).
inline constexpr std::array<Transport, 3> kAllTransports{Transport::Auto, Transport::Websocket,
                                                         Transport::Quic};
inline constexpr std::array<CertificatePolicy, 3> kAllCertificatePolicies{
    CertificatePolicy::Strict, CertificatePolicy::AcceptUntrusted, CertificatePolicy::AskUser};
inline constexpr std::array<ClipboardSyncMode, 2> kAllClipboardSyncModes{
    ClipboardSyncMode::OnFocus, ClipboardSyncMode::OnConnection};
inline constexpr std::array<GrabKeyboardMode, 3> kAllGrabKeyboardModes{
    GrabKeyboardMode::Never, GrabKeyboardMode::OnFullscreen, GrabKeyboardMode::Always};
inline constexpr std::array<ExtensionsLoadPolicy, 2> kAllExtensionsLoadPolicies{
    ExtensionsLoadPolicy::OnlySigned, ExtensionsLoadPolicy::All};
inline constexpr std::array<LogLevel, 4> kAllLogLevels{LogLevel::Error, LogLevel::Warning,
                                                       LogLevel::Info, LogLevel::Debug};

// The client interface's numbers. Proxy none is no configuration at all,
// never the number 0. Log levels run the other way round: debug 0 .. error 3.
std::uint32_t sdk_mode(Transport value);
std::optional<std::uint32_t> sdk_type(Proxy value);
bool has_host_config(Proxy value);
std::uint32_t sdk_mode(ClipboardSyncMode value);
std::uint32_t sdk_policy(ExtensionsLoadPolicy value);
std::uint32_t sdk_level(LogLevel value);

// The text without the horizontal blanks at both ends: spaces, tabs and the
// other Unicode space separators, never line breaks.
std::string_view trim_horizontal_space(std::string_view text);

// Two unsigned numbers with the text form "(first, second)".
struct Pair {
  std::uint32_t first = 0;
  std::uint32_t second = 0;

  // Text: anything, "(", a number, ",", a number, ")", anything; the numbers
  // may have blanks around them, a "+" sign, and "-" only before zero.
  static std::optional<Pair> from_text(std::optional<std::string_view> text);
  std::string description() const;
  bool operator==(const Pair &) const = default;
};

}  // namespace zul::viewer

template <>
struct std::hash<zul::viewer::Pair> {
  std::size_t operator()(const zul::viewer::Pair &pair) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{pair.first} << 32) | pair.second);
  }
};
