// The seam between the network layer's streams and the TLS byte stream.
#include "wuk/net/maybe_tls_stream.h"
#include "wuk/net/tcp.h"
#include "wuk/tls/stream.h"

namespace wuk::tls {

namespace {
// Adds the byte stream's shutdown signature; everything else is the stream's.
class NetTcp final : public ByteStream {
 public:
  explicit NetTcp(net::TcpStream s) : s_(std::move(s)) {}
  rt::Poll<IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> buf) override { return s_.poll_read(cx, buf); }
  rt::Poll<IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) override {
    return s_.poll_write(cx, d);
  }
  // Goes through inner() because the half-close is taken from the wrapped stream, as
  // MaybeTlsStream does for its plain case.
  Result<Ok, std::error_code> shutdown_write() override { return s_.inner().shutdown_write(); }
  // Points into this adapter, so it is never null but is valid just while the adapter lives.
  const net::TcpNetworkStream *tcp_network_stream() const override { return &s_; }

 private:
  net::TcpStream s_;
};

// Adapts a stream that may itself already be TLS, which allows one TLS session to run inside
// another.
class Route final : public ByteStream {
 public:
  explicit Route(net::MaybeTlsStream s) : s_(std::move(s)) {}
  rt::Poll<IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> buf) override { return s_.poll_read(cx, buf); }
  rt::Poll<IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) override {
    return s_.poll_write(cx, d);
  }
  // Unlike NetTcp, this adapter overrides flush, so that a flush reaches a TLS layer underneath.
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &cx) override { return s_.poll_flush(cx); }
  Result<Ok, std::error_code> shutdown_write() override { return s_.shutdown_write(); }
  // May be null, when the inner stream has no TCP socket below it.
  const net::TcpNetworkStream *tcp_network_stream() const override { return s_.tcp_network_stream(); }

 private:
  net::MaybeTlsStream s_;
};
}  // namespace

// Both overloads take over the stream and return the adapter as its sole owner.
std::unique_ptr<ByteStream> byte_stream(net::TcpStream s) { return std::make_unique<NetTcp>(std::move(s)); }
std::unique_ptr<ByteStream> byte_stream(net::MaybeTlsStream s) { return std::make_unique<Route>(std::move(s)); }

}  // namespace wuk::tls
