// The one stream type the rest of the system holds for a QUIC or a WebSocket
// stream: every operation is forwarded to the stream inside, whose kind is
// fixed at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wuk/stream/network_stream.h"

namespace wuk::transport {

class DynNetworkStream {
 public:
  enum class Kind { QuicStream, WebSocketStream };

  // Takes ownership of the inner stream of the given kind.
  DynNetworkStream(Kind kind, std::unique_ptr<NetworkStream> inner);
  static DynNetworkStream quic(std::unique_ptr<NetworkStream> s) { return {Kind::QuicStream, std::move(s)}; }
  static DynNetworkStream websocket(std::unique_ptr<NetworkStream> s) { return {Kind::WebSocketStream, std::move(s)}; }

  Kind kind() const { return kind_; }

  rt::Task<Result<wire::ApplicationMessage, StreamError>> read_message() const { return inner_->read_message(); }
  rt::Task<Result<Ok, StreamError>> write_message(wire::ApplicationMessage m) const {
    return inner_->write_message(std::move(m));
  }
  Result<Ok, TryWriteStreamError> try_write_message(wire::ApplicationMessage m) const {
    return inner_->try_write_message(std::move(m));
  }
  std::size_t write_capacity() const { return inner_->write_capacity(); }
  rt::Task<void> close() const { return inner_->close(); }
  rt::Task<StreamError> closed() const { return inner_->closed(); }
  std::optional<std::string> name() const { return inner_->name(); }
  void set_name(std::string_view name) const { inner_->set_name(name); }
  void mark_peer_as_trusted() const { inner_->mark_peer_as_trusted(); }
  Capabilities capabilities() const { return inner_->capabilities(); }
  std::optional<CertificateChain> peer_certificates() const { return inner_->peer_certificates(); }
  void set_num_intermediate_hops(std::uint16_t n) const { inner_->set_num_intermediate_hops(n); }
  EndToEndRtt end_to_end_rtt() const { return inner_->end_to_end_rtt(); }
  Features &features() const { return inner_->features(); }

  // "DynNetworkStream(QuicStream(...))"
  std::string debug_text() const;

 private:
  Kind kind_;
  std::unique_ptr<NetworkStream> inner_;
};

// The identifier of a transport stream.
struct StreamId {
  std::uint64_t value = 0;
  // The next number of the one process-wide counter that local-socket and
  // WebSocket streams draw from alike (the first stream gets 0).
  static StreamId next_id();
  std::string text() const { return std::to_string(value); }
  std::string debug_text() const { return text(); }
  std::string lower_hex_debug_text() const;
  std::string upper_hex_debug_text() const;
  friend bool operator==(StreamId, StreamId) = default;
};

}  // namespace wuk::transport
