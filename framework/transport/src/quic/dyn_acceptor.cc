/*
 * Wraps a shared QUIC acceptor in the network acceptor interface and hands it out as a dynamic
 * acceptor; each call is forwarded, and only addresses and the certificate chain change form on
 * the way.
 */
#include "quic/dyn_acceptor.h"

#include "wuk/runtime/panic.h"

namespace wuk::quic {

namespace {

class HeldQuicAcceptor final : public transport::NetworkAcceptor {
 public:
  explicit HeldQuicAcceptor(std::shared_ptr<QuicAcceptor> a) : a_(std::move(a)) {}

  std::vector<std::string> local_addresses() const override {
    std::vector<std::string> out;
    for (const auto &addr : a_->local_addrs()) out.push_back(addr.to_string());
    return out;
  }
  void reload_identity(transport::Identity identity) override { a_->reload_identity(std::move(identity)); }
  tls::CertificateChain local_certificate_chain() const override {
    std::vector<tls::Certificate> chain = a_->local_certificate_chain();
    // Taking front() of an empty vector is undefined, so an empty chain stops here.
    if (chain.empty()) panic("assertion failed: a QUIC acceptor serves a certificate");
    tls::Certificate end_entity = std::move(chain.front());
    // Of three certificates, the first becomes the end entity and the other two stay, in order, as
    // the rest.
    chain.erase(chain.begin());
    return tls::CertificateChain(std::move(end_entity), std::move(chain));
  }

 private:
  std::shared_ptr<QuicAcceptor> a_;
};

}  // namespace

transport::DynNetworkAcceptor dyn_network_acceptor(std::shared_ptr<QuicAcceptor> acceptor) {
  if (!acceptor) panic("assertion failed: !acceptor.is_null()");
  return transport::DynNetworkAcceptor(transport::DynNetworkAcceptor::Kind::Quic,
                                       std::make_unique<HeldQuicAcceptor>(std::move(acceptor)));
}

}  // namespace wuk::quic
