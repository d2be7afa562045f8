#include "wuk/datagram/error.h"

#include <cstdio>

#include "wuk/datagram/fmt.h"

namespace zul::transport::datagrams::fwx {

std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::InvalidEnginePointer: return "invalid engine pointer";
    case Kind::InvalidData: return "invalid data: " + text_;
    case Kind::InvalidDataOnUnknownConnection: return "invalid data on unknown connection: " + text_;
    case Kind::ConnectionClosed:
    case Kind::ConnectionClosedByPeer: return "connection has been closed";
    case Kind::ConnectionNotFound: return fmt("connection {} not found", a_);
    case Kind::InvalidIpAddress: return "invalid IP address";
    case Kind::StreamNotFound: return fmt("stream {} not found on conn {}", a_, b_);
    case Kind::Busy: return "the resource is busy with a previous async request";
    case Kind::InvalidSockets: return "invalid sockets: " + quoted(text_);
    case Kind::Cancelled: return "the async operation has been cancelled by " + text_;
    case Kind::RetryTokenRequested: return "Requested a RETRY token";
    case Kind::InvalidRetryToken: return fmt("Invalid RETRY token (expired: {})", flag_);
    case Kind::Serialization: return "protobuf (de)serialization failed: " + quoted(text_);
    case Kind::FeatureNotNegotiated: return "feature " + text_ + " used without negotiation";
  }
  return {};
}

}  // namespace zul::transport::datagrams::fwx
