// Every QUIC stream of one connection: the stream container with its
// interest lists (each event visits only the streams it concerns), the
// stream-count controller, the two connection flow controllers, and the
// stream frames in and out of 1-RTT packets. Not thread-safe: it is used
// only while the connection is held; wakers it collects are woken by the
// caller after release (`take_wakes`).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "quic/connection.h"
#include "quic/flow_control.h"
#include "quic/recovery.h"
#include "quic/stream_count.h"
#include "quic/stream_impl.h"
#include "quic/stream_tx.h"

namespace quic::stream {

enum ListIndex : uint8_t { DONE_LIST, DELIVERY_LIST, TRANSMIT_LIST, RETRANSMIT_LIST, CONN_CREDITS_LIST,
                           STREAM_CREDITS_LIST, LIST_COUNT };

struct StreamNode;
struct StreamLink {
  StreamNode *prev = nullptr;
  StreamNode *next = nullptr;
  bool linked = false;
};
struct StreamNode {
  explicit StreamNode(const StreamParams &p) : stream(p) {}
  StreamImpl stream;
  bool borrowed = false;
  std::array<StreamLink, LIST_COUNT> links;
};

// An intrusive doubly linked list through one of the node's links.
class NodeList {
 public:
  explicit NodeList(ListIndex i) : i_(i) {}
  bool empty() const { return !head_; }
  StreamNode *front() const { return head_; }
  bool contains(const StreamNode &n) const { return n.links[i_].linked; }
  void push_back(StreamNode &n);
  void remove(StreamNode &n);
  StreamNode *pop_front();
  // Moves everything out into a list of the same link (this one ends empty).
  NodeList take();
  // Appends `o` (which ends empty).
  void append(NodeList &o);
  // Puts `o` right after the first entry (or makes it the list).
  void splice_after_first(NodeList &o);
  size_t size() const;

 private:
  ListIndex i_;
  StreamNode *head_ = nullptr;
  StreamNode *tail_ = nullptr;
};

class StreamContainer {
 public:
  explicit StreamContainer(uint8_t batch_size_limit);
  ~StreamContainer();
  StreamContainer(const StreamContainer &) = delete;
  StreamContainer &operator=(const StreamContainer &) = delete;

  void insert_stream(const StreamParams &p);
  // Runs `op(stream, events)` on the stream, refreshes its lists and
  // finalises finished streams; nothing when no stream has the ID.
  template <class Op>
  auto with_stream(uint64_t id, Controller &ctrl, Wakes &wakes, Op &&op)
      -> std::optional<decltype(op(std::declval<StreamImpl &>(), std::declval<StreamEvents &>()))> {
    auto it = tree_.find(id);
    if (it == tree_.end()) return std::nullopt;
    StreamNode &n = *it->second;
    if (n.borrowed) panic("already borrowed: BorrowMutError");
    n.borrowed = true;
    StreamEvents ev;
    auto r = op(n.stream, ev);
    n.borrowed = false;
    ev.wake_all(wakes);
    if (update_interests(n)) finalize_done_streams(ctrl, wakes);
    return r;
  }
  bool contains(uint64_t id) const { return tree_.count(id) != 0; }
  const StreamImpl *find(uint64_t id) const {
    auto it = tree_.find(id);
    return it == tree_.end() ? nullptr : &it->second->stream;
  }

  void iterate_streams(Controller &ctrl, bool flush, const connection::Error &e, Wakes &wakes);
  // False when the pass ran out of room.
  bool send_on_transmission_list(Controller &ctrl, TransmitContext &ctx, Wakes &wakes);
  bool send_on_retransmission_list(Controller &ctrl, TransmitContext &ctx, Wakes &wakes);
  void iterate_frame_delivery_list(Controller &ctrl, const PacketRange &r, bool ack, Wakes &wakes);
  void iterate_connection_flow_credits_list(Controller &ctrl, const ConnectionOut &conn, Wakes &wakes);
  void on_stream_flow_timeout(Controller &ctrl, Timestamp now, Wakes &wakes);
  void on_stream_flow_period(Controller &ctrl, Duration period, Wakes &wakes);
  bool update_interests(StreamNode &n);
  void finalize_done_streams(Controller &ctrl, Wakes &wakes);

  size_t size() const { return tree_.size(); }
  bool list_empty(ListIndex i) const { return lists_[i].empty(); }
  size_t list_size(ListIndex i) const { return lists_[i].size(); }
  std::optional<Timestamp> next_stream_blocked_expiration() const;
  template <class F>
  void for_each(F &&f) const {
    for (const auto &[id, n] : tree_) f(n->stream);
  }

