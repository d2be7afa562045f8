#include "platform/client_readers.hpp"

#include <glib.h>

#include "zul/session/connection_file.hpp"
#include "zul/session/connection_url.hpp"

namespace zul::viewer {
namespace {

class SessionFileReader final : public ConnectionFileReader {
 public:
  bool load(const std::string &path) { return file_.load(path).is_ok(); }

  std::optional<std::string> string(const std::string &group, const std::string &key) override {
    auto got = file_.string(group, key);
    if (got.is_err()) return std::nullopt;
    return std::move(got).value();
  }

  bool boolean(const std::string &group, const std::string &key, bool *present) override {
    auto got = file_.boolean(group, key);
    *present = got.is_ok();
    return *present && got.value();
  }

  std::int32_t integer(const std::string &group, const std::string &key, bool *present) override {
    auto got = file_.integer(group, key);
    *present = got.is_ok();
    return *present ? got.value() : 0;
  }

 private:
  zul::session::ConnectionFile file_;
};

}  // namespace

std::optional<ConnectionUrlReader> ConnectionUrlReader::read(const std::string &text) {
  auto url = zul::session::ConnectionUrl::from_str(text);
  if (!url) return std::nullopt;
  ConnectionUrlReader out;
  out.host = url->host();
  out.port = url->port().value_or(0);
  out.web_port = url->web_port().value_or(0);
  out.path = url->path();
  out.username = url->username();
  out.password = url->password();
  out.session_id = url->session_id();
  out.auth_token = url->auth_token();
  out.gateway_token = url->gateway_token();
  out.extension_data = url->extension_data();
  out.transport = url->transport();
  return out;
}

std::unique_ptr<ConnectionFileReader> ConnectionFileReader::open(const std::string &path) {
  auto reader = std::make_unique<SessionFileReader>();
  if (!reader->load(path)) return nullptr;
  return reader;
}

}  // namespace zul::viewer
