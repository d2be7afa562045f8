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

// An address as a person types it (the start screen's field, the command
// line), made into the text the connection URL parser reads: a scheme in
// capitals ("ZUL://", "HTTPS://") in lower case, a scheme missing a slash
// ("zul:/host", "zul:host") given both, and an IPv6 address written without
// brackets ("::1", "fe80::1", "user@2001:db8::5") put in them; an IPv6
// address followed by what can only be a port ("::1:41913") becomes
// "[::1]:41913". Refused, with what to write instead: an unknown scheme
// missing a slash ("htps:/host"), and an IPv6 address whose last group may
// as well be a port ("::1:8443": the address ::1:8443, or ::1 and the port
// 8443). Anything else is returned as it is, for the parser to judge.
wuk::Result<std::string, std::string> typed_address(std::string_view text);

// Why a session cannot go to this host, said before anything is sent, or
// none. A link-local IPv6 address with its scope, the interface after "%"
// ("fe80::1%eth0", "[fe80::1%25eth0]"): the sign-in could reach it, but the
// session's connection names the server without the scope and so cannot.
std::optional<std::string> unusable_host_reason(std::string_view host);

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
