/*
 * Owns a connection's streams in a map by id and threads each node through intrusive lists, one
 * per kind of interest, so a pass visits just the streams that need it. The passes for sending,
 * acks, losses and flow credits detach a list, pop its nodes one by one and let update_interests
 * queue them again where they still belong. Streams that need no retaining gather on the done
 * list, and finalize_done_streams frees them once the pass is over.
 */
#include "quic/stream_manager.h"

namespace quic::stream {

// ---------------------------------------------------------------------------
// Intrusive lists

void NodeList::push_back(StreamNode &n) {
  StreamLink &l = n.links[i_];
  // A node has one link per list index, so linking it twice would overwrite prev and next and
  // break the chain.
  if (l.linked) panic("node already linked");
  l.linked = true;
  l.prev = tail_;
  l.next = nullptr;
  if (tail_)
    tail_->links[i_].next = &n;
  else
    head_ = &n;
  tail_ = &n;
}

void NodeList::remove(StreamNode &n) {
  StreamLink &l = n.links[i_];
  if (!l.linked) return;
  if (l.prev)
    l.prev->links[i_].next = l.next;
  else
    head_ = l.next;
  if (l.next)
    l.next->links[i_].prev = l.prev;
  else
    tail_ = l.prev;
  l = StreamLink{};
}

StreamNode *NodeList::pop_front() {
  StreamNode *n = head_;
  if (n) remove(*n);
  return n;
}

// Moves just the two end pointers. The nodes keep their links and stay marked as linked until they
// are popped.
NodeList NodeList::take() {
  NodeList o(i_);
  o.head_ = std::exchange(head_, nullptr);
  o.tail_ = std::exchange(tail_, nullptr);
  return o;
}

void NodeList::append(NodeList &o) {
  if (o.empty()) return;
  if (empty()) {
    head_ = o.head_;
    tail_ = o.tail_;
  } else {
    tail_->links[i_].next = o.head_;
    o.head_->links[i_].prev = tail_;
    tail_ = o.tail_;
  }
  o.head_ = o.tail_ = nullptr;
}

// Puts o between the first node and the rest: A, B with o holding C, D becomes A, C, D, B.
void NodeList::splice_after_first(NodeList &o) {
  if (o.empty()) return;
  if (empty()) {
    append(o);
    return;
  }
  StreamNode *after = head_->links[i_].next;
  head_->links[i_].next = o.head_;
  o.head_->links[i_].prev = head_;
  o.tail_->links[i_].next = after;
  if (after)
    after->links[i_].prev = o.tail_;
  else
    tail_ = o.tail_;
  o.head_ = o.tail_ = nullptr;
}

size_t NodeList::size() const {
  size_t n = 0;
  for (StreamNode *p = head_; p; p = p->links[i_].next) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Container

StreamContainer::StreamContainer(uint8_t batch_size_limit)
    : lists_{NodeList(DONE_LIST), NodeList(DELIVERY_LIST), NodeList(TRANSMIT_LIST), NodeList(RETRANSMIT_LIST),
             NodeList(CONN_CREDITS_LIST), NodeList(STREAM_CREDITS_LIST)},
      batch_(batch_size_limit) {}

StreamContainer::~StreamContainer() {
  // The lists own no nodes; tree_ does, so dropping the end pointers is enough.
  for (auto &l : lists_) l.take();
}

void StreamContainer::insert_stream(const StreamParams &p) {
  auto node = std::make_unique<StreamNode>(p);
  StreamNode &n = *node;
  if (!tree_.emplace(p.id, std::move(node)).second) panic("stream inserted twice");
  // n stays valid after the move into tree_ because the node itself lives on the heap. If the
  // stream is already done, it waits on the done list for the next finalize.
  update_interests(n);
}

// Must run after each change to a stream's state, or the lists go stale. Returns true just when
// the node newly joins the done list, which tells a pass to finalize afterwards. Being done is
// final: asking to be retained later panics.
bool StreamContainer::update_interests(StreamNode &n) {
  const StreamInterests i = n.stream.interests();
  auto set = [&](ListIndex li, bool want) {
    NodeList &l = lists_[li];
    if (want && !l.contains(n)) l.push_back(n);
    if (!want && l.contains(n)) l.remove(n);
  };
  set(DELIVERY_LIST, i.frame_delivery);
  set(TRANSMIT_LIST, i.transmission == TransmissionInterest::NewData);
  set(RETRANSMIT_LIST, i.transmission == TransmissionInterest::LostData);
  set(CONN_CREDITS_LIST, i.connection_flow_credits);
  set(STREAM_CREDITS_LIST, i.stream_flow_credits);
  if (i.retain) {
    if (lists_[DONE_LIST].contains(n)) panic("Done streams should never report not done later");
    return false;
  }
  if (lists_[DONE_LIST].contains(n)) return false;
  lists_[DONE_LIST].push_back(n);
  return true;
}

void StreamContainer::finalize_done_streams(Controller &ctrl, Wakes &wakes) {
  while (StreamNode *n = lists_[DONE_LIST].pop_front()) {
    for (auto &l : lists_) l.remove(*n);
    // The id is copied first because erase destroys the node.
    const uint64_t id = n->stream.id();
    tree_.erase(id);
    ctrl.on_close_stream(id, wakes);
  }
}

void StreamContainer::iterate_streams(Controller &ctrl, bool flush, const connection::Error &e, Wakes &wakes) {
  const StreamError se = StreamError::connection(e);
  for (auto &[id, node] : tree_) {
    StreamEvents ev;
    node->stream.rx.on_internal_reset(se, ev);
    if (flush)
      node->stream.tx.on_flush(se, ev);
    else
      node->stream.tx.on_internal_reset(se, ev);
    ev.wake_all(wakes);
    update_interests(*node);
  }
  // Waits until the loop ends, since erasing from tree_ inside it would invalidate the iterator.
  finalize_done_streams(ctrl, wakes);
}

bool StreamContainer::send_list(ListIndex which, uint8_t &counter, Controller &ctrl, TransmitContext &ctx,
                                Wakes &wakes) {
  NodeList &list = lists_[which];
  // The counter tracks how many calls in a row the head has sent and stayed listed. With a limit
  // of 3, the fourth call moves the head to the back and restarts at 0; a limit of 0 rotates on
  // every call.
  if (counter >= batch_ && !list.empty()) {
    StreamNode *head = list.pop_front();
    list.push_back(*head);
    counter = 0;
  }
  NodeList pass = list.take();
  const auto constraint = ctx.transmission_constraint();
  const bool retransmit = which == RETRANSMIT_LIST;
  bool first = true;
  bool room = true;
  bool done = false;
  while (StreamNode *n = pass.pop_front()) {
    if (retransmit) ctx.set_transmission_constraint(transmission::Constraint::RetransmissionOnly);
    bool ok = n->stream.rx.is_finalised() || n->stream.rx.on_transmit(ctx);
    if (ok) ok = n->stream.tx.on_transmit(ctx);
    // Restored for each stream before the loop can break, so the caller gets its own constraint
    // back.
    ctx.set_transmission_constraint(constraint);
    done = update_interests(*n) || done;
    if (first) {
      if (list.contains(*n)) {
        if (ok) ++counter;
      } else {
        counter = 0;
      }
      first = false;
    }
    if (!ok) {
      room = false;
      break;
    }
  }
  // Unvisited streams go behind the requeued ones, which keeps the order. This precedes
  // finalizing, because remove() patches the ends of the list it is called on and must not meet
  // nodes still held by pass.
  list.append(pass);
  if (done) finalize_done_streams(ctrl, wakes);
  return room;
}

bool StreamContainer::send_on_transmission_list(Controller &ctrl, TransmitContext &ctx, Wakes &wakes) {
  return send_list(TRANSMIT_LIST, tx_counter_, ctrl, ctx, wakes);
}

bool StreamContainer::send_on_retransmission_list(Controller &ctrl, TransmitContext &ctx, Wakes &wakes) {
  return send_list(RETRANSMIT_LIST, rtx_counter_, ctrl, ctx, wakes);
}

void StreamContainer::iterate_frame_delivery_list(Controller &ctrl, const PacketRange &r, bool ack, Wakes &wakes) {
  NodeList pass = lists_[DELIVERY_LIST].take();
  bool done = false;
  // Requeued nodes join the live list and not pass, so each stream is visited once and the loop
  // ends.
  while (StreamNode *n = pass.pop_front()) {
    StreamEvents ev;
    if (ack) {
      n->stream.rx.on_packet_ack(r);
      n->stream.tx.on_packet_ack(r, ev);
    } else {
      n->stream.rx.on_packet_loss(r);
      n->stream.tx.on_packet_loss(r);
    }
    ev.wake_all(wakes);
    done = update_interests(*n) || done;
  }
  if (done) finalize_done_streams(ctrl, wakes);
}

void StreamContainer::iterate_connection_flow_credits_list(Controller &ctrl, const ConnectionOut &conn, Wakes &wakes) {
  NodeList &list = lists_[CONN_CREDITS_LIST];
  NodeList pass = list.take();
  bool done = false;
  while (StreamNode *n = pass.pop_front()) {
    n->stream.tx.on_connection_window_available();
    done = update_interests(*n) || done;
    if (conn.borrow()->available_window() == 0) break;
  }
  // If the window runs out after A and B of A, B, C, D and both still want credits, the list
  // becomes A, C, D, B.
  list.splice_after_first(pass);
  if (done) finalize_done_streams(ctrl, wakes);
}

void StreamContainer::on_stream_flow_timeout(Controller &ctrl, Timestamp now, Wakes &wakes) {
  NodeList pass = lists_[STREAM_CREDITS_LIST].take();
  bool done = false;
  while (StreamNode *n = pass.pop_front()) {
    n->stream.tx.flow().blocked_sync().on_timeout(now);
    done = update_interests(*n) || done;
  }
  if (done) finalize_done_streams(ctrl, wakes);
}

void StreamContainer::on_stream_flow_period(Controller &ctrl, Duration period, Wakes &wakes) {
  NodeList pass = lists_[STREAM_CREDITS_LIST].take();
  bool done = false;
  while (StreamNode *n = pass.pop_front()) {
    n->stream.tx.flow().blocked_sync().set_period(period);
    done = update_interests(*n) || done;
  }
  if (done) finalize_done_streams(ctrl, wakes);
}

std::optional<Timestamp> StreamContainer::next_stream_blocked_expiration() const {
  std::optional<Timestamp> t;
  for (StreamNode *n = lists_[STREAM_CREDITS_LIST].front(); n; n = n->links[STREAM_CREDITS_LIST].next) {
    auto e = n->stream.tx.flow().blocked_sync().next_expiration();
    // Keeps the earliest expiration; streams without one are skipped, and the result is empty if
    // none has one.
    if (e && (!t || *e < *t)) t = e;
  }
  return t;
}

}  // namespace quic::stream
