// A seeded in-memory network path on a virtual clock for QUIC tests: one
// direction of datagrams with independent loss, loss bursts, delay with
// jitter (which reorders), duplication and CE marks on ECT datagrams. Two
// links make a path. Everything is decided by the seed, so a failing run
// replays exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "quic/inet.h"
#include "quic/time.h"

namespace quic::sim {

// splitmix64: small, fast and good enough to decide fates.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // True with probability p.
  bool chance(double p) { return p > 0 && static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  // Uniform in [0, n].
  uint64_t upto(uint64_t n) { return n == 0 ? 0 : next() % (n + 1); }

 private:
  uint64_t s_;
};

struct LinkConfig {
  double loss = 0;            // independent loss per datagram
  double burst_start = 0;     // chance that a datagram starts a loss burst
  uint32_t burst_length = 0;  // datagrams lost in a burst, the starting one included
  Duration delay = Duration::from_millis(10);
  Duration jitter;            // extra delay uniform in [0, jitter]: reorders
  double duplicate = 0;       // chance of a second copy (with its own jitter)
  double ce_mark = 0;         // chance that an ECT datagram arrives CE-marked
};

enum class Fate : uint8_t { Delivered, Lost, Duplicated };

template <class T>
class Link {
 public:
  struct Datagram {
    T payload;
    ExplicitCongestionNotification ecn = ExplicitCongestionNotification::NotEct;
  };
  struct Arrival {
    Timestamp at;
    Datagram datagram;
  };

  Link(LinkConfig cfg, uint64_t seed) : cfg_(cfg), rng_(seed) {}

  void set_config(const LinkConfig &c) { cfg_ = c; }
  const LinkConfig &config() const { return cfg_; }
  // Drops everything sent until `until` (a blackout), on top of the config.
  void blackout_until(Timestamp until) { blackout_until_ = until; }

  Fate send(Timestamp now, Datagram d) {
    ++sent_;
    if (is_lost(now)) {
      ++lost_;
      return Fate::Lost;
    }
    const bool dup = rng_.chance(cfg_.duplicate);
    if (dup) {
      ++duplicated_;
      schedule(now, d);
    }
    schedule(now, std::move(d));
    return dup ? Fate::Duplicated : Fate::Delivered;
  }

  std::optional<Timestamp> next_arrival() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.top().at;
  }
  // Datagrams that have arrived by `now`, in arrival order.
  std::vector<Arrival> receive(Timestamp now) {
    std::vector<Arrival> out;
    while (!queue_.empty() && !(now < queue_.top().at)) {
      out.push_back({queue_.top().at, queue_.top().datagram});
      queue_.pop();
    }
    return out;
  }
  bool idle() const { return queue_.empty(); }

  uint64_t sent() const { return sent_; }
  uint64_t lost() const { return lost_; }
  uint64_t duplicated() const { return duplicated_; }
  uint64_t ce_marked() const { return ce_marked_; }

 private:
  struct Pending {
    Timestamp at;
    uint64_t order;
    Datagram datagram;
    bool operator>(const Pending &o) const { return o.at < at || (at == o.at && order > o.order); }
  };

  bool is_lost(Timestamp now) {
    if (blackout_until_ && now < *blackout_until_) return true;
    if (burst_left_ > 0) {
      --burst_left_;
      return true;
    }
    if (cfg_.burst_length > 0 && rng_.chance(cfg_.burst_start)) {
      burst_left_ = cfg_.burst_length - 1;
      return true;
    }
    return rng_.chance(cfg_.loss);
  }

  void schedule(Timestamp now, Datagram d) {
    const uint64_t jitter_us = rng_.upto(static_cast<uint64_t>(cfg_.jitter.as_micros()));
    if (d.ecn != ExplicitCongestionNotification::NotEct && rng_.chance(cfg_.ce_mark)) {
      d.ecn = ExplicitCongestionNotification::Ce;
      ++ce_marked_;
    }
    queue_.push(Pending{now + cfg_.delay + Duration::from_micros(jitter_us), order_++, std::move(d)});
  }

  LinkConfig cfg_;
  Rng rng_;
  std::optional<Timestamp> blackout_until_;
  uint32_t burst_left_ = 0;
  uint64_t order_ = 0;
  uint64_t sent_ = 0, lost_ = 0, duplicated_ = 0, ce_marked_ = 0;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> queue_;
};

// A virtual clock the simulation advances from event to event.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(Timestamp start = Timestamp::from_micros(1'000'000)) : now_(start) {}
  Timestamp get_time() const override { return now_; }
  void advance_to(Timestamp t) {
    if (now_ < t) now_ = t;
  }

 private:
  Timestamp now_;
};

}  // namespace quic::sim
