// What the viewer uses of the client framework's value objects and readers:
// the proxy configuration, the connection-URL reader and the connection-file
// reader. The readers are backed by the session core's parsers; tests may
// hand in their own ConnectionFileReader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "wuk/runtime/result.h"

namespace zul::viewer {

// Proxy settings handed to the client; type 0 none, 1 system, 2 SOCKS,
// 3 HTTP, 4 HTTPS. Shared by reference between configuration copies.
struct ProxyConfig {
  std::uint32_t type = 0;
  std::optional<std::string> host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};
using ProxyConfigRef = std::shared_ptr<ProxyConfig>;

// A parsed connection URL: host, path and username are never absent (empty
// when the URL has none), ports are 0 when the URL has none.
struct ConnectionUrlReader {
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t web_port = 0;
  std::string path;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> session_id;
  std::optional<std::string> auth_token;
  std::optional<std::string> gateway_token;
  std::optional<std::string> extension_data;
  std::optional<std::string> transport;

  // None when the text is not a valid connection URL.
  static std::optional<ConnectionUrlReader> read(const std::string &text);
  // The URL, or the reason it is none ("invalid port number").
  static wuk::Result<ConnectionUrlReader, std::string> parse(const std::string &text);
};

// Typed lookups by group and key of a connection file. A Boolean or integer
// lookup sets *present only when the key holds a value of that type.
class ConnectionFileReader {
 public:
  virtual ~ConnectionFileReader() = default;
  virtual std::optional<std::string> string(const std::string &group, const std::string &key) = 0;
  virtual bool boolean(const std::string &group, const std::string &key, bool *present) = 0;
  virtual std::int32_t integer(const std::string &group, const std::string &key, bool *present) = 0;

  // None when the file cannot be loaded: missing, unreadable, not key-file
  // syntax, or without format=1.0 in group "version".
  static std::unique_ptr<ConnectionFileReader> open(const std::string &path);
  // The same, or the reason it cannot be loaded (the system's or the key
  // file parser's words: "Permission denied", "Is a directory").
  static wuk::Result<std::unique_ptr<ConnectionFileReader>, std::string> load(const std::string &path);
};

}  // namespace zul::viewer
