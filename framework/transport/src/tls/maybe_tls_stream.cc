/*
 * Forwards stream operations to whichever alternative the variant holds, a plain TCP stream or a
 * TLS stream. Reads, writes and shutdown test for TLS first and otherwise use the plain one.
 * Questions about the socket go through tcp_network_stream, which looks beneath TLS and may find
 * no TCP socket at all.
 */
#include "wuk/net/maybe_tls_stream.h"

namespace wuk::net {

namespace {
IoError no_socket() { return IoError(IoErrorKind::NotConnected, "the stream is not on a TCP socket"); }
}  // namespace

rt::Poll<tls::IoResult> MaybeTlsStream::poll_read(rt::Context &cx, std::span<std::uint8_t> buf) {
  if (auto *t = tls()) return t->poll_read(cx, buf);
  // Index 0 is valid here because tls() returned null; std::get would throw on the other
  // alternative.
  return std::get<0>(v_).poll_read(cx, buf);
}

rt::Poll<tls::IoResult> MaybeTlsStream::poll_write(rt::Context &cx, std::span<const std::uint8_t> data) {
  if (auto *t = tls()) return t->poll_write(cx, data);
  return std::get<0>(v_).poll_write(cx, data);
}

rt::Poll<Result<Ok, std::error_code>> MaybeTlsStream::poll_flush(rt::Context &cx) {
  if (auto *t = tls()) return t->poll_flush(cx);
  // The plain path has nothing to flush at this level and reports ready at once, without
  // registering a wakeup.
  return Result<Ok, std::error_code>(ok);
}

rt::Poll<Result<Ok, std::error_code>> MaybeTlsStream::poll_shutdown(rt::Context &cx) {
  if (auto *t = tls()) return t->poll_shutdown(cx);
  // A plain shutdown is one direct call, so its result is returned as ready and never pending.
  return shutdown_write();
}

Result<Ok, std::error_code> MaybeTlsStream::shutdown_write() {
  if (auto *t = tls()) return t->shutdown_write();
  return std::get<0>(v_).inner().shutdown_write();
}

// The result is borrowed from this object and is null when TLS runs over something other than a
// TCP socket, hence the tests in the accessors below.
const TcpNetworkStream *MaybeTlsStream::tcp_network_stream() const noexcept {
  if (is_tls()) return std::get<1>(v_)->tcp_network_stream();
  return &std::get<0>(v_);
}

Result<SocketAddr, IoError> MaybeTlsStream::peer_address() const {
  if (auto *t = tcp_network_stream()) return t->peer_address();
  return err(no_socket());
}
Result<SocketAddr, IoError> MaybeTlsStream::local_address() const {
  if (auto *t = tcp_network_stream()) return t->local_address();
  return err(no_socket());
}
Result<bool, IoError> MaybeTlsStream::is_nodelay() const {
  if (auto *t = tcp_network_stream()) return t->is_nodelay();
  return err(no_socket());
}
Result<TcpSocketMetricsHandle, IoError> MaybeTlsStream::tcp_socket_metrics_handle() const {
  if (auto *t = tcp_network_stream()) return t->tcp_socket_metrics_handle();
  return err(no_socket());
}

}  // namespace wuk::net
