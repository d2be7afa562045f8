#include "platform/client_readers.hpp"

#include <glib.h>

#include "zul/session/connection_file.hpp"
#include "zul/session/connection_url.hpp"

namespace zul::viewer {
namespace {

class SessionFileReader final : public ConnectionFileReader {
 public:
  // Empty when loaded, else the reason.
  std::optional<std::string> load(const std::string &path) {
    auto loaded = file_.load(path);
    if (loaded.is_ok()) return std::nullopt;
    const GError *error = loaded.error().get();
    return std::string(error && error->message ? error->message : "cannot be read");
  }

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
  // The refusal is logged once, by the session core.
  if (!zul::session::ConnectionUrl::from_str(text)) return std::nullopt;
  auto parsed = parse(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

wuk::Result<ConnectionUrlReader, std::string> ConnectionUrlReader::parse(const std::string &text) {
  auto parsed = zul::session::ConnectionUrl::parse(text);
  if (!parsed) return wuk::err(std::move(parsed).error());
  const auto *url = &parsed.value();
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
  auto loaded = load(path);
  if (!loaded) return nullptr;
  return std::move(loaded).value();
}

wuk::Result<std::unique_ptr<ConnectionFileReader>, std::string> ConnectionFileReader::load(const std::string &path) {
  auto reader = std::make_unique<SessionFileReader>();
  if (auto reason = reader->load(path)) return wuk::err(std::move(*reason));
  return std::unique_ptr<ConnectionFileReader>(std::move(reader));
}

}  // namespace zul::viewer
