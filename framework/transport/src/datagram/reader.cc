/*
 * Rebuilds messages from datagrams that may arrive late, twice, out of order or not at all, and
 * hands them out in order of id. accumulate_dgram filters a datagram and feeds it to its record in
 * incoming_, which copies fragments and repairs gaps through FEC. prepare_ready_messages moves
 * finished, aborted and expired records from the low end of incoming_ to ready_, where pop_message
 * takes them. Nothing else fills ready_, so the owner must call it after a completion and when
 * time_to_expire runs out. watermark_ is the highest id released, and memory_in_use_ counts a
 * record until it is popped.
 */
#include "wuk/datagram/reader.h"

#include <algorithm>

#include "datagram/binary.h"
#include "datagram/log.h"

namespace wuk::datagram {

const char *name(DgramIncomingMessageState s) {
  switch (s) {
    case DgramIncomingMessageState::AssumedLost: return "AssumedLost";
    case DgramIncomingMessageState::Pending: return "Pending";
    case DgramIncomingMessageState::Recovering: return "Recovering";
    case DgramIncomingMessageState::Abort: return "Abort";
    case DgramIncomingMessageState::Complete: return "Complete";
  }
  return "?";
}

namespace {
unsigned __int128 key128(const DgramHeader &h) {
  auto [k, id] = h.dgram_unique_key();
  return (static_cast<unsigned __int128>(id) << 64) | k;
}

template <class Set, class V>
void insert_bounded(Set &set, V v) {
  set.insert(v);
  while (set.size() > kSetCapacity) set.erase(set.begin());
}

// A node of the in-flight map or a slot of the ready queue beside the
// record itself (tree links, key, allocator header).
constexpr std::size_t kNodeOverhead = 64;
}  // namespace

std::size_t DgramIncomingMessage::placeholder_cost() { return sizeof(DgramIncomingMessage) + kNodeOverhead; }

// Estimates what setup will allocate for h from the header alone, so that the reader can refuse
// the message before anything is allocated. setup stores the same figure as cost.
std::size_t DgramIncomingMessage::memory_cost(const DgramHeader &h) {
  const std::size_t n = h.num_dgrams();
  // One received flag per fragment; an incomplete release lists at most one
  // payload range per two fragments, plus one.
  std::size_t cost = placeholder_cost() + std::size_t{h.message_body_size} + h.message_payload_size + n +
                     sizeof(PayloadRange) * (n / 2 + 1);
  // Each block's map is as long as the block length its first datagram
  // gives, which other blocks' datagrams do not bound: count the largest.
  if (h.fec && h.fec->algorithm == DgramFecAlgorithm::Xor)
    cost += std::size_t{h.fec->blocks_in_message} *
            (sizeof(std::unique_ptr<FecBlock>) + sizeof(XorFecBlock) + h.dgram_size + UINT8_MAX);
  return cost;
}

// Shared by from_header and recover_lost. The allocator is read from the current body before that
// body is replaced, so the factories must first put a buffer with the allocator there, even one of
// size 0.
void DgramIncomingMessage::setup(const DgramHeader &h) {
  auto allocator = message.body.allocator();
  message.body = MessageBuffer::with_size(h.message_body_size, allocator);
  message.payload = MessageBuffer::with_size(h.message_payload_size, allocator);
  message.status = MessageDeliveryStatus::Lost;
  received.assign(h.num_dgrams(), 0);
  held = 0;
  first_missing_ = 0;
  blocks = FecBlock::create_fec_blocks(h);
  header = h;
  cost = memory_cost(h);
}

DgramIncomingMessage DgramIncomingMessage::from_header(const DgramHeader &h,
                                                       std::shared_ptr<MessageBufferAllocator> allocator, Instant now) {
  DgramIncomingMessage m;
  m.message.created = now;
  m.message.body = MessageBuffer::with_size(0, allocator);
  m.setup(h);
  m.state = State::Pending;
  return m;
}

// Stands for an id of which no datagram has come. It has no header and no flags, so handle_data
// panics on it until recover_lost has given it both.
DgramIncomingMessage DgramIncomingMessage::placeholder(std::shared_ptr<MessageBufferAllocator> allocator, Instant now,
                                                       Instant expiry) {
  DgramIncomingMessage m;
  m.message.created = now;
  m.message.body = MessageBuffer::with_size(0, allocator);
  m.message.payload = MessageBuffer::with_size(0, allocator);
  m.message.status = MessageDeliveryStatus::Lost;
  m.state = State::AssumedLost;
  m.expiry = expiry;
  m.cost = placeholder_cost();
  return m;
}

void DgramIncomingMessage::recover_lost(const DgramHeader &h) {
  if (state != State::AssumedLost) wuk::panic("Cannot call recover_lost on message which is not in AssumedLost state");
  state = State::Pending;
  setup(h);
}

// Takes one datagram's data into the message and returns the state after it. Complete and Abort
// are final: later datagrams change at most wire_bytes and the counters.
DgramIncomingMessage::State DgramIncomingMessage::handle_data(const DgramHeader &h, std::span<const std::uint8_t> d,
                                                              DgramReaderStats &stats) {
  message.wire_bytes += h.len() + d.size();
  if (state == State::Abort) {
    ZUL_LOG_INFO(wuk::transport::log_target(), "Datagram {} discarded as message has been aborted", h);
    return state;
  }
  if (state == State::Complete) {
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Datagram {} discarded as message is already complete", h);
    stats[kRedundant].add();
    return state;
  }
  if (state == State::AssumedLost) wuk::panic("Cannot call handle_data on message which is in AssumedLost state");
  if (!header) wuk::panic("Pending datagram without header");
  // Later datagrams must agree with the first one's header, because buffers, flags and blocks were
  // sized from it. One that does not aborts the whole message.
  auto compatible = header->check_header_compatibility(h);
  if (!compatible) {
    state = State::Abort;
    ZUL_LOG_WARN(wuk::transport::log_target(), "Datagram {} discarded and aborted: {}", h, compatible.error());
    stats[kInvalidDgrams].add();
    return state;
  }
  const std::uint64_t ds = h.dgram_size;
  const std::uint64_t total = std::uint64_t{h.message_body_size} + h.message_payload_size;
  const std::uint64_t u = h.is_data() ? h.index : h.fec->base;
  // r is what remains of the message from fragment u on, so the last fragment may be short. With
  // 2500 bytes in all and ds 1000, fragment 1 needs 1000 bytes and fragment 2 needs 500. An FEC
  // datagram is measured by the fragment at its base index.
  const std::uint64_t r = total > u * ds ? total - u * ds : 0;
  if (d.size() < std::min(r, ds)) {
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Datagram {} discarded: {} bytes is shorter than the fragment it carries", h, d.size());
    // The reader has already noted the key; dropping it lets a whole copy of this datagram through
    // later.
    stats.seen.erase(key128(h));
    stats[kInvalidDgrams].add();
    return state;
  }
  // A datagram never writes past its own fragment, whatever trails it.
  if (d.size() > ds) d = d.first(ds);
  auto body = message.body.data_mut();
  auto payload = message.payload.data_mut();
  if (h.is_data() && !received.empty()) {
    std::size_t i = h.index;
    if (i >= received.size()) wuk::panic("datagram index outside the received flags");
    // The flag can be set although the datagram is new, since FEC recovery below sets it too.
    // Counting the fragment again would push held past the true number.
    if (received[i]) {
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Datagram {} discarded as redundant", h);
      stats[kRedundant].add();
      return state;
    }
    // The offset i * ds runs over body and payload as one stretch: with ds 1000 and a body of
    // 1500, fragment 1 gives 500 bytes to the body and 500 to the payload.
    binary::copy_slice_to_split_slices(d, body, payload, i * ds);
    received[i] = 1;
    ++held;
  }
  if (h.fec && blocks) {
    auto &block = (*blocks)[h.fec->block];
    auto acc = block->accumulate(h, d);
    if (!acc) {
      state = State::Abort;
      ZUL_LOG_WARN(wuk::transport::log_target(), "Datagram {} discarded and aborted because of fec error: {}", h, acc.error());
      stats[kInvalidDgrams].add();
      return state;
    }
    if (acc.value()) {
      ZUL_LOG_TRACE(wuk::transport::log_target(), "Checking FEC block with index 0..{} [fecblk is {}], base_index {}", h.fec->block_len, block->len(),
               h.fec->base);
      // Each fragment of the block that is still absent is tried: with base 8 and block_len 4,
      // those among 8 to 11. Indexes past the last fragment are skipped.
      for (std::size_t k = 0; k < h.fec->block_len; ++k) {
        std::size_t idx = std::size_t{h.fec->base} + k;
        if (idx < received.size() && !received[idx] &&
            block->recover(static_cast<std::uint16_t>(k), body, payload, idx * ds)) {
          received[idx] = 1;
          ++held;
        }
      }
    }
  }
  // held must count the set flags exactly, as this comparison is the only test for completion. A
  // message with no fragments has no flags and completes at its first datagram.
  if (held == received.size()) {
    message.status = MessageDeliveryStatus::Complete;
    state = State::Complete;
  } else {
    while (first_missing_ < received.size() && received[first_missing_]) ++first_missing_;
    // Rounds up: a body of 2500 bytes with ds 1000 takes 3 fragments. Once fragments 0 to 2 are
    // here the body is whole, and the message counts as Incomplete rather than Lost even though
    // payload is missing.
    std::uint64_t body_dgrams = (std::uint64_t{h.message_body_size} + ds - 1) / ds;
    if (first_missing_ >= body_dgrams) message.status = MessageDeliveryStatus::Incomplete;
  }
  return state;
}

// Turns the received flags into payload byte ranges, joining neighbours. With ds 1000, body_len
// 1500 and payload_len 2000, fragment 1 covers message bytes 1000 to 2000 and gives 0 to 500;
// fragment 3 gives 1500 to 2000, cut at the payload's end. If fragment 2 is there as well, the
// three join into 0 to 2000.
std::vector<PayloadRange> received_payload_ranges(std::span<const std::uint8_t> received, std::uint32_t ds,
                                                  std::uint32_t body_len, std::uint32_t payload_len) {
  std::vector<PayloadRange> out;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (!received[i]) continue;
    std::uint64_t start = i * std::uint64_t{ds}, end = start + ds;
    if (end <= body_len) continue;
    std::uint64_t s = start > body_len ? start - body_len : 0;
    std::uint64_t e = std::min<std::uint64_t>(end - body_len, payload_len);
    if (s >= e) continue;
    if (!out.empty() && out.back().end == s) out.back().end = static_cast<std::uint32_t>(e);
    else out.push_back({static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e)});
  }
  return out;
}

