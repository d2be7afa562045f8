// A TLS connection over any byte stream, once its handshake is done.
//
// The seam with the network layer: the TLS session runs over a `ByteStream`,
// the poll-based read/write interface that the runtime's sockets
// (`wuk::rt::net::Stream`) satisfy; `byte_stream(s)` wraps any type that has
// poll_read, poll_write and shutdown_write with the runtime's signatures.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "wuk/net/tcp.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"
#include "wuk/tls/certificate.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/error.h"

namespace wuk::tls {

using IoResult = Result<std::size_t, std::error_code>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes into buf; 0 means the peer finished sending.
  virtual rt::Poll<IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> buf) = 0;
  virtual rt::Poll<IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> data) = 0;
  virtual Result<Ok, std::error_code> shutdown_write() = 0;
  // Writes out what the stream itself buffers (a TLS stream carrying
  // another TLS stream holds records until they are flushed).
  virtual rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &) { return Result<Ok, std::error_code>(ok); }
  // The TCP socket at the bottom of the stream, when there is one: what a
  // TLS layer over it answers for (addresses, no-delay, metrics).
  virtual const net::TcpNetworkStream *tcp_network_stream() const { return nullptr; }
};

template <class S>
concept ByteStreamLike = requires(S &s, rt::Context &cx, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  { s.poll_read(cx, in) } -> std::same_as<rt::Poll<IoResult>>;
  { s.poll_write(cx, out) } -> std::same_as<rt::Poll<IoResult>>;
  { s.shutdown_write() } -> std::same_as<Result<Ok, std::error_code>>;
};

template <ByteStreamLike S>
class ByteStreamOf final : public ByteStream {
 public:
  explicit ByteStreamOf(S s) : s_(std::move(s)) {}
  rt::Poll<IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> buf) override { return s_.poll_read(cx, buf); }
  rt::Poll<IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) override {
    return s_.poll_write(cx, d);
  }
  Result<Ok, std::error_code> shutdown_write() override { return s_.shutdown_write(); }
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &cx) override {
    if constexpr (requires {
                    { s_.poll_flush(cx) } -> std::same_as<rt::Poll<Result<Ok, std::error_code>>>;
                  })
      return s_.poll_flush(cx);
    else
      return Result<Ok, std::error_code>(ok);
  }
  const net::TcpNetworkStream *tcp_network_stream() const override {
    if constexpr (std::derived_from<S, net::TcpNetworkStream>)
      return &s_;
    else
      return nullptr;
  }
  S &inner() { return s_; }

 private:
  S s_;
};

template <ByteStreamLike S>
std::unique_ptr<ByteStream> byte_stream(S s) {
  return std::make_unique<ByteStreamOf<S>>(std::move(s));
}

}  // namespace wuk::tls
namespace wuk::net {
class MaybeTlsStream;
}
namespace wuk::tls {

// The network layer's TCP stream (`wuk::net::client_tcp_stream`, the TCP
// listener): reads and writes go to its socket, shutdown_write finishes the
// sending direction. `ByteStreamOf<net::TcpStream>` gives back the stream.
std::unique_ptr<ByteStream> byte_stream(net::TcpStream s);
// A route to a server: plain TCP, or TLS to an HTTPS proxy (the server's
// TLS then runs inside the proxy's).
std::unique_ptr<ByteStream> byte_stream(net::MaybeTlsStream s);

namespace detail {
struct Session;
}
class TlsStream;

// The negotiated parameters of a completed handshake.
struct TlsHandshakeInfo {
  std::optional<std::vector<std::uint8_t>> alpn;
  TlsVersion protocol_version;
  CipherSuite cipher;
  // TlsHandshakeInfo { alpn: "N/A", protocol_version: "TLSv1_3", cipher: "TLS_AES_256_GCM_SHA384" }
  std::string display() const;
  static std::optional<TlsHandshakeInfo> with_client_stream(const TlsStream &s);
  static std::optional<TlsHandshakeInfo> with_server_stream(const TlsStream &s);
};

// Answers the network-stream questions (addresses, no-delay, metrics) for
// the TCP socket under it, through any number of TLS layers.
class TlsStream final : public net::TcpNetworkStream {
 public:
  explicit TlsStream(std::unique_ptr<detail::Session> s);
  TlsStream(TlsStream &&) noexcept;
  TlsStream &operator=(TlsStream &&) noexcept;
  ~TlsStream();

  // Decrypted bytes into buf; 0 when the peer closed (close_notify).
  rt::Poll<IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> buf);
  // Accepts up to four records of data (the records of one call go to the
  // stream in one write); they are sent by this and later calls
  // (poll_flush waits for them).
  rt::Poll<IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> data);
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &cx);
  // Sends close_notify, flushes and finishes the underlying stream's sending.
  rt::Poll<Result<Ok, std::error_code>> poll_shutdown(rt::Context &cx);
  // The same without waiting: what cannot go now goes with the next poll.
  // With it a TLS stream is itself a byte stream (TLS through a TLS proxy).
  Result<Ok, std::error_code> shutdown_write();

  rt::Task<IoResult> read(std::span<std::uint8_t> buf);
  rt::Task<Result<Ok, std::error_code>> write_all(std::span<const std::uint8_t> data);
  rt::Task<Result<Ok, std::error_code>> shutdown();

  bool is_client() const;
  // The peer's chain; nothing when it sent none, or when the chain cannot be
  // read (logged at warning: "Cannot extract certificates: ...").
  std::optional<CertificateChain> peer_certificates() const;
  std::optional<TlsHandshakeInfo> handshake_info() const;
  // The TLS error behind the latest failed read or write, if any.
  std::optional<TlsError> last_tls_error() const;
  detail::Session &session() { return *s_; }

  Result<net::SocketAddr, net::IoError> peer_address() const override;
  Result<net::SocketAddr, net::IoError> local_address() const override;
  Result<bool, net::IoError> is_nodelay() const override;
  Result<net::TcpSocketMetricsHandle, net::IoError> tcp_socket_metrics_handle() const override;
  // The TCP socket below, or none when the stream under TLS is no socket.
  const net::TcpNetworkStream *tcp_network_stream() const;

 private:
  std::unique_ptr<detail::Session> s_;
};

}  // namespace wuk::tls
