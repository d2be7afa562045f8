// What a server endpoint answers without a connection, and the queues that
// hold those packets until a transmit entry is free: Version Negotiation
// for Initials of other versions, Retry packets carrying an address token
// and the refusing CONNECTION_CLOSE. Also the stateless-reset check's token
// of a datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "quic/address_token.h"
#include "quic/cid_registry.h"
#include "quic/event.h"
#include "quic/inet.h"
#include "quic/message_ring.h"
#include "quic/packet.h"

namespace quic::endpoint {

// The endpoint's own packets are built in buffers of this size.
inline constexpr size_t PACKET_BUFFER_LEN = 1200;

namespace version {

struct Transmission {
  SocketAddress remote, local;
  std::array<uint8_t, PACKET_BUFFER_LEN> packet{};
  size_t len = 0;
};

class Negotiator {
 public:
  static constexpr size_t MAX_PENDING = 1024;
  enum class Verdict : uint8_t { Pass, Drop };
  explicit Negotiator(event::EndpointType type) : server_(type == event::EndpointType::Server) {}
  // The server answers an Initial of another version with Version
  // Negotiation when its datagram is at least 1200 bytes and fewer than
  // 1024 answers wait, and drops the datagram either way; 0-RTT of another
  // version is dropped unanswered. Everything else, and everything on a
  // client, passes.
  Verdict on_packet(const SocketAddress &remote, const SocketAddress &local, size_t datagram_len,
                    const ProtectedPacket &packet);
  // Writes the queued answers into free transmit entries, oldest first.
  void on_transmit(io::TxQueue &tx);
  size_t pending() const { return queue_.size(); }

 private:
  bool server_;
  std::deque<Transmission> queue_;
};

}  // namespace version

namespace retry {

struct Transmission {
  SocketAddress remote, local;
  std::array<uint8_t, PACKET_BUFFER_LEN> buffer{};
  size_t start = 0, end = 0;  // the Retry inside the buffer
};

class Dispatch {
 public:
  // Queues a Retry answering `initial` from `remote` with `new_local_id` as
  // its Source Connection ID and a fresh address token bound to the
  // client's address and Source Connection ID. False (nothing queued) when
  // no Retry can be made.
  bool queue(const SocketAddress &remote, const SocketAddress &local, const ProtectedPacket &initial,
             Bytes new_local_id, address_token::Format &tokens, random::Generator &random);
  void on_transmit(io::TxQueue &tx);
  size_t pending() const { return queue_.size(); }

 private:
  std::deque<Transmission> queue_;
};

}  // namespace retry

namespace connection_close {

inline constexpr size_t PACKET_LEN = 150;
inline constexpr const char *REFUSED_REASON = "The server refused the connection";

struct Transmission {
  SocketAddress remote, local;
  std::array<uint8_t, PACKET_LEN> buffer{};
  size_t start = 0, end = 0;
};

// The refusing answer to a client's Initial: an Initial packet of the
// client's version to its Source Connection ID from `new_local_id`, packet
// number 0, holding one CONNECTION_CLOSE (CONNECTION_REFUSED, "The server
// refused the connection"), under the server's Initial keys of the client's
// Destination Connection ID.
class Dispatch {
 public:
  bool queue(const SocketAddress &remote, const SocketAddress &local, const ProtectedPacket &initial,
             Bytes new_local_id);
  void on_transmit(io::TxQueue &tx);
  size_t pending() const { return queue_.size(); }

 private:
  std::deque<Transmission> queue_;
};

}  // namespace connection_close

// The token a stateless reset would end with: the last 16 bytes of a
// datagram of at least 16 bytes.
std::optional<connection::id::ResetToken> stateless_reset_token(Bytes datagram);

}  // namespace quic::endpoint
