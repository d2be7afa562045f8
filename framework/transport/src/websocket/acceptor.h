// The server side's WebSocket stage: the upgrade of an accepted TLS
// connection (its own task, under the listener's time limit), with the
// request logged and the client origin taken from X-Forwarded-For.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "wuk/net/handshake_activity.h"
#include "wuk/runtime/log.h"
#include "wuk/runtime/task.h"
#include "wuk/tls/stream.h"
#include "wuk/transport/log.h"
#include "wuk/websocket/handshake.h"

namespace wuk::websocket {

struct UpgradedWebSocket {
  WebSocket ws;
  std::optional<ClientOrigin> origin;
  std::optional<tls::CertificateChain> peer_certificates;
};

class WebSocketUpgradeAcceptor {
 public:
  using Input = tls::TlsStream;
  using Output = UpgradedWebSocket;
  using Error = WsError;
  explicit WebSocketUpgradeAcceptor(std::size_t max_message_size = kUntrustedMaxMessageSize)
      : max_message_size_(max_message_size) {}
  // The "WebSocket Handshake" span (field id, drawn only when the span is
  // recorded) and the upgrade, which does nothing until polled. With an
  // activity, the upgrade reports there the first byte of the request.
  static std::pair<log::Span, rt::Task<Result<Output, Error>>> start_handshake(
      std::shared_ptr<WebSocketUpgradeAcceptor> acceptor, Input connection);
  static std::pair<log::Span, rt::Task<Result<Output, Error>>> start_handshake(
      std::shared_ptr<WebSocketUpgradeAcceptor> acceptor, Input connection,
      std::shared_ptr<net::HandshakeActivity> activity);

 private:
  std::size_t max_message_size_;
};

}  // namespace wuk::websocket