DgramReader::DgramReader(std::shared_ptr<MessageBufferAllocator> allocator, std::uint32_t max_body,
                         std::uint32_t max_payload)
    : allocator_(std::move(allocator)), max_body_(max_body), max_payload_(max_payload) {}

std::size_t DgramReader::memory_budget() const {
  return std::max<std::size_t>(kBudgetFloor, kBudgetFactor * (std::size_t{max_body_} + max_payload_));
}

// Reserves bytes or, when they do not fit, reserves nothing and counts the refusal. A successful
// reservation must be given back later in the same amount, or the budget shrinks for good.
bool DgramReader::try_hold(std::size_t bytes) {
  if (memory_in_use_ + bytes > memory_budget()) {
    ++over_budget_;
    return false;
  }
  memory_in_use_ += bytes;
  return true;
}

void DgramReader::lower_next_expiry(Instant t) {
  if (!next_expiry_ || t < *next_expiry_) next_expiry_ = t;
}

// Takes one raw datagram through its checks and into its message. The size and count limits come
// before anything is allocated for the message, and the duplicate test comes before the watermark
// test, so a repeated late datagram counts as a duplicate. An empty outcome covers dropped,
// partial and aborting datagrams alike.
AccumulateOutcome DgramReader::accumulate_dgram(std::span<const std::uint8_t> dgram, Instant now,
                                                std::uint64_t protocol_id) {
  auto read = DgramHeader::read(dgram);
  if (!read) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Received invalid datagram header: {}", read.error());
    stats_[kInvalidDgrams].add();
    return {};
  }
  const DgramHeader &h = read.value();
  if (h.version == DgramVersion::Recovery) {
    auto req = IncomingRecoveryRequest::create(h, dgram);
    if (!req) {
      ZUL_LOG_WARN(wuk::transport::log_target(), "Received invalid datagram recovery header: {}", req.error());
      stats_[kInvalidDgrams].add();
      return {};
    }
    // The owner queues the request until it hands it out, and gives its
    // cost back then (release_held).
    const std::size_t cost = req.value().memory_cost();
    if (!try_hold(cost)) {
      ZUL_LOG_WARN(wuk::transport::log_target(), "Datagram {} dropped: held messages and requests would exceed the memory budget ({} + {} > {})", h,
              memory_in_use_, cost, memory_budget());
      return {};
    }
    return {AccumulateKind::PeerRecoveryRequest, std::move(req.value())};
  }
  ZUL_LOG_TRACE(wuk::transport::log_target(), "Datagram {} received; version is {}.", h, name(h.version));
  stats_[kDgramsReceived].add();
  if (h.message_body_size > max_body_) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Unexpected dgram body size {}, with limit set to {}", h.message_body_size, max_body_);
    return {AccumulateKind::OverSizeLimit, std::nullopt};
  }
  if (h.message_payload_size > max_payload_) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Unexpected dgram payload size {}, with limit set to {}", h.message_payload_size, max_payload_);
    return {AccumulateKind::OverSizeLimit, std::nullopt};
  }
  if (h.protocol_id != protocol_id)
    wuk::panic(fmt::format("Datagram {} was dispatched to the wrong receiver (streams: {} vs {})", h, h.protocol_id,
                           protocol_id));
  auto consistent = h.consistency_check();
  if (consistent && h.num_dgrams() > kMaxDgramsPerMessage)
    consistent = wuk::err(Error::invalid_data(
        fmt::format("Header announces too many datagrams ({} on a max of {})", h.num_dgrams(), kMaxDgramsPerMessage)));
  if (!consistent) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Datagram {} discarded because of invalid header: {}", h, consistent.error());
    stats_[kInvalidDgrams].add();
    return {};
  }
  const auto key = key128(h);
  if (!stats_.seen.insert(key).second) {
    ZUL_LOG_TRACE(wuk::transport::log_target(), "Datagram {} discarded: duplicate (key is {:X}", h, key);
    stats_[kDuplicates].add();
    return {};
  }
  while (stats_.seen.size() > kSetCapacity) stats_.seen.erase(stats_.seen.begin());
  const std::uint64_t id = h.id;
  // Ids up to the watermark have been released or skipped, so no new record may be made for them.
  if (id <= watermark_) {
    ZUL_LOG_TRACE(wuk::transport::log_target(), "Datagram {} redundant: message has already been processed.", h);
    if (stats_.released_incomplete.count(id)) stats_[kLateForReleasedIncomplete].add();
    else stats_[kRedundant].add();
    return {};
  }

  auto it = incoming_.find(id);
  // Only a new id or a placeholder needs memory. Later datagrams of a message already set up skip
  // the budget test, so a full budget does not stop it from completing.
  const bool needs_memory = it == incoming_.end() || it->second.state == DgramIncomingMessageState::AssumedLost;
  if (needs_memory) {
    // A placeholder that becomes this message gives its own cost back.
    std::size_t cost = DgramIncomingMessage::memory_cost(h);
    // If the message costs 5000 and its placeholder holds 200, only 4800 more must fit.
    if (it != incoming_.end()) cost -= std::min(cost, it->second.cost);
    std::size_t budget = memory_budget();
    if (memory_in_use_ + cost > budget) {
      ZUL_LOG_WARN(wuk::transport::log_target(), "Datagram {} dropped: messages in flight would exceed the memory budget ({} + {} > {})", h,
              memory_in_use_, cost, budget);
      // Not kept as seen: a copy sent again once memory is free is accepted.
      stats_.seen.erase(key);
      stats_[kInvalidDgrams].add();
      ++over_budget_;
      return {};
    }
  }

  const std::uint64_t prev_max = max_id_;
  if (id > max_id_) max_id_ = id;

  auto data = dgram.subspan(h.len());
  DgramIncomingMessageState s;
  if (it != incoming_.end()) {
    auto &m = it->second;
    if (m.state == DgramIncomingMessageState::AssumedLost) {
      ZUL_LOG_TRACE(wuk::transport::log_target(), "Recovering assumed lost message {}", id);
      const std::size_t placeholder = m.cost;
      m.recover_lost(h);
      memory_in_use_ += m.cost - std::min(m.cost, placeholder);
    }
    s = m.handle_data(h, data, stats_);
  } else {
    auto m = DgramIncomingMessage::from_header(h, allocator_, now);
    memory_in_use_ += m.cost;
    s = m.handle_data(h, data, stats_);
    it = incoming_.emplace(id, std::move(m)).first;
  }

  using St = DgramIncomingMessageState;
  // Each datagram of the newest message that leaves it incomplete pushes its deadline back. An
  // older incomplete message keeps the deadline it has.
  if (id >= prev_max && (s == St::Pending || s == St::Recovering)) {
    Instant e = now + kNewestExpiry;
    it->second.expiry = e;
    // next_expiry_ is only lowered here, so it can lag behind a deadline that moved back and cause
    // an early wake-up; prepare_ready_messages works it out afresh.
    lower_next_expiry(e);
    log_flow_stats(h.timestamp, h.dgram_size);
    return {};
  }
  // The message is complete but older ids have not been released. They get a deadline, so that the
  // gap does not hold this message back without end.
  if (s == St::Complete && id > watermark_ + 1) {
    Instant deadline = now + kGapExpiry;
    ZUL_LOG_TRACE(wuk::transport::log_target(), "Status complete for message {}", id);
    std::uint64_t from = std::max(watermark_ + 1, id > kGapWindow ? id - kGapWindow : 0);
    // Placeholders count against the budget like messages. When those of
    // this gap do not fit, none is made: the ids are then skipped on
    // release, as ids beyond the gap window are.
    const auto in_gap = static_cast<std::uint64_t>(std::distance(incoming_.lower_bound(from), it));
    // With watermark_ 4, id 8 and only 6 in flight between them, from is 5 (given a gap window of
    // at least 3), in_gap is 1, and 8 - 5 - 1 = 2 placeholders are needed, for 5 and 7.
    const std::size_t placeholders = static_cast<std::size_t>(id - from - in_gap);
    const bool fill = try_hold(placeholders * DgramIncomingMessage::placeholder_cost());
    if (!fill)
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "No placeholders for the {} ids skipped before message {}: memory budget reached", placeholders, id);
    for (std::uint64_t j = from; j < id; ++j) {
      auto jt = incoming_.find(j);
      if (jt != incoming_.end()) {
        // A deadline is only brought forward here, never put off.
        if (!jt->second.expiry || deadline < *jt->second.expiry) jt->second.expiry = deadline;
      } else if (fill) {
        incoming_.emplace(j, DgramIncomingMessage::placeholder(allocator_, now, deadline));
      }
    }
    lower_next_expiry(deadline);
    log_flow_stats(h.timestamp, h.dgram_size);
    return {AccumulateKind::MessageCompleted, std::nullopt};
  }
  log_flow_stats(h.timestamp, h.dgram_size);
  if (s == St::Complete) return {AccumulateKind::MessageCompleted, std::nullopt};
  return {};
}

