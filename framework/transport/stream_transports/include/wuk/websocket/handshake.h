// The WebSocket opening handshake (RFC 6455 section 4), both sides: the
// HTTP/1.1 head parser they share, the client request with its checks of
// the 101 answer, and the server's reading of an upgrade request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuk/net/addr.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"
#include "wuk/tls/error.h"
#include "wuk/tls/stream.h"
#include "wuk/websocket/connection.h"

namespace wuk::websocket {

// The largest message payload before the peer is trusted, and after.
inline constexpr std::size_t kUntrustedMaxMessageSize = 65544;
inline constexpr std::size_t kTrustedMaxMessageSize = 134217736;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The transport's WebSocket subprotocol: the "sec-websocket-protocol" value
// a server answers with when the client offered it.
struct ApplicationProtocol {
  static constexpr std::string_view kHeaderValue = "zul";
  // A fresh copy of the three bytes "zul".
  std::string as_header_value() const { return std::string(kHeaderValue); }
};

// One parsed HTTP/1.1 request or response head.
struct HttpHead {
  // Request: method, target, version. Response: version, status, reason.
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  HeaderList headers;  // in wire order, names as sent
  // The first value of the header (names compared without case).
  const std::string *header(std::string_view name) const;
  // The last value of the header.
  const std::string *last_header(std::string_view name) const;
  // Whether a comma-separated header holds the token (without case).
  bool header_has_token(std::string_view name, std::string_view token) const;
};

// The head ends at the first empty line; limit on its size.
inline constexpr std::size_t kMaxHeadSize = 16 * 1024;
// The length of a complete head at the start of buf (its final CR LF CR LF
// included), 0 when more bytes are needed.
std::size_t find_head_end(std::span<const std::uint8_t> buf);
Result<HttpHead, std::string> parse_request_head(std::string_view head);
Result<HttpHead, std::string> parse_response_head(std::string_view head);

// Sec-WebSocket-Accept for a key.
std::string accept_key(std::string_view key);
// Whether a client's Sec-WebSocket-Key is what RFC 6455 4.1 asks: 16 bytes
// in base64.
bool is_valid_client_key(std::string_view key);
std::string base64_encode(std::span<const std::uint8_t> data);

// Reads a head from io; bytes past it are left in rest. Fails with an
// unexpected end of stream, an I/O error or a head that is too large.
rt::Task<Result<std::string, WsError>> read_head(IoStream &io, std::vector<std::uint8_t> &rest);
rt::Task<Result<Ok, WsError>> write_all(IoStream &io, std::string data);

// The error of the client handshake.
struct ConnectWebSocketError {
  enum class Kind : std::uint8_t { Tls, Protocol };
  Kind kind = Kind::Protocol;
  tls::TlsError tls;
  WsError protocol;
  // An error of the WebSocket side: TLS when its I/O failure has a TLS cause.
  static ConnectWebSocketError from(WsError e);
  std::string display() const;
};

// The client handshake over a TLS connection, under a time limit. url is
// "https://host[:port]/path" (port 443 not written); headers are added after
// User-Agent and Origin and replace a value of the same name.
rt::Task<Result<WebSocket, ConnectWebSocketError>> connect_websocket_stream(tls::TlsStream tls, std::string url,
                                                                            rt::Duration timeout,
                                                                            HeaderList custom_headers);
// The same over any stream, given the URL's parts (for tests and tunnels).
rt::Task<Result<WebSocket, ConnectWebSocketError>> connect_websocket(std::unique_ptr<IoStream> io,
                                                                     std::string url, rt::Duration timeout,
                                                                     HeaderList custom_headers);

// The server side of the upgrade: a valid request gets the 101 answer, an
// invalid one the bare 400 answer; the request head is returned with the
// connection.
struct AcceptedWebSocket {
  WebSocket ws;
  HttpHead request;
};
rt::Task<Result<AcceptedWebSocket, WsError>> accept_websocket(std::unique_ptr<IoStream> io,
                                                              std::size_t max_message_size);
// Where a client connected from, as the nearest proxy in front of the
// server reports it in X-Forwarded-For. Unverified: any client can send the
// header, so it serves logs and statistics, never access decisions.
struct ClientOrigin {
  net::IpAddr address;
};
// The last entry of the last X-Forwarded-For line, when it is an address.
std::optional<ClientOrigin> extract_client_origin(const HttpHead &request);
// Logs the request's path, version, user agent, origin, subprotocol and
// X-Forwarded-For at DEBUG (visible ASCII only, cut to 256 bytes).
void log_request_info(const HttpHead &request);

// The exact answer to a request that is not a WebSocket upgrade.
inline constexpr std::string_view kBadRequestAnswer = "HTTP/1.1 400 Bad Request\r\n\r\n";
// The refusal of a version other than 13 names the one this side speaks.
inline constexpr std::string_view kWrongVersionAnswer =
    "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace wuk::websocket
