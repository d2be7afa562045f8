// The SOCKS5 proxy's answers, parsed without any I/O (see replies.h); its
// own header, free of the proxy configuration's, so that its fuzz target
// compiles quickly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "wuk/runtime/result.h"

namespace wuk::net::proxy_detail {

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
