/*
 * Renders a datagram error as text for logs and callers. The kind decides which of the shared
 * fields count: a_ and b_ hold numbers, text_ the detail and flag_ the expiry of a retry token.
 */
#include "wuk/datagram/error.h"

#include <cstdio>

#include "datagram/log.h"
#include "wuk/runtime/quote.h"

namespace wuk::datagram {


std::string Error::to_string() const {
  // The switch has no default, so compilers can warn about an unhandled kind; a value outside the
  // enum gives an empty string.
  switch (kind_) {
    case Kind::InvalidEnginePointer: return "invalid engine pointer";
    case Kind::InvalidData: return "invalid data: " + text_;
    case Kind::InvalidDataOnUnknownConnection: return "invalid data on unknown connection: " + text_;
    case Kind::ConnectionClosed:
    // Both closing kinds share one text, so the message does not tell which side closed.
    case Kind::ConnectionClosedByPeer: return "connection has been closed";
    case Kind::ConnectionNotFound: return fmt::format("connection {} not found", a_);
    case Kind::InvalidIpAddress: return "invalid IP address";
    case Kind::StreamNotFound: return fmt::format("stream {} not found on conn {}", a_, b_);
    case Kind::Busy: return "the resource is busy with a previous async request";
    case Kind::InvalidSockets: return "invalid sockets: " + wuk::debug_quoted(text_);
    case Kind::Cancelled: return "the async operation has been cancelled by " + text_;
    case Kind::RetryTokenRequested: return "Requested a RETRY token";
    case Kind::InvalidRetryToken: return fmt::format("Invalid RETRY token (expired: {})", flag_);
    case Kind::Serialization: return "protobuf (de)serialization failed: " + wuk::debug_quoted(text_);
    case Kind::FeatureNotNegotiated: return "feature " + text_ + " used without negotiation";
  }
  return {};
}

}  // namespace wuk::datagram
