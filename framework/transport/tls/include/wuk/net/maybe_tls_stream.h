// A connected byte stream over TCP that is either the plain TCP stream or a
// TLS client stream over it (the connection to an HTTPS proxy). It is the
// route a WebSocket connection takes to its server; the server's TLS runs on
// top of either form. Both answer for the TCP socket at the bottom.
#pragma once

#include <memory>
#include <span>
#include <system_error>
#include <variant>

#include "wuk/net/tcp.h"
#include "wuk/tls/stream.h"

namespace wuk::net {

class MaybeTlsStream final : public TcpNetworkStream {
 public:
  explicit MaybeTlsStream(TcpStream plain) : v_(std::move(plain)) {}
  // A TLS client stream over TCP becomes the TLS form.
  explicit MaybeTlsStream(tls::TlsStream tls) : v_(std::make_unique<tls::TlsStream>(std::move(tls))) {}
  MaybeTlsStream(MaybeTlsStream &&) noexcept = default;
  MaybeTlsStream &operator=(MaybeTlsStream &&) noexcept = default;

  bool is_tls() const noexcept { return v_.index() == 1; }
  // The TLS form's stream (null for the plain form).
  tls::TlsStream *tls() noexcept { return is_tls() ? std::get<1>(v_).get() : nullptr; }

  rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> buf);
  // TLS: the bytes go into the session and its records out as far as the
  // socket takes them now; poll_flush writes out the rest.
  rt::Poll<tls::IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> data);
  // Plain: nothing is buffered. TLS: every pending record written out.
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &cx);
  // TLS: one close-notify however often it is called, then the TCP write
  // side; plain: the TCP write side.
  rt::Poll<Result<Ok, std::error_code>> poll_shutdown(rt::Context &cx);
  // The same without waiting; what cannot go now goes with the next poll.
  Result<Ok, std::error_code> shutdown_write();

  // The TCP socket at the bottom.
  const TcpNetworkStream *tcp_network_stream() const noexcept;
  Result<SocketAddr, IoError> peer_address() const override;
  Result<SocketAddr, IoError> local_address() const override;
  Result<bool, IoError> is_nodelay() const override;
  Result<bool, IoError> nodelay() const { return is_nodelay(); }
  Result<TcpSocketMetricsHandle, IoError> tcp_socket_metrics_handle() const override;

 private:
  // The TLS form is on the heap so that the plain form stays small.
  std::variant<TcpStream, std::unique_ptr<tls::TlsStream>> v_;
};

}  // namespace wuk::net
