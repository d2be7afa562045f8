/*
 * Wraps a shared QUIC connector in the network connector interface and hands it out as a dynamic
 * connector, turning the connector's refusals into the interface's alter error.
 */
#include "quic/dyn_connector.h"

#include "wuk/runtime/panic.h"

namespace wuk::quic {

namespace {

class HeldQuicConnector final : public transport::NetworkConnector {
 public:
  explicit HeldQuicConnector(std::shared_ptr<QuicConnector> c) : c_(std::move(c)) {}

  Result<Ok, transport::ConnectorAlterError> set_identity(transport::Identity identity) override {
    // The connector refuses once a connect has begun; its own text is dropped and only the
    // setting's name is passed on.
    if (c_->set_identity(std::move(identity)).is_err()) return err(transport::ConnectorAlterError{"identity"});
    return ok;
  }
  Result<Ok, transport::ConnectorAlterError> dangerous_with_no_validation() override {
    if (c_->set_dangerous_no_validation(true).is_err())
      return err(transport::ConnectorAlterError{"dangerous no validation"});
    return ok;
  }
  std::string url() const override { return c_->url(); }

 private:
  std::shared_ptr<QuicConnector> c_;
};

}  // namespace

transport::DynNetworkConnector dyn_network_connector(std::shared_ptr<QuicConnector> connector) {
  // The forwarding methods dereference the pointer unchecked, so null is stopped here.
  if (!connector) panic("assertion failed: !connector.is_null()");
  return transport::DynNetworkConnector(transport::DynNetworkConnector::Kind::Quic,
                                        std::make_unique<HeldQuicConnector>(std::move(connector)));
}

}  // namespace wuk::quic