 private:
  bool send_list(ListIndex which, uint8_t &counter, Controller &ctrl, TransmitContext &ctx, Wakes &wakes);
  std::map<uint64_t, std::unique_ptr<StreamNode>> tree_;
  std::array<NodeList, LIST_COUNT> lists_;
  uint8_t tx_counter_ = 0;
  uint8_t rtx_counter_ = 0;
  uint8_t batch_;
};

class StreamManager {
 public:
  StreamManager(const Limits &limits, EndpointType local, const InitialLimits &own, const InitialLimits &peer,
                Duration min_rtt);

  wuk::rt::Poll<Result<uint64_t, connection::Error>> poll_open_local_stream(StreamType t, OpenToken &token,
                                                                            const wuk::rt::Context &cx);
  wuk::rt::Poll<Result<std::optional<uint64_t>, connection::Error>> poll_accept(std::optional<StreamType> t,
                                                                               const wuk::rt::Context &cx);
  Result<ops::Response, StreamError> poll_request(uint64_t id, ops::Request &req, const wuk::rt::Context *cx);

  Result<Ok, transport::Error> on_data(const frame::Stream &f);
  Result<Ok, transport::Error> on_reset_stream(const frame::ResetStream &f);
  Result<Ok, transport::Error> on_stop_sending(const frame::StopSending &f);
  Result<Ok, transport::Error> on_max_stream_data(const frame::MaxStreamData &f);
  Result<Ok, transport::Error> on_stream_data_blocked(const frame::StreamDataBlocked &f);
  void on_max_data(const frame::MaxData &f);
  void on_max_streams(const frame::MaxStreams &f);
  // Any decoded frame: the stream frames above go to their handler, others
  // are not the manager's and change nothing.
  Result<Ok, transport::Error> on_frame(const frame::Frame &f);

  // Writes the manager's frames into the packet; false when it ran out of room.
  bool on_transmit(TransmitContext &ctx);
  void on_packet_ack(const PacketRange &r);
  void on_packet_loss(const PacketRange &r);
  void on_timeout(Timestamp now);
  void on_rtt_update(const recovery::RttEstimator &rtt, Timestamp now);
  void close(const connection::Error &e);
  bool flush(const connection::Error &e);  // true (ready) once no stream remains

  uint64_t incoming_bytes_progressed() const { return in_.borrow()->acquired_window(); }
  uint64_t outgoing_bytes_progressed() const { return out_.borrow()->acquired_window(); }
  bool has_transmission_interest() const;
  bool has_transmission_interest(transmission::Constraint c) const;
  std::optional<Timestamp> next_expiration() const;

  // Whether the connection should be woken to transmit after the last
  // application call, and the wakers to wake once the connection is released.
  bool take_transmit_wakeup() { return std::exchange(wake_connection_, false); }
  void take_wakes(std::vector<wuk::rt::Waker> &out) { wakes_.take_into(out); }

  const std::optional<connection::Error> &closed_with() const { return closed_with_; }
  StreamContainer &container() { return container_; }
  const StreamContainer &container() const { return container_; }
  Controller &controller() { return ctrl_; }
  const ConnectionIn &incoming() const { return in_; }
  const ConnectionOut &outgoing() const { return out_; }
  Duration blocked_period() const { return blocked_period_; }
  EndpointType endpoint_type() const { return local_; }

 private:
  Result<Ok, transport::Error> open_stream_if_necessary(uint64_t id);
  void insert_stream(uint64_t id);
  std::optional<uint64_t> &unopened(uint64_t id) { return unopened_[id & 3]; }
  template <class Op>
  Result<Ok, transport::Error> handle_stream_frame(uint64_t id, Op &&op);
  Result<Ok, transport::Error> fail(const transport::Error &e);
  void apply_wakeup_rule(bool interest_before, bool lists_empty_before);
  void wake_acceptors();
  bool lists_empty() const {
    return container_.list_empty(TRANSMIT_LIST) && container_.list_empty(RETRANSMIT_LIST);
  }

  // Indexed by the two low ID bits: client-bidi, server-bidi, client-uni, server-uni.
  std::array<std::optional<uint64_t>, 4> unopened_;
  std::optional<uint64_t> accept_next_bidi_, accept_next_uni_;
  std::optional<wuk::rt::Waker> accept_waker_bidi_, accept_waker_uni_;
  Controller ctrl_;
  std::optional<connection::Error> closed_with_;
  ConnectionIn in_;
  ConnectionOut out_;
  StreamContainer container_;
  InitialLimits own_, peer_;
  uint32_t max_send_buffer_;
  EndpointType local_;
  Duration blocked_period_;
  Duration known_min_rtt_;
  Wakes wakes_;
  bool wake_connection_ = false;
};

}  // namespace quic::stream