// Moves one record to ready_, settles its counters and raises the watermark. Ids must be passed in
// ascending order, since ready_ is handed out in the order it was filled.
void DgramReader::release(std::uint64_t id, DgramIncomingMessage m) {
  using St = DgramIncomingMessageState;
  stats_[kReleasedBytes].add(m.message.wire_bytes);
  stats_[kReleasedMessages].add();
  const std::size_t n = m.received.size();
  switch (m.state) {
    case St::Pending:
    case St::Recovering:
      stats_[kReleasedWhileWaiting].add();
      stats_[kDgramsHeldAtRelease].add(m.held);
      stats_[kDgramsLost].add(n - m.held);
      break;
    case St::Complete:
      stats_[kDgramsHeldAtRelease].add(n);
      stats_[kCompleted].add();
      if (m.expiry) stats_[kCompletedLate].add();
      break;
    case St::Abort:
      stats_[kDgramsLost].add(n - m.held);
      stats_[kAbortedOrNeverSeen].add();
      break;
    case St::AssumedLost:
      // Without a header the number of datagrams is unknown, so one is counted.
      stats_[kDgramsLost].add();
      stats_[kAbortedOrNeverSeen].add();
      break;
  }
  if (m.message.status == MessageDeliveryStatus::Incomplete && m.header)
    m.message.received_payload_ranges = received_payload_ranges(m.received, m.header->dgram_size,
                                                                m.header->message_body_size,
                                                                m.header->message_payload_size);
  if (m.message.status != MessageDeliveryStatus::Complete) insert_bounded(stats_.released_incomplete, id);
  // Still counted until it is handed out: an owner that does not poll keeps
  // released messages here.
  ready_.push_back(Ready{id, std::move(m.message), m.cost});
  ZUL_LOG_TRACE(wuk::transport::log_target(), "Dgram-stream: message {} queueud as received from datagrams", id);
  if (id > watermark_) watermark_ = id;
}

