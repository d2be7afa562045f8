// One QUIC stream: its send and receive halves, the request that asks both
// at once, and the interests by which the stream container files it.
#pragma once

#include <cstdint>

#include "quic/receive_stream.h"
#include "quic/send_stream.h"
#include "quic/stream_count.h"
#include "quic/stream_ops.h"

namespace quic::stream {

// A stream reports a single value here, so LostData hides any new data waiting in the same stream.
enum class TransmissionInterest : uint8_t { None, NewData, LostData };

struct StreamInterests {
  bool connection_flow_credits = false;
  bool stream_flow_credits = false;
  bool retain = false;
  bool frame_delivery = false;
  TransmissionInterest transmission = TransmissionInterest::None;
};

struct StreamParams {
  ConnectionIn incoming;
  ConnectionOut outgoing;
  uint64_t id = 0;
  EndpointType local = EndpointType::Client;
  uint64_t initial_receive_limit = 0;
  uint32_t receive_window = 0;
  uint64_t send_window = 0;
  uint32_t max_send_buffer = 0;
};

class StreamImpl {
 public:
  // Both halves are built for every stream, and the flag marks the half a one-way stream lacks.
  // For a client (local = 0), id 2 is its own unidirectional stream, so rx gets true and tx false;
  // id 3 is the server's, so the flags swap; id 0 is bidirectional and both are false.
  explicit StreamImpl(const StreamParams &p)
      : id_(p.id),
        rx(VarInt::unchecked(p.id), p.incoming, is_local(p.id, p.local) && is_unidirectional(p.id),
           p.initial_receive_limit, p.receive_window),
        tx(VarInt::unchecked(p.id), p.outgoing, !is_local(p.id, p.local) && is_unidirectional(p.id), p.send_window,
           p.max_send_buffer) {}

  uint64_t id() const { return id_; }

  // The receive part answers first; a send-half error with a receive part
  // present becomes a send status Reset carrying it.
  Result<ops::Response, StreamError> poll_request(ops::Request &req, const wuk::rt::Context *cx) {
    ops::Response resp;
    if (req.rx_mut()) {
      auto r = rx.poll_request(*req.rx_mut(), cx);
      // Returning here leaves the send part of the request unpolled.
      if (r.is_err()) return err(std::move(r).error());
      resp.rx = std::move(r).value();
    }
    if (req.tx_mut()) {
      auto t = tx.poll_request(*req.tx_mut(), cx);
      if (t.is_ok()) {
        resp.tx = std::move(t).value();
      } else if (resp.rx) {
        // Returning the error instead would drop the receive response already stored in resp.
        ops::TxResponse failed;
        failed.status = ops::Status::Reset;
        failed.reset_error = std::move(t).error();
        resp.tx = failed;
      } else {
        return err(std::move(t).error());
      }
    }
    return resp;
  }

  // Computed afresh from both halves on each call, so a result goes stale once either half
  // changes. A half that is finished contributes nothing, even if it still reports frames.
  StreamInterests interests() const {
    StreamInterests i;
    const bool rx_live = !rx.is_finalised();
    const bool tx_live = tx.retain();
    i.retain = rx_live || tx_live;
    if (tx_live) {
      i.connection_flow_credits = tx.blocked_on_connection();
      i.stream_flow_credits = tx.blocked_on_stream();
      i.frame_delivery = tx.has_frames_in_flight();
    }
    if (rx_live) i.frame_delivery = i.frame_delivery || rx.has_frames_in_flight();
    // Loss in either half is tested before new data in either: lost frames in rx plus new frames
    // in tx give LostData.
    if ((tx_live && tx.has_lost_frames()) || (rx_live && rx.has_lost_frames()))
      i.transmission = TransmissionInterest::LostData;
    else if ((tx_live && tx.has_new_frames()) || (rx_live && rx.has_new_frames()))
      i.transmission = TransmissionInterest::NewData;
    return i;
  }

  void wake(StreamEvents &ev) {
    rx.wake(ev);
    tx.wake(ev);
  }

 private:
  uint64_t id_;

 public:
  // Public so that operations can work on one half directly; StreamContainer::with_stream
  // refreshes the interests after its operation has run.
  receive_stream::ReceiveStream rx;
  send_stream::SendStream tx;
};

}  // namespace quic::stream
