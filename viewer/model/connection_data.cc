#include "model/connection_data.hpp"

namespace zul::viewer {
std::optional<ConnectionData> ConnectionData::from_url_text(std::string_view text) {
  text = trim_horizontal_space(text);
  if (text.empty()) return std::nullopt;
  auto url = ConnectionUrlReader::read(std::string(text));
  if (!url) return std::nullopt;
  return ConnectionData{ConnectionConfig::from_url(*url), url->password};
}

wuk::Result<ConnectionData, std::string> ConnectionData::parse_url_text(std::string_view text) {
  text = trim_horizontal_space(text);
  if (text.empty()) return wuk::err(std::string("empty address"));
  auto url = ConnectionUrlReader::parse(std::string(text));
  if (!url) return wuk::err(std::move(url).error());
  return ConnectionData{ConnectionConfig::from_url(url.value()), url.value().password};
}

wuk::Result<ConnectionData, std::string> ConnectionData::load_file(const std::string &path) {
  auto file = ConnectionFileReader::load(path);
  if (!file) return wuk::err(std::move(file).error());
  auto data = from_file(*file.value());
  if (!data) return wuk::err(std::string("the file names no host (a [connect] group with host=...)"));
  return std::move(*data);
}

std::optional<ConnectionData> ConnectionData::from_file(const std::string &path) {
  auto file = ConnectionFileReader::open(path);
  if (!file) return std::nullopt;
  return from_file(*file);
}

std::optional<ConnectionData> ConnectionData::from_file(ConnectionFileReader &file) {
  auto config = ConnectionConfig::from_file(file);
  if (!config) return std::nullopt;
  return ConnectionData{std::move(*config), file.string("connect", "password")};
}

void Credentials::set_username(std::string value) {
  if (value == username_) return;
  username_ = std::move(value);
  notify("username");
}

void Credentials::set_password(std::string value) {
  if (value == password_) return;
  password_ = std::move(value);
  notify("password");
}

void Credentials::notify(std::string_view field) {
  for (const auto &observer : observers_) observer(field);
}

}  // namespace zul::viewer