// Decides which messages leave, oldest first, and may return a recovery request for the newest
// one. The scan stops at the first message that must wait, which keeps the output in order: a
// complete message behind a waiting one stays.
std::optional<OutgoingRecoveryRequest> DgramReader::prepare_ready_messages(Instant now) {
  using St = DgramIncomingMessageState;
  ZUL_LOG_TRACE(wuk::transport::log_target(), "Dgram-stream: preparing ready-messages at time {}", instant_debug(now));
  std::vector<std::uint64_t> ids;
  const std::size_t total = incoming_.size();
  for (auto &[id, m] : incoming_) {
    bool take = m.state == St::Abort || m.state == St::Complete;
    if (!take && m.expiry && now >= *m.expiry) {
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "EXPIRED message id: {} : now = {}  exp = {}  diff = {}", id, instant_debug(now),
               instant_debug(*m.expiry), duration_debug(now - *m.expiry));
      take = true;
    }
    // Past kMaxInFlight the oldest are taken whatever their state. If the limit were 10 with 12
    // records, the first two would be taken.
    if (!take && total - ids.size() > kMaxInFlight) take = true;
    if (!take) break;
    ids.push_back(id);
  }
  std::optional<OutgoingRecoveryRequest> request;
  // The newest message is not given up while incomplete: when its turn comes it gets a further
  // kRecoveryWait and a recovery request is tried. Once a higher id has been accepted, it expires
  // like the others.
  if (!ids.empty() && ids.back() == max_id_) {
    auto &m = incoming_.at(max_id_);
    if (m.state == St::Pending || m.state == St::Recovering) {
      ids.pop_back();
      m.state = St::Recovering;
      m.expiry = now + kRecoveryWait;
      if (!m.header) wuk::panic("Pending datagram without header");
      auto r = OutgoingRecoveryRequest::create(*m.header, m.received);
      if (r) request = std::move(r.value());
      else ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot create outgoing recovery request: {}", r.error());
    }
  }
  for (auto id : ids) {
    // Ids below this one that never had a datagram here leave as lost
    // messages first, so that every id of the stream is released once. Only
    // a completed message makes placeholders for them on arrival; one that
    // is released while waiting would otherwise skip them without a trace.
    // A jump further than the gap window is taken as it comes.
    // They count against the budget like any placeholder; when they do not
    // fit, the ids are skipped.
    if (id > watermark_ + 1 && id - watermark_ - 1 <= kGapWindow &&
        try_hold(static_cast<std::size_t>(id - watermark_ - 1) * DgramIncomingMessage::placeholder_cost())) {
      // With watermark_ 4 and id 7, ids 5 and 6 leave first. release raises watermark_ as the loop
      // runs, so the bounds use j and id instead.
      for (std::uint64_t j = watermark_ + 1; j < id; ++j)
        release(j, DgramIncomingMessage::placeholder(allocator_, now, now));
    }
    // extract takes the record out of incoming_ without giving back its cost, which goes on
    // counting through ready_.
    auto node = incoming_.extract(id);
    release(id, std::move(node.mapped()));
  }
  // A deadline that has passed belongs to a message held back by an older
  // one that is still waiting; waking for it again would spin. The next
  // wake-up is the earliest deadline still ahead, and an older message that
  // holds back an expired one without a deadline of its own gets the gap
  // deadline, so that the expired one does not wait for new traffic.
  next_expiry_.reset();
  bool passed = false;
  for (auto &[id, m] : incoming_) {
    if (!m.expiry) continue;
    if (*m.expiry <= now) passed = true;
    else lower_next_expiry(*m.expiry);
  }
  if (passed && !incoming_.empty()) {
    auto &front = incoming_.begin()->second;
    if (!front.expiry) {
      front.expiry = now + kGapExpiry;
      lower_next_expiry(*front.expiry);
    }
  }
  return request;
}

