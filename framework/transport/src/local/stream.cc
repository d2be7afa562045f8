#include "wuk/local/stream.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "wuk/net/io_error.h"

namespace wuk::local {

namespace {

using transport::LogLevel;

// The path bound to one end of the socket; absent for an unnamed end or when
// the address cannot be read (logged).
std::optional<net::UnixSocketName> name_of_end(int fd, bool peer, const transport::Span *span) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  if (rc != 0) {
    ZUL_LOG_WARN(wuk::transport::log_target(span), "Cannot read the {} socket address: {}", (peer ? "peer" : "local"), net::IoError::last_os_error().text());
    return std::nullopt;
  }
  return net::UnixSocketName::from_socket_addr(reinterpret_cast<const sockaddr *>(&ss), len);
}

std::string display_name(const std::optional<net::UnixSocketName> &n) { return n ? n->to_string() : "unnamed"; }

}  // namespace

UnixSocketStream::UnixSocketStream(int fd, wire::Duration close_timeout, wire::DeliveryMetadata delivery_metadata)
    : id_(transport::StreamId::next_id()) {
  ZUL_LOG_INFO(wuk::transport::log_target(), "New stream: {}", id_.text());
  // Every line of the stream from here on names it by its id.
  auto span = transport::Span::create("UnixSocketStream", {"id", "name"});
  span->record("id", id_.text());
  // Names are read before the workers own the descriptor.
  local_name_ = name_of_end(fd, false, span.get());
  peer_name_ = name_of_end(fd, true, span.get());
  transport::UnixSocketStreamConfig config;
  config.delivery_metadata = delivery_metadata;
  config.close_timeout = close_timeout;
  if (delivery_metadata == wire::DeliveryMetadata::Carried)
    config.capabilities.insert(transport::Capabilities::UNRELIABLE_SUPPORT);
  config.span = span;
  config.describe = [this, delivery_metadata, s = span.get()] {
    ZUL_LOG_DEBUG(wuk::transport::log_target(s), "Local name: {}", display_name(local_name_));
    ZUL_LOG_DEBUG(wuk::transport::log_target(s), "Peer name: {}", display_name(peer_name_));
    ZUL_LOG_DEBUG(wuk::transport::log_target(s), "Delivery metadata: {}", std::string(wire::debug_name(delivery_metadata)));
  };
  inner_ = std::make_unique<transport::UnixSocketStream>(fd, config);
}

std::string UnixSocketStream::debug_text() const { return "UnixSocketStream { stream_id: " + id_.text() + " }"; }

}  // namespace wuk::local
