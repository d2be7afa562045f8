// The SOCKS5 proxy's answers: method choice, password status, reply.
#include <string>

#include "proxy/replies/socks5_replies.h"
#include "wuk/runtime/panic.h"

namespace wuk::net::proxy_detail {

namespace {
const char *reply_text(int code) {
  switch (code) {
    case 1: return "General SOCKS server failure";
    case 2: return "Connection not allowed by ruleset";
    case 3: return "Network unreachable";
    case 4: return "Host unreachable";
    case 5: return "Connection refused";
    case 6: return "TTL expired";
    case 7: return "Command not supported";
    case 8: return "Address type not supported";
    default: return nullptr;
  }
}
}  // namespace

std::size_t Socks5Replies::want() const noexcept {
  switch (state_) {
    case State::Choice: return 2;
    case State::AuthStatus: return 2;
    case State::ReplyHead: return 4;
    case State::DomainLength: return 1;
    case State::BoundAddress: return bound_;
    case State::Done:
    case State::Failed: return 0;
  }
  return 0;
}

Result<Socks5Replies::Next, std::string> Socks5Replies::take(std::span<const std::uint8_t> b) {
  if (b.size() != want() || want() == 0) panic("SOCKS5 reply given other than the bytes it wants");
  const State at = state_;
  state_ = State::Failed;
  switch (at) {
    case State::Choice:
      if (b[0] != 5) return err(std::string("Invalid response version"));
      if (b[1] == 0xFF) return err(std::string("No acceptable auth methods"));
      if (b[1] == 2) {
        if (!offered_password_) return err(std::string("Authorization required"));
        state_ = State::AuthStatus;
        return Next::SendCredentials;
      }
      if (b[1] != 0) return err(std::string("Unknown auth method"));
      state_ = State::ReplyHead;
      return Next::SendRequest;
    case State::AuthStatus:
      if (b[0] != 1) return err(std::string("Invalid response version"));
      if (b[1] != 0) return err("Password auth failure, code: " + std::to_string(b[1]));
      state_ = State::ReplyHead;
      return Next::SendRequest;
    case State::ReplyHead:
      if (b[0] != 5) return err(std::string("Invalid response version"));
      if (b[1] != 0) {
        const char *t = reply_text(b[1]);
        return err(t ? std::string(t) : "Unknown reply code: " + std::to_string(b[1]));
      }
      if (b[2] != 0) return err(std::string("Invalid reserved byte"));
      if (b[3] == 1) {
        bound_ = 4 + 2;
      } else if (b[3] == 4) {
        bound_ = 16 + 2;
      } else if (b[3] == 3) {
        state_ = State::DomainLength;
        return Next::Read;
      } else {
        return err(std::string("Unknown address type"));
      }
      state_ = State::BoundAddress;
      return Next::Read;
    case State::DomainLength:
      bound_ = b[0] + 2u;
      state_ = State::BoundAddress;
      return Next::Read;
    case State::BoundAddress:
      state_ = State::Done;
      return Next::Done;
    case State::Done:
    case State::Failed:
      break;
  }
  panic("SOCKS5 reply after the end");
}

}  // namespace wuk::net::proxy_detail
