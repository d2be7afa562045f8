// The receive side of the datagram protocol for one QUIC transport stream:
// feeds the reader, diverts legacy control datagrams, queues the peer's
// recovery requests, and turns released messages into transport messages.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "wuk/datagram/datagram.h"
#include "wuk/datagram/reader.h"
#include "wuk/wire/decoder.h"
#include "wuk/wire/message.h"
#include "wuk/datagram/clock.h"

namespace wuk::datagram {


struct DecoderPoll {
  enum class Kind { TransportMessage, PeerRecoveryRequest, OwnRecoveryRequest, NotReadyTimerArmed, NotReady };
  Kind kind = Kind::NotReady;
  std::optional<wuk::wire::TransportMessage> message;
  std::optional<RemoteRecoveryRequest> remote;
  std::optional<LocalRecoveryRequest> local;
};

class Decoder {
 public:
  Decoder(std::shared_ptr<wuk::wire::DecoderLimits> limits, DecoderRuntime runtime = DecoderRuntime::standard());

  // Nothing on success; a TooBig error for a datagram above the limits.
  std::optional<wuk::wire::DecoderError> accumulate(DatagramRawPreamble datagram);
  DecoderPoll poll_next_message(wuk::rt::Context &cx);

  DgramReader &reader() { return reader_; }
  DgramFlowStatsDrainer flow_stats_drainer() const { return reader_.flow_stats_drainer(); }

 private:
  bool unpack(Message message, std::optional<wuk::wire::TransportMessage> &out);
  std::optional<DecoderPoll> own_request(std::optional<OutgoingRecoveryRequest> request);

  // What one queued control message holds (its queue slot).
  static constexpr std::size_t kControlCost = sizeof(wuk::wire::ControlMessage) + 16;

  DgramReader reader_;
  std::deque<RemoteRecoveryRequest> remote_;
  std::deque<wuk::wire::ControlMessage> control_;
  std::unique_ptr<ExpiryTimer> timer_;
  bool timer_fired_ = true;
  std::shared_ptr<wuk::wire::DecoderLimits> limits_;
  DecoderRuntime runtime_;
};

}  // namespace wuk::datagram
