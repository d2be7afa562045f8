/*
 * Turns a connected Unix socket descriptor into a message stream run by a worker. The constructor
 * reads the peer's credentials for the log, duplicates the descriptor so that the reader and the
 * writer each own one, and hands both halves to the worker. Decoder limits, span and read-ahead
 * count are shared between the reader and the worker's settings. The other methods go through the
 * worker's handle, which holds the round-trip estimator, the span and the name.
 */
#include "wuk/stream/unix_socket_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "wuk/net/io_error.h"

namespace wuk::transport {

// The estimator returns a value when it refuses the count; that error is only logged, so the
// caller is not told. The guard keeps the span current for both messages.
void set_num_intermediate_hops_logged(EndToEndRttEstimator &estimator, const Span *span, std::uint16_t n) {
  SpanGuard guard(span);
  if (auto e = estimator.set_num_intermediate_segments(n)) {
    ZUL_LOG_WARN(wuk::transport::log_target(span), "{}", e->text());
  } else {
    ZUL_LOG_INFO(wuk::transport::log_target(span), "Number of intermediate hops: {}", std::to_string(n));
  }
}

namespace {

std::optional<PeerCredentials> peer_credentials_of(int fd, std::string *error) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    *error = net::IoError::last_os_error().text();
    return std::nullopt;
  }
  return PeerCredentials::from_record(cred.pid, cred.uid, cred.gid);
}

// No timeout stays no timeout. A given one is clamped first: 0.5 s becomes 1 s, 60 s and 1 ns
// becomes 60 s, and 1.5 s passes unchanged.
std::optional<rt::Duration> to_runtime(std::optional<wire::Duration> d) {
  if (!d) return std::nullopt;
  const wire::Duration c = clamp_close_timeout(*d);
  return std::chrono::seconds(c.secs) + std::chrono::nanoseconds(c.nanos);
}

}  // namespace

UnixSocketStream::UnixSocketStream(int fd, const UnixSocketStreamConfig &config) {
  std::shared_ptr<Span> span = config.span ? config.span : Span::create("UnixSocketStream", {"name", "peer"});
  std::string error;
  peer_ = peer_credentials_of(fd, &error);
  if (peer_) {
    span->record("peer", peer_->text());
    ZUL_LOG_INFO(wuk::transport::log_target(span.get()), "Peer credentials: {}", peer_->text());
  } else {
    ZUL_LOG_WARN(wuk::transport::log_target(span.get()), "Cannot read the peer credentials: {}", error);
  }
  if (config.describe) config.describe();
  auto limits = wire::DecoderLimits::create();
  // Each half closes its descriptor when destroyed, so one shared number would be closed twice.
  // The duplicate still names the same socket: non-blocking mode and the writer's shutdown apply
  // to it as a whole.
  const int write_fd = ::dup(fd);
  if (write_fd < 0) panic("cannot duplicate the socket descriptor");
  auto ahead = std::make_shared<ReadAhead>();
  WorkerHandle<NoEvent>::Settings settings{limits,
                                           config.capabilities,
                                           config.endpoint_features,
                                           config.intermediate_features,
                                           to_runtime(config.close_timeout),
                                           span,
                                           ahead};
  handle_ = WorkerHandle<NoEvent>::spawn_worker(UnixSocketReader(fd, limits, config.delivery_metadata, span, ahead),
                                                UnixSocketWriter(write_fd, config.delivery_metadata),
                                                std::move(settings));
}

std::pair<std::unique_ptr<UnixSocketStream>, std::unique_ptr<UnixSocketStream>> UnixSocketStream::pair(
    const UnixSocketStreamConfig &config) {
  // Each stream takes over one of the two descriptors and later closes it.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) panic("cannot create a socketpair");
  return {std::make_unique<UnixSocketStream>(fds[0], config), std::make_unique<UnixSocketStream>(fds[1], config)};
}

void UnixSocketStream::set_num_intermediate_hops(std::uint16_t n) const {
  set_num_intermediate_hops_logged(*handle_->estimator(), handle_->span().get(), n);
}

EndToEndRtt UnixSocketStream::end_to_end_rtt() const {
  // A local socket has no measurable round-trip time of its own.
  return handle_->estimator()->end_to_end_rtt(wire::Duration{});
}

std::string UnixSocketStream::debug_text() const {
  std::string out = "UnixSocketStream { name: ";
  auto n = handle_->name();
  out += n ? "Some(\"" + *n + "\")" : std::string("None");
  out += ", peer: ";
  out += peer_ ? peer_->text() : std::string("None");
  return out + " }";
}

}  // namespace wuk::transport
