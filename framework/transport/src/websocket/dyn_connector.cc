/*
 * Adapts a WebSocket connector to the transport's general connector interface. Calls are forwarded
 * to the owned connector, except that late changes are turned into error values first.
 */
#include "wuk/websocket/dyn_connector.h"

#include "wuk/runtime/panic.h"

namespace wuk::websocket {

namespace {

class HeldWebSocketConnector final : public transport::NetworkConnector {
 public:
  explicit HeldWebSocketConnector(std::unique_ptr<WebSocketConnector> c) : c_(std::move(c)) {}

  // A change after the first connect is refused with its text here, where
  // the connector itself would stop the process.
  Result<Ok, transport::ConnectorAlterError> set_identity(transport::Identity identity) override {
    // The question has to come before the call: set_identity() panics on a frozen connector.
    if (!c_->is_first_connection()) return err(transport::ConnectorAlterError{"identity"});
    c_->set_identity(std::move(identity));
    return ok;
  }
  Result<Ok, transport::ConnectorAlterError> dangerous_with_no_validation() override {
    // Validation is read when the shared verifier is built, hence the same check as for the
    // identity.
    if (!c_->is_first_connection()) return err(transport::ConnectorAlterError{"dangerous no validation"});
    c_->dangerous_with_no_validation();
    return ok;
  }
  std::string url() const override { return c_->url(); }

 private:
  std::unique_ptr<WebSocketConnector> c_;
};

}  // namespace

// Takes ownership and panics on null, so the wrapper can use its pointer without checking. The
// Kind passed along marks the result as a WebSocket connector.
transport::DynNetworkConnector dyn_network_connector(std::unique_ptr<WebSocketConnector> connector) {
  if (!connector) panic("assertion failed: !connector.is_null()");
  return transport::DynNetworkConnector(transport::DynNetworkConnector::Kind::WebSocket,
                                        std::make_unique<HeldWebSocketConnector>(std::move(connector)));
}

}  // namespace wuk::websocket
