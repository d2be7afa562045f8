/*
 * Turns an accepted TLS connection into a WebSocket, handing back a log span and a task the caller
 * runs. start_handshake sets up the watch on the socket and passes the stream to upgrade, which
 * wraps it, awaits the HTTP exchange and returns the socket with the client origin and peer
 * certificates.
 */
#include "websocket/acceptor.h"

namespace wuk::websocket {

namespace {
// fetch_add returns the value before the increment, so the first recorded handshake gets id 0 and
// the next 1, distinct even when several start at once.
std::atomic<std::uint64_t> g_next_handshake_id{0};

// The TLS stream, reporting the first byte read from it: the client's
// upgrade request has begun.
class ReportingIoStream final : public TlsIoStream {
 public:
  ReportingIoStream(tls::TlsStream s, std::shared_ptr<net::HandshakeActivity> activity)
      : TlsIoStream(std::move(s)), activity_(std::move(activity)) {}
  rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> b) override {
    auto p = TlsIoStream::poll_read(cx, b);
    // A pending read, an error or a read of 0 bytes reports nothing and leaves the activity in
    // place for a later poll.
    if (activity_ && p.ready() && p.value().is_ok() && p.value().value() > 0) {
      activity_->heard();
      // Letting go of the pointer makes the report happen once: later reads fail the null test
      // above.
      activity_.reset();
    }
    return p;
  }

 private:
  std::shared_ptr<net::HandshakeActivity> activity_;
};

rt::Task<Result<UpgradedWebSocket, WsError>> upgrade(tls::TlsStream tls, std::size_t max_message_size,
                                                     std::shared_ptr<net::HandshakeActivity> activity) {
  // Taken before the stream is moved into its wrapper below, after which tls can no longer be
  // asked.
  auto chain = tls.peer_certificates();
  std::unique_ptr<IoStream> io;
  if (activity)
    io = std::make_unique<ReportingIoStream>(std::move(tls), std::move(activity));
  else
    io = std::make_unique<TlsIoStream>(std::move(tls));
  auto a = accept_websocket(std::move(io), max_message_size);
  auto r = co_await std::move(a);
  // A failed upgrade ends here, with no request logged and no origin read.
  if (r.is_err()) co_return err(std::move(r.error()));
  log_request_info(r.value().request);
  auto origin = extract_client_origin(r.value().request);
  co_return UpgradedWebSocket{std::move(r.value().ws), origin, std::move(chain)};
}
}  // namespace

std::pair<log::Span, rt::Task<Result<UpgradedWebSocket, WsError>>> WebSocketUpgradeAcceptor::start_handshake(
    std::shared_ptr<WebSocketUpgradeAcceptor> acceptor, tls::TlsStream connection) {
  return start_handshake(std::move(acceptor), std::move(connection), nullptr);
}

// A null activity skips the watch, as does a connection whose network stream is not a
// net::TcpStream; in the latter case the first read still reports.
std::pair<log::Span, rt::Task<Result<UpgradedWebSocket, WsError>>> WebSocketUpgradeAcceptor::start_handshake(
    std::shared_ptr<WebSocketUpgradeAcceptor> acceptor, tls::TlsStream connection,
    std::shared_ptr<net::HandshakeActivity> activity) {
  // The upgrade request may wait in the socket before this handshake first
  // runs (what the TLS layer holds already is not seen there).
  if (activity)
    if (const auto *tcp = dynamic_cast<const net::TcpStream *>(connection.tcp_network_stream()))
      activity->watch_input(tcp->native_handle());
  auto span = transport::Span::create("WebSocket Handshake", {"id"});
  if (zul::log::enabled(zul::log::Level::Info, wuk::transport::log_target())) span->record("id", std::to_string(g_next_handshake_id.fetch_add(1)));
  // The size limit is copied into the task, so the task does not keep the acceptor alive or need
  // it later.
  return {span->inner(), upgrade(std::move(connection), acceptor->max_message_size_, std::move(activity))};
}

}  // namespace wuk::websocket
