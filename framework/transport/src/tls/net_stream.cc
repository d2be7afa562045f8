// The seam between the network layer's TCP stream and the TLS byte stream.
#include "wuk/net/tcp.h"
#include "wuk/tls/stream.h"

namespace wuk::tls {

namespace {
// Adds the byte stream's shutdown signature; everything else is the stream's.
struct NetTcp {
  net::TcpStream s;
  rt::Poll<IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> buf) { return s.poll_read(cx, buf); }
  rt::Poll<IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) { return s.poll_write(cx, d); }
  Result<Ok, std::error_code> shutdown_write() { return s.inner().shutdown_write(); }
};
}  // namespace

std::unique_ptr<ByteStream> byte_stream(net::TcpStream s) {
  return std::make_unique<ByteStreamOf<NetTcp>>(NetTcp{std::move(s)});
}

}  // namespace wuk::tls
