// Resources the server offers for download (print jobs, pushed files) and
// the pieces a download is built from: the resource identifier, the URL it
// is fetched from, the download errors with their GError form, the safe
// local file name and the names tried when the wanted one is taken.
//
// Everything here is a plain value or a pure function; the asynchronous
// steps live in resource_download.hpp and the handler in
// resource_handler.hpp. Log target: "ZUL:resource-handler".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include <wuk/runtime/result.h>
#include <zul/zul-main-channel.h>

#include "zul/session/download_name.hpp"

namespace zul::session {

inline constexpr std::string_view kResourceLogTarget = "ZUL:resource-handler";

// The C interface's ZulResourceDomain as a C++ enumeration (the same values).
enum class ResourceDomain : std::uint8_t {
  File = ZUL_RESOURCE_DOMAIN_FILE,
  Printer = ZUL_RESOURCE_DOMAIN_PRINTER,
};
inline ZulResourceDomain to_c(ResourceDomain domain) noexcept { return static_cast<ZulResourceDomain>(domain); }
inline ResourceDomain from_c(ZulResourceDomain domain) noexcept {
  return domain == ZUL_RESOURCE_DOMAIN_PRINTER ? ResourceDomain::Printer : ResourceDomain::File;
}

// "file", "printer"; the second path segment of a resource URL.
std::string_view to_text(ResourceDomain domain) noexcept;
// Exactly "file" or "printer"; anything else gives the error text
// "Unsupported resource domain '<text>'".
wuk::Result<ResourceDomain, std::string> resource_domain_from_str(std::string_view text);

// One server resource: its domain and its identifier (UTF-8 text).
struct Resource {
  ResourceDomain domain = ResourceDomain::File;
  std::string id;

  Resource() = default;
  Resource(ResourceDomain d, std::string identifier) : domain(d), id(std::move(identifier)) {}

  // "<domain>:<id>", e.g. "printer:17".
  std::string to_string() const;
  friend bool operator==(const Resource &, const Resource &) = default;
};

struct ResourceHash {
  std::size_t operator()(const Resource &r) const noexcept;
};

// The failure of the save step of a download. `cause` is the carried
// error's own text; `io_code` is the GIO code of the operating-system error
// number when the failure carries one.
struct DownloadError {
  enum class Kind : std::uint8_t { CreatePartFile, ReadBody, WriteBody, Incomplete, RenamePartFile };

  Kind kind = Kind::ReadBody;
  std::string cause;
  std::optional<GIOErrorEnum> io_code;
  std::uint64_t transferred = 0;  // Incomplete only
  std::uint64_t expected = 0;     // Incomplete only

  static DownloadError incomplete(std::uint64_t transferred, std::uint64_t expected);

  // "Unable to create partial file: {}", "error reading HTTP body response: {}",
  // "error writing HTTP body response: {}", "Download failed: transferred {} / {} bytes",
  // "Unable to rename partial file: {}".
  std::string text() const;
  // G_IO_ERROR with the kind's text; the code of the operating-system error
  // for the file kinds that carry one, G_IO_ERROR_FAILED otherwise.
  GError *to_gerror() const;
};

// An operating-system error as the download steps carry it: the system's
// text followed by " (os error N)", and the GIO code of the number.
struct OsError {
  std::string text;
  std::optional<GIOErrorEnum> io_code;  // none for errors made up here

  static OsError from_errno(int errnum);
  static OsError custom(std::string text) { return OsError{std::move(text), std::nullopt}; }
};

// The base URL of a server's resources: "https://" host ":" port, the web
// URL path (may be empty) and "/resource". An IPv6 address is bracketed.
std::string resource_base_url(std::string_view host, std::uint16_t web_port, std::string_view web_url_path);

// The URL of one resource: base URL / domain / session id / connection id /
// resource id. The session id is written in standard base64 (padding kept),
// escaped where the base64 alphabet holds a character that would end the
// path segment ("/" becomes "%2F"); the resource id has every byte but ASCII
// letters and digits percent-encoded (upper-case hex).
std::string resource_url(std::string_view base_url, const Resource &resource, std::string_view session_id,
                         std::uint32_t connection_id);

}  // namespace zul::session
