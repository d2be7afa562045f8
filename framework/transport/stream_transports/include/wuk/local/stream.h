// The transport stream over one connected local (Unix-domain) stream socket,
// as the local acceptor and connector hand it out: the reader and writer
// workers of the stream layer's Unix socket stream, plus the stream's number
// and who sits at both ends of the socket (path names and the peer's
// credentials, read once when the stream is made).
//
// The peer credentials are what the kernel recorded when the peer connected
// (SO_PEERCRED). They are only recorded here: a host must check them itself
// (for example, that the uid is its own) before it marks a peer as trusted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "wuk/net/unix.h"
#include "wuk/stream/dyn_network_stream.h"
#include "wuk/stream/stream_utils.h"
#include "wuk/stream/unix_socket_stream.h"

namespace wuk::local {

class UnixSocketStream final : public transport::NetworkStream {
 public:
  // Takes ownership of a connected socket descriptor. Never fails: names or
  // credentials that cannot be read are logged and left absent. Must run
  // inside the shared runtime (it starts the workers).
  UnixSocketStream(int fd, wire::Duration close_timeout, wire::DeliveryMetadata delivery_metadata);

  transport::StreamId stream_id() const { return id_; }
  const std::optional<net::UnixSocketName> &local_name() const { return local_name_; }
  const std::optional<net::UnixSocketName> &peer_name() const { return peer_name_; }
  std::optional<transport::PeerCredentials> peer_credentials() const { return inner_->peer_credentials(); }

  rt::Task<Result<wire::ApplicationMessage, transport::StreamError>> read_message() const override {
    return inner_->read_message();
  }
  rt::Task<Result<Ok, transport::StreamError>> write_message(wire::ApplicationMessage m) const override {
    return inner_->write_message(std::move(m));
  }
  Result<Ok, transport::TryWriteStreamError> try_write_message(wire::ApplicationMessage m) const override {
    return inner_->try_write_message(std::move(m));
  }
  std::size_t write_capacity() const override { return inner_->write_capacity(); }
  rt::Task<void> close() const override { return inner_->close(); }
  rt::Task<transport::StreamError> closed() const override { return inner_->closed(); }
  std::optional<std::string> name() const override { return inner_->name(); }
  void set_name(std::string_view name) override { inner_->set_name(name); }
  void mark_peer_as_trusted() const override { inner_->mark_peer_as_trusted(); }
  transport::Capabilities capabilities() const override { return inner_->capabilities(); }
  std::optional<transport::CertificateChain> peer_certificates() const override { return std::nullopt; }
  void set_num_intermediate_hops(std::uint16_t n) const override { inner_->set_num_intermediate_hops(n); }
  transport::EndToEndRtt end_to_end_rtt() const override { return inner_->end_to_end_rtt(); }
  // "UnixSocketStream { stream_id: 3 }"
  std::string debug_text() const override;
  transport::Features &features() const override { return inner_->features(); }

 private:
  transport::StreamId id_;
  std::optional<net::UnixSocketName> local_name_;
  std::optional<net::UnixSocketName> peer_name_;
  std::unique_ptr<transport::UnixSocketStream> inner_;
};

// Lets a network stream of the dynamic kind take part wherever a transport
// stream reference is expected (the splice); it borrows the stream.
class DynStreamRef final : public transport::NetworkStream {
 public:
  explicit DynStreamRef(transport::DynNetworkStream &s) : s_(&s) {}
  rt::Task<Result<wire::ApplicationMessage, transport::StreamError>> read_message() const override {
    return s_->read_message();
  }
  rt::Task<Result<Ok, transport::StreamError>> write_message(wire::ApplicationMessage m) const override {
    return s_->write_message(std::move(m));
  }
  Result<Ok, transport::TryWriteStreamError> try_write_message(wire::ApplicationMessage m) const override {
    return s_->try_write_message(std::move(m));
  }
  std::size_t write_capacity() const override { return s_->write_capacity(); }
  rt::Task<void> close() const override { return s_->close(); }
  rt::Task<transport::StreamError> closed() const override { return s_->closed(); }
  std::optional<std::string> name() const override { return s_->name(); }
  void set_name(std::string_view name) override { s_->set_name(name); }
  void mark_peer_as_trusted() const override { s_->mark_peer_as_trusted(); }
  transport::Capabilities capabilities() const override { return s_->capabilities(); }
  std::optional<transport::CertificateChain> peer_certificates() const override { return s_->peer_certificates(); }
  void set_num_intermediate_hops(std::uint16_t n) const override { s_->set_num_intermediate_hops(n); }
  transport::EndToEndRtt end_to_end_rtt() const override { return s_->end_to_end_rtt(); }
  std::string debug_text() const override { return s_->debug_text(); }
  transport::Features &features() const override { return s_->features(); }

 private:
  transport::DynNetworkStream *s_;
};

}  // namespace wuk::local
