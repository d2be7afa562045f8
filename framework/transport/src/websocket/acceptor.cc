#include "wuk/websocket/acceptor.h"

namespace wuk::websocket {

namespace {
std::atomic<std::uint64_t> g_next_handshake_id{0};

rt::Task<Result<UpgradedWebSocket, WsError>> upgrade(tls::TlsStream tls, std::size_t max_message_size) {
  auto chain = tls.peer_certificates();
  auto a = accept_websocket(std::make_unique<TlsIoStream>(std::move(tls)), max_message_size);
  auto r = co_await std::move(a);
  if (r.is_err()) co_return err(std::move(r.error()));
  log_request_info(r.value().request);
  auto origin = extract_client_origin(r.value().request);
  co_return UpgradedWebSocket{std::move(r.value().ws), origin, std::move(chain)};
}
}  // namespace

std::pair<log::Span, rt::Task<Result<UpgradedWebSocket, WsError>>> WebSocketUpgradeAcceptor::start_handshake(
    std::shared_ptr<WebSocketUpgradeAcceptor> acceptor, tls::TlsStream connection) {
  auto span = transport::Span::create("WebSocket Handshake", {"id"});
  if (zul::log::enabled(zul::log::Level::Info, wuk::transport::log_target())) span->record("id", std::to_string(g_next_handshake_id.fetch_add(1)));
  return {span->inner(), upgrade(std::move(connection), acceptor->max_message_size_)};
}

}  // namespace wuk::websocket
