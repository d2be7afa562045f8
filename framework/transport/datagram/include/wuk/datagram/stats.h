// Receive statistics of the datagram reader and the flow-statistics drain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace wuk::datagram {

struct StatValue {
  std::uint64_t sum = 0;
  std::uint64_t last = 0;
  std::uint64_t max = 0;
  std::uint64_t running_count = 0;
  std::uint64_t count = 0;
  void add(std::uint64_t amount = 1) { running_count += amount; }
  std::uint64_t total() const { return sum + running_count; }
  std::string display() const;
};

struct StatInstValue {
  std::uint64_t sum = 0, last = 0, max = 0, running_count = 0, count = 0;
  std::string display() const;
};

struct MessageStats {
  StatValue messages;
  StatValue bytes;
  std::string display() const;
};

enum StatIndex : std::size_t {
  kReleasedBytes = 0,
  kReleasedMessages,
  kDgramsReceived,
  kDgramsHeldAtRelease,
  kDgramsLost,
  kInvalidDgrams,
  kDuplicates,
  kRedundant,
  kLateForReleasedIncomplete,
  kAbortedOrNeverSeen,
  kReleasedWhileWaiting,
  kCompletedLate,
  kCompleted,
  kStatCount,
};

struct DgramReaderRecvFlowStats {
  std::uint64_t sent_timestamp_us = 0;
  std::uint64_t received_timestamp_us = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_lost = 0;
  std::uint16_t packet_size = 0;
};

inline constexpr std::size_t kFlowStatsKept = 1000;

struct FlowStatsQueue {
  std::mutex mutex;
  std::deque<DgramReaderRecvFlowStats> entries;
};

// Empties a reader's flow-statistics queue into caller records without ever
// waiting for the reader.
class DgramFlowStatsDrainer {
 public:
  explicit DgramFlowStatsDrainer(std::shared_ptr<FlowStatsQueue> queue) : queue_(std::move(queue)) {}
  const std::shared_ptr<FlowStatsQueue> &queue() const noexcept { return queue_; }

  // Nothing when the queue is busy; else the number of records written (the
  // newest ones, oldest first). `convert` builds one output record.
  template <class T, class Convert>
  std::optional<std::size_t> fill_dgrams_flow_stats(std::span<T> out, Convert convert) const {
    std::unique_lock lock(queue_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto &q = queue_->entries;
    while (q.size() > out.size()) q.pop_front();
    std::size_t n = q.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = convert(q[i]);
    std::deque<DgramReaderRecvFlowStats>().swap(q);
    return n;
  }
  std::optional<std::size_t> fill_dgrams_flow_stats(std::span<DgramReaderRecvFlowStats> out) const {
    return fill_dgrams_flow_stats(out, [](const DgramReaderRecvFlowStats &e) { return e; });
  }

 private:
  std::shared_ptr<FlowStatsQueue> queue_;
};

inline constexpr std::size_t kSetCapacity = 20000;

struct DgramReaderStats {
  std::shared_ptr<FlowStatsQueue> flow = std::make_shared<FlowStatsQueue>();
  std::set<unsigned __int128> seen;
  std::set<std::uint64_t> released_incomplete;
  std::array<StatValue, kStatCount> values{};

  StatValue &operator[](StatIndex i) { return values[i]; }
  const StatValue &operator[](StatIndex i) const { return values[i]; }
};

// Microseconds since the process's timestamp epoch (the same epoch as the
// datagram header's timestamps).
std::uint64_t timestamp_now_us();

}  // namespace wuk::datagram
