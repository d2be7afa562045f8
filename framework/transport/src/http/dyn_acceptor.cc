/*
 * Wraps an owned WebSocket acceptor in an adapter for the transport's general acceptor interface
 * and returns it tagged with the WebSocket kind. Calls on the adapter are forwarded to the held
 * acceptor, with addresses turned into text on the way.
 */
#include "http/dyn_acceptor.h"

#include "wuk/runtime/panic.h"

namespace wuk::http {

namespace {

class HeldWebSocketAcceptor final : public transport::NetworkAcceptor {
 public:
  explicit HeldWebSocketAcceptor(std::unique_ptr<WebSocketAcceptor> a) : a_(std::move(a)) {}

  std::vector<std::string> local_addresses() const override {
    std::vector<std::string> out;
    for (const auto &addr : a_->local_addresses()) out.push_back(addr.to_string());
    return out;
  }
  void reload_identity(transport::Identity identity) override { a_->reload_identity(std::move(identity)); }
  tls::CertificateChain local_certificate_chain() const override { return a_->local_certificate_chain(); }

 private:
  std::unique_ptr<WebSocketAcceptor> a_;
};

}  // namespace

transport::DynNetworkAcceptor dyn_network_acceptor(std::unique_ptr<WebSocketAcceptor> acceptor) {
  // The adapter dereferences its pointer with no check of its own, so null has to stop here.
  if (!acceptor) panic("assertion failed: !acceptor.is_null()");
  return transport::DynNetworkAcceptor(transport::DynNetworkAcceptor::Kind::WebSocket,
                                       std::make_unique<HeldWebSocketAcceptor>(std::move(acceptor)));
}

}  // namespace wuk::http
