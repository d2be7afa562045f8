// Resource identifiers, download errors, URLs and file names.
#include "zul/session/resource.hpp"

#include <fmt/core.h>
#include <zul/core/base64.hpp>
#include <zul/core/enum_text.hpp>

#include <cstring>
#include <functional>

#include <gio/gio.h>

namespace zul::session {

namespace {

constexpr auto kResourceDomainTexts = zul::enum_texts<ResourceDomain>({
    {ResourceDomain::File, "file"},
    {ResourceDomain::Printer, "printer"},
});
static_assert(kResourceDomainTexts.covers(ResourceDomain::File, ResourceDomain::Printer));

}  // namespace

std::string_view to_text(ResourceDomain domain) noexcept { return kResourceDomainTexts.text(domain, "file"); }

wuk::Result<ResourceDomain, std::string> resource_domain_from_str(std::string_view text) {
  if (auto domain = kResourceDomainTexts.parse(text)) return *domain;
  return wuk::err(fmt::format("Unsupported resource domain '{}'", text));
}

std::string Resource::to_string() const { return fmt::format("{}:{}", to_text(domain), id); }

std::size_t ResourceHash::operator()(const Resource &r) const noexcept {
  return std::hash<std::string>{}(r.id) * 31 + static_cast<std::size_t>(r.domain);
}

DownloadError DownloadError::incomplete(std::uint64_t transferred, std::uint64_t expected) {
  DownloadError e;
  e.kind = Kind::Incomplete;
  e.transferred = transferred;
  e.expected = expected;
  return e;
}

std::string DownloadError::text() const {
  switch (kind) {
    case Kind::CreatePartFile:
      return fmt::format("Unable to create partial file: {}", cause);
    case Kind::ReadBody:
      return fmt::format("error reading HTTP body response: {}", cause);
    case Kind::WriteBody:
      return fmt::format("error writing HTTP body response: {}", cause);
    case Kind::Incomplete:
      return fmt::format("Download failed: transferred {} / {} bytes", transferred, expected);
    case Kind::RenamePartFile:
      return fmt::format("Unable to rename partial file: {}", cause);
  }
  return cause;
}

GError *DownloadError::to_gerror() const {
  GIOErrorEnum code = G_IO_ERROR_FAILED;
  const bool file_kind = kind == Kind::CreatePartFile || kind == Kind::WriteBody || kind == Kind::RenamePartFile;
  if (file_kind && io_code) code = *io_code;
  return g_error_new_literal(G_IO_ERROR, code, text().c_str());
}

OsError OsError::from_errno(int errnum) {
  return OsError{fmt::format("{} (os error {})", g_strerror(errnum), errnum), g_io_error_from_errno(errnum)};
}

std::string resource_base_url(std::string_view host, std::uint16_t web_port, std::string_view web_url_path) {
  // A bare IPv6 address needs brackets, or its colons read as the port.
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  return fmt::format("https://{}{}{}:{}{}/resource", bracket ? "[" : "", host, bracket ? "]" : "", web_port,
                     web_url_path);
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void percent_encode_byte(std::string &out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string resource_url(std::string_view base_url, const Resource &resource, std::string_view session_id,
                         std::uint32_t connection_id) {
  const std::string b64 =
      zul::base64::encode(std::span(reinterpret_cast<const std::uint8_t *>(session_id.data()), session_id.size()));
  // "+" and "=" are allowed inside a path segment; "/" would split it.
  std::string session;
  for (const char c : b64) {
    if (c == '/')
      percent_encode_byte(session, '/');
    else
      session += c;
  }
  std::string id;
  for (unsigned char c : resource.id) {
    if (is_ascii_alnum(c))
      id += static_cast<char>(c);
    else
      percent_encode_byte(id, c);
  }
  return fmt::format("{}/{}/{}/{}/{}", base_url, to_text(resource.domain), session, connection_id, id);
}

}  // namespace zul::session
