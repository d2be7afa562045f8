// The connection's read path: TLS records are read straight into the frame
// decoder's buffer (or, for a large frame, into its message), so whatever
// the stream below hands out and whenever it makes the reader wait, every
// message must come out whole; and a TLS read that stayed pending must
// deliver into the buffer of the poll that completes it, never into the one
// it was first given (the decoder's buffer moves between polls).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "wuk/net/tcp.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/client.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server.h"
#include "wuk/tls/server_verifier.h"
#include "wuk/websocket/connection.h"
#include "ws_test_util.h"

namespace wuk::websocket {
namespace {

using namespace std::chrono_literals;
using Wire = std::vector<std::uint8_t>;

// Hands out the wire bytes in uneven pieces, each read answered "pending"
// first (and woken at once), and takes whatever is written.
class PiecesIo final : public IoStream {
 public:
  explicit PiecesIo(Wire wire) : wire_(std::move(wire)) {}
  rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> buf) override {
    EXPECT_FALSE(buf.empty());
    if (at_ == wire_.size()) return rt::pending;  // nothing more: the test has all it sent
    if (wait_) {
      wait_ = false;
      cx.waker().wake();
      return rt::pending;
    }
    wait_ = true;
    const std::size_t n = std::min({step_, buf.size(), wire_.size() - at_});
    std::memcpy(buf.data(), wire_.data() + at_, n);
    at_ += n;
    step_ = step_ * 7 % 40009 + 1;  // 1, 8, 57, 400, 2801, 19608, ...
    ++reads_;
    return tls::IoResult(n);
  }
  rt::Poll<tls::IoResult> poll_write(rt::Context &, std::span<const std::uint8_t> d) override {
    written_.insert(written_.end(), d.begin(), d.end());
    return tls::IoResult(d.size());
  }
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &) override { return Result<Ok, std::error_code>(ok); }
  rt::Poll<Result<Ok, std::error_code>> poll_shutdown(rt::Context &) override { return Result<Ok, std::error_code>(ok); }
  std::size_t reads() const { return reads_; }

 private:
  Wire wire_;
  std::size_t at_ = 0;
  std::size_t step_ = 1;
  bool wait_ = true;
  std::size_t reads_ = 0;
  Wire written_;
};

rt::Task<Result<std::optional<Message>, WsError>> next_of_pieces(WebSocket &ws) {
  auto f = rt::poll_fn([&](rt::Context &cx) { return ws.poll_next(cx); });
  co_return co_await std::move(f);
}

// Small, medium and large single-frame messages (the large ones read into
// their message in place), a fragmented one and pings between them, read in
// pieces from one byte to 40 KB.
TEST(WebSocketConnection, ReadsInPiecesWithPendingReads) {
  Wire wire;
  std::vector<Wire> sent;
  for (std::uint32_t i = 0; i < 40; ++i) {
    Wire p(i * 2477 % 20000 + (i % 9 == 4 ? 300000 : 0));
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(i * 31 + j);
    if (i % 10 == 7) {
      // Three fragments with a ping between them.
      const std::size_t a = p.size() / 3, b = 2 * p.size() / 3;
      encode_frame(wire, Opcode::Binary, false, std::span(p).first(a), 0x0F1E2D3Cu + i);
      encode_message(wire, Message::ping({1, 2}), 0x01020304u);
      encode_frame(wire, Opcode::Continuation, false, std::span(p).subspan(a, b - a), 0x1F1E2D3Cu + i);
      encode_frame(wire, Opcode::Continuation, true, std::span(p).subspan(b), 0x2F1E2D3Cu + i);
    } else {
      encode_message(wire, Message::binary(p), 0x9E3779B9u * (i + 1));
    }
    sent.push_back(std::move(p));
  }
  auto io = std::make_unique<PiecesIo>(wire);
  const PiecesIo *pieces = io.get();
  WebSocket ws(std::move(io), Role::Server, 1 << 20);
  std::vector<Wire> got;
  rt::runtime().block_on([&]() -> rt::Task<void> {
    while (got.size() < sent.size()) {
      auto n = next_of_pieces(ws);
      auto r = co_await std::move(n);
      EXPECT_TRUE(r.is_ok() && r.value());
      if (!r.is_ok() || !r.value()) co_return;
      if (r.value()->kind == Message::Kind::Binary) got.push_back(std::move(r.value()->data));
    }
  }());
  EXPECT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < std::min(got.size(), sent.size()); ++i) EXPECT_EQ(got[i], sent[i]) << "message " << i;
  EXPECT_GT(pieces->reads(), 50u);
}

