// A stream over a connected Unix-domain socket: one reader worker and one
// writer worker over the socket's halves.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "wuk/stream/network_stream.h"
#include "wuk/stream/unix_halves.h"
#include "wuk/stream/worker_handle.h"

namespace wuk::transport {

struct UnixSocketStreamConfig {
  wire::DeliveryMetadata delivery_metadata = wire::DeliveryMetadata::Dropped;
  std::vector<wire::EndpointFeature> endpoint_features{wire::EndpointFeature::ControlMessagesV2};
  std::vector<wire::IntermediateFeature> intermediate_features;
  Capabilities capabilities;
  std::optional<wire::Duration> close_timeout;
  // The stream's span, opened by its creator with the stream's own fields
  // (its id among them); none: the stream opens one of its own.
  std::shared_ptr<Span> span;
  // The creator's own lines about the socket, logged inside the span once
  // the peer's credentials are known and before the workers start.
  std::function<void()> describe;
};

class UnixSocketStream final : public NetworkStream {
 public:
  // Takes ownership of a connected socket.
  UnixSocketStream(int fd, const UnixSocketStreamConfig &config);
  // Two connected streams over a new socketpair.
  static std::pair<std::unique_ptr<UnixSocketStream>, std::unique_ptr<UnixSocketStream>> pair(
      const UnixSocketStreamConfig &config);

  rt::Task<Result<wire::ApplicationMessage, StreamError>> read_message() const override {
    return handle_->read_message();
  }
  // Every message the stream holds, for a caller that reads in a loop (see
  // WorkerHandle::read_messages).
  rt::Task<Result<MessageBatch<NoEvent>, StreamError>> read_messages() const { return handle_->read_messages(); }
  rt::Task<Result<Ok, StreamError>> write_message(wire::ApplicationMessage m) const override {
    return handle_->write_message(std::move(m));
  }
  Result<Ok, TryWriteStreamError> try_write_message(wire::ApplicationMessage m) const override {
    return handle_->try_write_message(std::move(m));
  }
  std::size_t write_capacity() const override { return handle_->write_capacity(); }
  rt::Task<void> close() const override { return handle_->close(); }
  rt::Task<StreamError> closed() const override { return handle_->closed(); }
  std::optional<std::string> name() const override { return handle_->name(); }
  void set_name(std::string_view name) override { handle_->set_name(name); }
  void mark_peer_as_trusted() const override { handle_->mark_peer_as_trusted(); }
  Capabilities capabilities() const override { return handle_->capabilities(); }
  std::optional<CertificateChain> peer_certificates() const override { return std::nullopt; }
  void set_num_intermediate_hops(std::uint16_t n) const override;
  EndToEndRtt end_to_end_rtt() const override;
  std::string debug_text() const override;
  Features &features() const override { return *handle_->features(); }

  WorkerHandle<NoEvent> &handle() const { return *handle_; }
  const std::optional<PeerCredentials> &peer_credentials() const { return peer_; }

 private:
  std::optional<PeerCredentials> peer_;
  std::unique_ptr<WorkerHandle<NoEvent>> handle_;
};

}  // namespace wuk::transport
