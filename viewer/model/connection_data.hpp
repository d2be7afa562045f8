// What a session window connects with: a configuration and the password that
// came with it. The password stays in memory; nothing here writes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/connection_config.hpp"

namespace zul::viewer {

struct ConnectionData {
  ConnectionConfig config;
  std::optional<std::string> password;

  static ConnectionData from_config(ConnectionConfig config) { return {std::move(config), std::nullopt}; }
  // None when the trimmed text is empty or not a connection URL.
  static std::optional<ConnectionData> from_url_text(std::string_view text);
  // None when the file cannot be loaded or has no host.
  static std::optional<ConnectionData> from_file(const std::string &path);
  static std::optional<ConnectionData> from_file(ConnectionFileReader &file);

  // The same, or why there is none, in words a person can act on: the URL
  // parser's reason ("invalid port number"), the system's ("Permission
  // denied"), or "the file names no host".
  static wuk::Result<ConnectionData, std::string> parse_url_text(std::string_view text);
  static wuk::Result<ConnectionData, std::string> load_file(const std::string &path);
};

// The user name and password of the authentication prompt; an assignment
// notifies observers only when the value changes.
class Credentials {
 public:
  Credentials(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}

  const std::string &username() const { return username_; }
  const std::string &password() const { return password_; }
  void set_username(std::string value);
  void set_password(std::string value);
  bool is_valid() const { return !username_.empty() && !password_.empty(); }

  // Called with the field's name ("username" or "password") after a change.
  void observe(std::function<void(std::string_view)> observer) { observers_.push_back(std::move(observer)); }

 private:
  void notify(std::string_view field);
  std::string username_;
  std::string password_;
  std::vector<std::function<void(std::string_view)>> observers_;
};

}  // namespace zul::viewer