// Runs one poll of a read and tells whether it was pending.
rt::Task<bool> read_is_pending(tls::TlsStream &s, std::span<std::uint8_t> buf) {
  auto once = rt::poll_fn([&](rt::Context &cx) -> rt::Poll<bool> { return s.poll_read(cx, buf).is_pending(); });
  co_return co_await std::move(once);
}

// The TLS stream below the connection: a pending read keeps no buffer, and
// reading ahead of the library loses nothing.
TEST(WebSocketConnection, TlsReadPendingThenIntoAnotherBuffer) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    const std::string dir = test_util::tmpdir();
    auto loading = tls::Identity::load_pemfiles(dir + "/cert.pem", dir + "/key.pem");
    auto id = co_await std::move(loading);
    EXPECT_TRUE(id.is_ok());
    if (id.is_err()) co_return;
    auto server_config = tls::TlsServerConfigBuilder::create(std::move(id.value()))
                             .with_default_tls_version()
                             .with_default_ciphers()
                             .build()
                             .value();
    auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
    auto port = l.value().local_address().port;
    auto accepting = rt::runtime().spawn([](rt::net::TcpListener l, std::shared_ptr<const tls::TlsServerConfig> c)
                                             -> rt::Task<Result<tls::TlsStream, tls::IoError>> {
      auto a = l.accept();
      auto tcp = co_await std::move(a);
      tls::TlsAcceptor acceptor(c);
      auto [span, hs] = acceptor.start_handshake(tls::byte_stream(net::TcpStream(std::move(tcp.value()))));
      co_return co_await std::move(hs);
    }(std::move(l.value()), server_config));
    auto tcp = rt::net::TcpStream::connect(rt::net::SocketAddress("127.0.0.1", port));
    auto s = co_await std::move(tcp);
    auto v = tls::ServerCertificateVerifierBuilder::without_validation().build().into_arc();
    auto cfg = tls::TlsClientConfigBuilder::create(v).with_default_tls_version().with_default_ciphers().build().value();
    auto hs = tls::connect_tls_stream(tls::byte_stream(net::TcpStream(std::move(s.value()))), cfg,
                                      tls::ServerName::parse("localhost").value(), 5s);
    auto client = co_await std::move(hs);
    auto server = co_await std::move(accepting);
    EXPECT_TRUE(client.is_ok() && server.is_ok());
    if (client.is_err() || server.is_err()) co_return;

    // Nothing sent yet: the read waits with the first buffer.
    Wire first(256, 0xEE), second(256, 0);
    auto waiting = read_is_pending(client.value(), first);
    EXPECT_TRUE(co_await std::move(waiting));
    const Wire text = {'h', 'e', 'l', 'l', 'o'};
    auto w = server.value().write_all(text);
    EXPECT_TRUE((co_await std::move(w)).is_ok());
    // The data arrives into the buffer of the read that completes.
    auto r = client.value().read(second);
    auto n = co_await std::move(r);
    EXPECT_TRUE(n.is_ok());
    if (n.is_err()) co_return;
    EXPECT_EQ(Wire(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(n.value())), text);
    EXPECT_EQ(first, Wire(256, 0xEE));

    // Many records at once, then the close: read ahead of the library's
    // requests, every byte comes out in order, in reads of any size, before
    // the end of the stream.
    Wire bulk(300001);
    for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    auto wb = server.value().write_all(bulk);
    EXPECT_TRUE((co_await std::move(wb)).is_ok());
    auto sd = server.value().shutdown();
    EXPECT_TRUE((co_await std::move(sd)).is_ok());
    Wire got;
    std::size_t size = 1;
    for (;;) {
      Wire piece(size);
      auto rp = client.value().read(piece);
      auto k = co_await std::move(rp);
      EXPECT_TRUE(k.is_ok());
      if (k.is_err() || k.value() == 0) break;
      got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(k.value()));
      size = size * 5 % 70001 + 1;
    }
    EXPECT_EQ(got.size(), bulk.size());
    EXPECT_TRUE(got == bulk);
  }());
}

}  // namespace
}  // namespace wuk::websocket
