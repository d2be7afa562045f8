// The receive side of the datagram protocol for one stream: reassembly,
// correction, in-order release and recovery requests.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "wuk/datagram/fec.h"
#include "wuk/datagram/header.h"
#include "wuk/datagram/message.h"
#include "wuk/datagram/recovery.h"
#include "wuk/datagram/clock.h"
#include "wuk/datagram/stats.h"

namespace wuk::datagram {

enum class DgramIncomingMessageState : std::uint8_t { AssumedLost = 0, Pending = 1, Recovering = 2, Abort = 3, Complete = 4 };
const char *name(DgramIncomingMessageState s);

// Receive-side constants.
inline constexpr auto kNewestExpiry = std::chrono::milliseconds(64);
inline constexpr auto kGapExpiry = std::chrono::milliseconds(16);
inline constexpr auto kRecoveryWait = std::chrono::milliseconds(32);
inline constexpr std::uint64_t kGapWindow = 200;
inline constexpr std::size_t kMaxInFlight = 200;

class DgramIncomingMessage {
 public:
  using State = DgramIncomingMessageState;

  static DgramIncomingMessage from_header(const DgramHeader &header, std::shared_ptr<MessageBufferAllocator> allocator,
                                          Instant now);
  // A skipped id: no header, nothing held, status Lost.
  static DgramIncomingMessage placeholder(std::shared_ptr<MessageBufferAllocator> allocator, Instant now,
                                          Instant expiry);
  State handle_data(const DgramHeader &header, std::span<const std::uint8_t> data, DgramReaderStats &stats);
  void recover_lost(const DgramHeader &header);

  // Bytes a message announced by this header would hold while in flight and
  // until it is handed out (buffers, flags, correction blocks, the received
  // payload ranges of an incomplete release, and the record itself).
  static std::size_t memory_cost(const DgramHeader &header);
  // Bytes a placeholder for a skipped id holds.
  static std::size_t placeholder_cost();

  Message message;
  std::optional<Instant> expiry;
  std::optional<DgramHeader> header;
  std::vector<std::uint8_t> received;
  std::optional<std::vector<std::unique_ptr<FecBlock>>> blocks;
  State state = State::Pending;
  std::size_t held = 0;
  std::size_t cost = 0;

 private:
  void setup(const DgramHeader &header);
  std::size_t first_missing_ = 0;
};

enum class AccumulateKind { Nothing, MessageCompleted, OverSizeLimit, PeerRecoveryRequest };
struct AccumulateOutcome {
  AccumulateKind kind = AccumulateKind::Nothing;
  std::optional<IncomingRecoveryRequest> request;
};

class DgramReader {
 public:
  DgramReader(std::shared_ptr<MessageBufferAllocator> allocator, std::uint32_t max_body, std::uint32_t max_payload);

  AccumulateOutcome accumulate_dgram(std::span<const std::uint8_t> datagram, Instant now, std::uint64_t protocol_id);
  std::optional<OutgoingRecoveryRequest> prepare_ready_messages(Instant now);
  std::optional<Message> pop_message();
  // The same, with the message id (for tests and tools).
  std::optional<std::pair<std::uint64_t, Message>> pop_message_with_id();
  std::optional<Duration> time_to_expire(Instant now) const;
  void log_flow_stats(std::uint64_t timestamp, std::uint16_t size);
  // Datagrams lost before they reached this reader (dropped by the
  // transport on either side): counted with the lost ones.
  void count_lost(std::uint64_t n) { stats_[kDgramsLost].add(n); }

  void set_limits(std::uint32_t max_body, std::uint32_t max_payload) {
    max_body_ = max_body;
    max_payload_ = max_payload;
  }
  DgramFlowStatsDrainer flow_stats_drainer() const { return DgramFlowStatsDrainer(stats_.flow); }
  const DgramReaderStats &stats() const { return stats_; }
  std::size_t in_flight() const { return incoming_.size(); }
  std::size_t ready() const { return ready_.size(); }
  std::uint64_t watermark() const { return watermark_; }

  // Memory a peer makes us hold is kept within a budget derived from the
  // limits, so that it cannot pin more than a few largest messages at once:
  // messages in flight and released ones not yet handed out, placeholders
  // for skipped ids, and what the owner queues on the reader's behalf (the
  // peer's recovery requests, legacy control messages) until it hands it
  // out. Datagrams that would go beyond it are dropped. Only the seen and
  // released-id sets and the flow statistics stay outside: their sizes are
  // fixed.
  std::size_t memory_in_use() const { return memory_in_use_; }
  std::size_t memory_budget() const;
  std::uint64_t over_budget_drops() const { return over_budget_; }
  // Counts `bytes` that the owner holds for the peer against the budget;
  // false, counting nothing, when they do not fit.
  bool try_hold(std::size_t bytes);
  // Gives back what `try_hold` (or a peer recovery request handed over by
  // `accumulate_dgram`, for its `memory_cost`) counted, once it is handed out.
  void release_held(std::size_t bytes) { memory_in_use_ -= std::min(memory_in_use_, bytes); }

  static constexpr std::size_t kBudgetFactor = 4;
  static constexpr std::size_t kBudgetFloor = 1 << 20;

 private:
  struct Ready {
    std::uint64_t id;
    Message message;
    std::size_t cost;
  };
  void release(std::uint64_t id, DgramIncomingMessage msg);
  void lower_next_expiry(Instant t);

  std::deque<Ready> ready_;
  std::optional<Instant> next_expiry_;
  std::shared_ptr<MessageBufferAllocator> allocator_;
  DgramReaderStats stats_;
  std::map<std::uint64_t, DgramIncomingMessage> incoming_;
  std::uint64_t watermark_ = 0;
  std::uint64_t max_id_ = 0;
  std::uint32_t max_body_;
  std::uint32_t max_payload_;
  std::size_t memory_in_use_ = 0;
  std::uint64_t over_budget_ = 0;
};

// Received payload ranges of an incomplete message.
std::vector<PayloadRange> received_payload_ranges(std::span<const std::uint8_t> received, std::uint32_t dgram_size,
                                                  std::uint32_t body_len, std::uint32_t payload_len);

}  // namespace wuk::datagram
