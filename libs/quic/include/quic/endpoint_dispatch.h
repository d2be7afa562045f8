// What a server endpoint answers without a connection, and the queues that
// hold those packets until a transmit entry is free: Version Negotiation
// for long headers of other versions, Retry packets carrying an address token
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
#include "quic/providers.h"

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
  // The server answers any long header of another version (RFC 8999: the
  // type bits then mean nothing to it, so a version 2 Initial is one too)
  // with Version Negotiation when its datagram is at least 1200 bytes and
  // fewer than 1024 answers wait, and drops the datagram either way. The
  // header is read by the version-independent invariants, connection IDs of
  // up to 255 bytes included. Version 1, Version Negotiation itself, short
  // headers and everything on a client pass.
  Verdict on_datagram(const SocketAddress &remote, const SocketAddress &local, Bytes datagram);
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

// The server's judgement of datagrams before and without a connection.
class ServerGate {
 public:
  ServerGate(const provider::connection_id::Format &ids, address_token::Format &tokens,
             endpoint_limits::Limiter &limiter, random::Generator &random)
      : ids_(ids), tokens_(tokens), limiter_(limiter), random_(random), negotiator_(event::EndpointType::Server) {}

  // Before the packet is decoded: Version Negotiation. False: drop the
  // datagram (answered or not).
  bool negotiate(const SocketAddress &remote, const SocketAddress &local, Bytes datagram) {
    return negotiator_.on_datagram(remote, local, datagram) == version::Negotiator::Verdict::Pass;
  }
  // Before the connection lookup: the Destination Connection ID's length
  // (4 to 20 bytes). False: drop the datagram.
  bool precheck(const ProtectedPacket &packet) const;

  struct Counts {
    uint64_t inflight_handshakes = 0;
    uint64_t connections = 0;
    bool accepting = true;  // the application still takes connections
  };
  // A connection to create from an Initial no connection took.
  struct Accept {
    InitialId original_dcid;
    LocalId local_id;
    // With a Retry token: the Retry's Source Connection ID (the packet's
    // Destination Connection ID, which becomes the local ID).
    std::optional<LocalId> retry_source_id;
  };
  // Datagrams under 1200 bytes are dropped first, before a token is looked
  // at or recorded and before the limiter is asked, so that a short copy
  // cannot use up a client's token. A valid token admits the client without
  // the limiter; without one, the limiter's decision may queue a Retry or a
  // refusing close. None: the datagram is dropped (possibly answered).
  std::optional<Accept> on_unknown_initial(const SocketAddress &remote, const SocketAddress &local,
                                           size_t datagram_len, const ProtectedPacket &initial, const Counts &counts,
                                           Timestamp now);
  // The queued answers: Version Negotiation, then Retry, then close.
  void on_transmit(io::TxQueue &tx);
  size_t pending() const { return negotiator_.pending() + retry_.pending() + close_.pending(); }
  const version::Negotiator &negotiator() const { return negotiator_; }
  const retry::Dispatch &retries() const { return retry_; }
  const connection_close::Dispatch &closes() const { return close_; }

 private:
  const provider::connection_id::Format &ids_;
  address_token::Format &tokens_;
  endpoint_limits::Limiter &limiter_;
  random::Generator &random_;
  version::Negotiator negotiator_;
  retry::Dispatch retry_;
  connection_close::Dispatch close_;
};

// The token a stateless reset would end with: the last 16 bytes of a
// datagram of at least 16 bytes.
std::optional<connection::id::ResetToken> stateless_reset_token(Bytes datagram);

}  // namespace quic::endpoint