// Hands out the oldest released message and gives its cost back to the budget here, so an owner
// that stops popping will in time have new messages dropped.
std::optional<std::pair<std::uint64_t, Message>> DgramReader::pop_message_with_id() {
  if (ready_.empty()) return std::nullopt;
  Ready front = std::move(ready_.front());
  ready_.pop_front();
  release_held(front.cost);
  ZUL_LOG_TRACE(wuk::transport::log_target(), "Dgram-stream: Message {} @ {} received from datagrams; status is {}; ready: {}, inflight: {}",
           front.id, instant_debug(front.message.created), name(front.message.status), ready_.size(),
           incoming_.size());
  return std::make_pair(front.id, std::move(front.message));
}

std::optional<Message> DgramReader::pop_message() {
  auto m = pop_message_with_id();
  if (!m) return std::nullopt;
  return std::move(m->second);
}

// No value means there is no deadline to wake for; zero means one has already passed and
// prepare_ready_messages is due.
std::optional<Duration> DgramReader::time_to_expire(Instant now) const {
  if (!next_expiry_) return std::nullopt;
  if (*next_expiry_ <= now) return Duration::zero();
  return *next_expiry_ - now;
}

void DgramReader::log_flow_stats(std::uint64_t timestamp, std::uint16_t size) {
  DgramReaderRecvFlowStats e;
  e.sent_timestamp_us = timestamp;
  e.received_timestamp_us = timestamp_now_us();
  e.packets_received = stats_[kDgramsReceived].total();
  e.packets_lost = stats_[kDgramsLost].total();
  e.packet_size = size;
  // The sample is filled in before the lock is taken, so the mutex guards only the queue and is
  // held briefly.
  std::lock_guard lock(stats_.flow->mutex);
  auto &q = stats_.flow->entries;
  q.push_back(e);
  while (q.size() > kFlowStatsKept) q.pop_front();
}

}  // namespace wuk::datagram
