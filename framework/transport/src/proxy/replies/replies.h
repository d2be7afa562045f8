// What a proxy answers, parsed without any I/O: the HTTP answer head of a
// CONNECT, the NTLM challenge message inside a 407, and the SOCKS5 replies.
// The conversations (http_tunnel.h, socks5.cc) read the bytes and call these;
// they live in a target of their own so that their fuzz targets link only
// the parsers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wuk/net/proxy.h"
#include "wuk/runtime/result.h"

namespace wuk::net::proxy_detail {

// An HTTP/1.x answer head, its final empty line excluded (every line ends
// with CR LF); none when the status line or a header line is malformed.
std::optional<HttpResponseHead> parse_head(std::string_view h);

// The fields of an NTLM challenge (type-2) message this side uses.
struct NtlmChallenge {
  std::array<std::uint8_t, 8> server_challenge{};
  std::uint32_t flags = 0;
  std::span<const std::uint8_t> target_info;  // inside the message
  std::optional<std::uint64_t> timestamp;     // the server's, when target info has one
};
// The challenge, or why the message is not one ("not a challenge message",
// "target information outside the message").
Result<NtlmChallenge, const char *> parse_ntlm_challenge(std::span<const std::uint8_t> message);

// The proxy's side of a SOCKS5 exchange (RFC 1928, user name and password of
// RFC 1929), a piece at a time: the caller reads exactly want() bytes and
// passes them to take(), which says what to send next; an error is the
// description of the tunnel error.
class Socks5Replies {
 public:
  enum class Next { Read, SendCredentials, SendRequest, Done };
  // The largest want(): a domain name's bound address and port.
  static constexpr std::size_t kMaxWant = 255 + 2;

  explicit Socks5Replies(bool offered_password) : offered_password_(offered_password) {}
  // Bytes to read next; 0 once done or failed.
  std::size_t want() const noexcept;
  Result<Next, std::string> take(std::span<const std::uint8_t> bytes);

 private:
  enum class State { Choice, AuthStatus, ReplyHead, DomainLength, BoundAddress, Done, Failed };
  bool offered_password_;
  State state_ = State::Choice;
  std::size_t bound_ = 0;
};

}  // namespace wuk::net::proxy_detail
