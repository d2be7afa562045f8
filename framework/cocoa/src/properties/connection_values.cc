// The connection URL and connection file value classes.
#include <zul/cocoa/connection_values.hpp>

#include <zul/core/fatal.hpp>
#include <zul/zul-connection-file.h>
#include <zul/zul-connection-url.h>

namespace {
ZulCocoaText connection_values_text(const char *text) {
  return text != nullptr ? ZulCocoaText(std::string(text)) : std::nullopt;
}
}  // namespace

std::unique_ptr<ZulCocoaConnectionUrl> ZulCocoaConnectionUrl::initWithUrl(const std::string &url) {
  ZulConnectionUrl *parsed = zul_connection_url_parse(url.c_str());
  if (parsed == nullptr) return nullptr;
  return std::unique_ptr<ZulCocoaConnectionUrl>(new ZulCocoaConnectionUrl(parsed));
}
ZulCocoaConnectionUrl::~ZulCocoaConnectionUrl() {
  if (url_ != nullptr) zul_connection_url_free(url_);
}
ZulCocoaText ZulCocoaConnectionUrl::host() const { return connection_values_text(zul_connection_url_get_host(url_)); }
std::uint16_t ZulCocoaConnectionUrl::port() const { return zul_connection_url_get_port(url_); }
std::uint16_t ZulCocoaConnectionUrl::webPort() const { return zul_connection_url_get_web_port(url_); }
ZulCocoaText ZulCocoaConnectionUrl::path() const { return connection_values_text(zul_connection_url_get_path(url_)); }
ZulCocoaText ZulCocoaConnectionUrl::username() const {
  return connection_values_text(zul_connection_url_get_username(url_));
}
ZulCocoaText ZulCocoaConnectionUrl::password() const {
  return connection_values_text(zul_connection_url_get_password(url_));
}
ZulCocoaText ZulCocoaConnectionUrl::sessionId() const {
  return connection_values_text(zul_connection_url_get_session_id(url_));
}
ZulCocoaText ZulCocoaConnectionUrl::authToken() const {
  return connection_values_text(zul_connection_url_get_auth_token(url_));
}
ZulCocoaText ZulCocoaConnectionUrl::gatewayToken() const {
  return connection_values_text(zul_connection_url_get_gateway_token(url_));
}
ZulCocoaText ZulCocoaConnectionUrl::extensionData() const {
  return connection_values_text(zul_connection_url_get_extension_data(url_));
}
ZulCocoaText ZulCocoaConnectionUrl::transport() const {
  return connection_values_text(zul_connection_url_get_transport(url_));
}

std::unique_ptr<ZulCocoaConnectionFile> ZulCocoaConnectionFile::initWithPath(const std::string &path) {
  ZulConnectionFile *file = zul_connection_file_new();
  if (!zul_connection_file_load(file, path.c_str(), nullptr)) {
    zul_connection_file_unref(file);
    return nullptr;
  }
  return std::unique_ptr<ZulCocoaConnectionFile>(new ZulCocoaConnectionFile(file));
}
ZulCocoaConnectionFile::~ZulCocoaConnectionFile() {
  if (file_ != nullptr) zul_connection_file_unref(file_);
}
ZulCocoaText ZulCocoaConnectionFile::string(const std::string &group, const std::string &key) const {
  gboolean present = FALSE;
  char *value = zul_connection_file_get_string(file_, group.c_str(), key.c_str(), &present);
  ZulCocoaText out;
  if (present && value != nullptr && *value != '\0') out = std::string(value);
  g_free(value);
  return out;
}
bool ZulCocoaConnectionFile::boolean(const std::string &group, const std::string &key, bool *present) const {
  zul::require_non_null(present, "present");
  gboolean found = FALSE;
  gboolean value = zul_connection_file_get_boolean(file_, group.c_str(), key.c_str(), &found);
  *present = found != FALSE;
  return *present && value != FALSE;
}
std::int64_t ZulCocoaConnectionFile::integer(const std::string &group, const std::string &key, bool *present) const {
  zul::require_non_null(present, "present");
  gboolean found = FALSE;
  gint value = zul_connection_file_get_int(file_, group.c_str(), key.c_str(), &found);
  *present = found != FALSE;
  return *present ? static_cast<std::int64_t>(value) : 0;
}
