// The values that cross between the framework and the viewer's side of the
// client interface: the error value handed to completion handlers (domain,
// code, user info), text conversions, and the viewer's main queue on which
// every handler runs.
#pragma once

#include <zul/zul-export.h>

#include <glib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <wuk/runtime/bytes.h>

namespace zul::cocoa {

// The one error domain of the interface (reverse-DNS, made from the maker's
// prefix).
ZUL_API const char *error_domain() noexcept;

// The user-info keys the framework sets.
inline constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr std::string_view kDerKey = "der";
inline constexpr std::string_view kFlagsKey = "flags";
// The port the refused certificate was shown on (the web or the QUIC port).
inline constexpr std::string_view kCertificatePortKey = "port";

// One user-info value: a text, bytes (data) or an unsigned number.
using UserInfoValue = std::variant<std::string, wuk::Bytes, std::uint32_t>;

// The error value of the interface: every error carries the domain and its
// message under "NSLocalizedDescription".
struct ZUL_API ObjcError {
  std::string domain;
  std::int32_t code = 0;
  std::map<std::string, UserInfoValue, std::less<>> user_info;

  static ObjcError from_code_and_message(std::int32_t code, std::string_view message);
  // The code from the GError table (domain GIO or other), the GError's message.
  static ObjcError from_glib_error(const GError *error);

  // The "NSLocalizedDescription" text ("" when absent).
  std::string localized_description() const;
  const UserInfoValue *find(std::string_view key) const;
};

// The code `from_glib_error` gives.
std::int32_t map_error_code(const GError *error) noexcept;

// Text of a C string: none for null; bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> string_from_cstring(const char *text);
// The same for a text of known length (the viewer's strings).
std::optional<std::string> string_from_bytes(const char *data, std::size_t len);

// The viewer's main queue: the GLib main context the viewer's main thread
// runs (GLib's global default unless a test installs its own).
GMainContext *main_queue_context() noexcept;
// Installs `context` (a reference is taken; null goes back to the default).
void set_main_queue_context(GMainContext *context) noexcept;
// Runs `job` later on the main queue, never inside this call; jobs run in
// the order they were posted.
void dispatch_to_main(std::function<void()> job);

// Handlers are copied on entry; a required one that is empty is a
// programming error of our own caller: the fatal stop "null block".
void require_block(bool present);

}  // namespace zul::cocoa
