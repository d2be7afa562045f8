// The CRYPTO byte stream of one packet-number space: the handshake bytes the
// TLS session produced, kept until acknowledged, and the peer's CRYPTO frames
// reassembled into the in-order bytes the TLS session reads.
#pragma once

#include <cstdint>

#include "quic/data_sender.h"
#include "quic/error.h"
#include "quic/frame.h"
#include "quic/reassembler.h"

namespace quic {

class CryptoStream {
 public:
  using Sender = data_sender::DataSender<data_sender::CryptoFlowController, data_sender::writer::Crypto>;
  static constexpr uint32_t SEND_BUFFER_LIMIT = 4096;
  // How far past the read cursor a level buffers out-of-order handshake data.
  static constexpr uint64_t MAX_BUFFERED = 0x20000;
  // Gaps the reassembler may hold: one per 1,000 bytes of the buffered
  // range, so that scattered small frames cannot hold more slots than that.
  static constexpr size_t MAX_GAPS = MAX_BUFFERED / 1000;

  CryptoStream() : tx(data_sender::CryptoFlowController{}, data_sender::writer::Crypto{}, SEND_BUFFER_LIMIT), rx(MAX_GAPS) {}

  // A CRYPTO frame from the peer.
  Result<Ok, transport::Error> on_crypto_frame(const frame::Crypto &f);
  // The level is done: the sender finishes once its data is acknowledged;
  // data received at the cursor and never read is a PROTOCOL_VIOLATION.
  Result<Ok, transport::Error> finish();
  // Only the receiving side is done (TLS may still write its flight at
  // this level): as finish() for the data received.
  Result<Ok, transport::Error> finish_receiving();
  // A Retry voids everything sent: it all goes again.
  void on_retry_packet() { tx.on_all_lost(); }
  bool is_finished() const { return finished_; }
  // Forgets the received bytes (the application space's stream once the
  // TLS session is gone); the stream is open again.
  void reset_receiving() {
    rx.reset();
    finished_ = false;
  }

  Sender tx;
  buffer::Reassembler rx;

 private:
  bool finished_ = false;
};

}  // namespace quic
