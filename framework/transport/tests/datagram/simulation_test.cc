// Encoder -> lossy channel -> decoder over thousands of messages, with the
// receiver's recovery requests travelling back through a lossy channel too.
// Every message must come out exactly once, in id order, as complete,
// incomplete or lost, with its bytes intact, and the statistics must add up.
#include <gtest/gtest.h>

#include <map>
#include <queue>
#include <random>

#include "manual_clock.h"
#include "test_util.h"
#include "wuk/datagram/decoder.h"
#include "wuk/datagram/encoder.h"

using namespace wuk::datagram;
using namespace wuk::datagram;
using namespace std::chrono_literals;

namespace {
constexpr std::uint64_t kSimulationPid = 42;

struct ChannelConfig {
  const char *name;
  std::uint64_t seed;
  double loss;         // in the good state
  double burst_enter;  // good -> bad
  double burst_stay;   // bad -> bad
  double burst_loss;   // loss in the bad state
  double duplicate;
  int max_jitter_us;   // reordering
};

// Gilbert-Elliott loss with jitter (reordering) and duplicates.
class LossyChannel {
 public:
  LossyChannel(const ChannelConfig &c, std::uint64_t salt) : c_(c), rng_(c.seed ^ salt) {}
  bool lossless = false;

  void send(const wuk::Bytes &d, Instant now) {
    ++sent;
    if (!lossless) {
      bad_ = bad_ ? chance(c_.burst_stay) : chance(c_.burst_enter);
      if (chance(bad_ ? c_.burst_loss : c_.loss)) {
        ++dropped;
        return;
      }
    }
    push(d, now);
    if (!lossless && chance(c_.duplicate)) push(d, now);
  }
  // Datagrams due at `now`, in arrival order.
  std::vector<wuk::Bytes> due(Instant now) {
    std::vector<wuk::Bytes> out;
    while (!q_.empty() && q_.top().at <= now) {
      out.push_back(q_.top().d);
      q_.pop();
    }
    return out;
  }
  bool empty() const { return q_.empty(); }
  std::uint64_t sent = 0, dropped = 0;

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  void push(const wuk::Bytes &d, Instant now) {
    int jitter = c_.max_jitter_us ? std::uniform_int_distribution<int>(0, c_.max_jitter_us)(rng_) : 0;
    q_.push({now + 2ms + std::chrono::microseconds(jitter), seq_++, d});
  }
  struct Item {
    Instant at;
    std::uint64_t seq;
    wuk::Bytes d;
    bool operator<(const Item &o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  ChannelConfig c_;
  std::mt19937_64 rng_;
  bool bad_ = false;
  std::uint64_t seq_ = 0;
  std::priority_queue<Item> q_;
};

struct Sent {
  std::vector<std::uint8_t> body, payload;
  std::size_t dgrams = 0;
};

void PrintTo(const ChannelConfig &c, std::ostream *os) { *os << c.name; }

class Simulation : public ::testing::TestWithParam<ChannelConfig> {};
}  // namespace

TEST_P(Simulation, EveryMessageReleasedOnceInOrderAndStatisticsAddUp) {
  const ChannelConfig cfg = GetParam();
  dgtest::LogCapture::get().set_level(wuk::log::LevelFilter::Warn);
  constexpr std::uint64_t kMessages = 2500;

  dgtest::ManualClock clock;
  const DecoderRuntime rt = dgtest::manual_runtime(&clock);
  auto limits = wuk::wire::DecoderLimits::create();
  limits->mark_peer_as_trusted();
  Encoder sender(kSimulationPid);
  Decoder receiver(limits, rt);
  Decoder sender_side(limits, rt);  // reads the receiver's recovery requests
  Encoder receiver_out(kSimulationPid);
  LossyChannel forward(cfg, 1), backward(cfg, 2);
  wuk::rt::Waker waker;
  wuk::rt::Context cx(waker);

  std::mt19937_64 rng(cfg.seed);
  std::map<std::uint64_t, Sent> sent;
  std::vector<std::pair<std::uint64_t, wuk::wire::DeliveryStatus>> released;
  std::vector<wuk::wire::ApplicationMessage> messages;
  std::uint64_t delivered_dgrams = 0, recovery_requests = 0, recovery_responses = 0;
  std::uint64_t next_id = 1;
  // A message every 4 ms, with an occasional pause in which the newest
  // message has to be recovered by request.
  Instant next_send = clock.now;

  auto send_all = [&](LossyChannel &ch, Encoder &enc) {
    for (const auto &d : enc.take_output()) ch.send(d.bytes, clock.now);
  };

  for (int step = 0; released.size() < kMessages; ++step) {
    ASSERT_LT(step, 200000) << "simulation did not converge";
    if (next_id > kMessages) {
      // Traffic goes on over a clean channel until every message of the run
      // is out: the newest message is only given up once a newer one exists.
      forward.lossless = backward.lossless = true;
    }
    if (clock.now >= next_send) {
      next_send = clock.now + (std::uniform_int_distribution<int>(0, 99)(rng) < 4 ? 150ms : 4ms);
      Sent s;
      s.body.resize(std::uniform_int_distribution<int>(0, 3000)(rng));
      s.payload.resize(std::uniform_int_distribution<int>(0, 1)(rng) ? std::uniform_int_distribution<int>(0, 20000)(rng) : 0);
      for (auto &b : s.body) b = static_cast<std::uint8_t>(rng());
      for (auto &b : s.payload) b = static_cast<std::uint8_t>(rng());
      wuk::wire::ApplicationMessage m(
          wuk::wire::Metadata{wuk::wire::DeliveryStrategy::Unreliable, wuk::wire::DeliveryStatus::Complete},
          s.body.empty() ? wuk::MemoryChunks() : wuk::MemoryChunks::from_vector(s.body),
          s.payload.empty() ? wuk::MemoryChunks() : wuk::MemoryChunks::from_vector(s.payload));
      ASSERT_FALSE(sender.encode_message(std::move(m), 1200));
      s.dgrams = sender.latest()->data_dgrams().size();
      sent[next_id++] = std::move(s);
      send_all(forward, sender);
    }
    // Receiver side.
    for (const auto &d : forward.due(clock.now)) {
      auto p = DatagramRaw::try_decode_preamble(DatagramRaw{d});
      ASSERT_TRUE(p);
      ++delivered_dgrams;
      ASSERT_FALSE(receiver.accumulate(std::move(*p)));
    }
    for (;;) {
      auto r = receiver.poll_next_message(cx);
      if (r.kind == DecoderPoll::Kind::NotReady || r.kind == DecoderPoll::Kind::NotReadyTimerArmed) break;
      if (r.kind == DecoderPoll::Kind::OwnRecoveryRequest) {
        ++recovery_requests;
        receiver_out.encode_recovery_request(std::move(*r.local));
        send_all(backward, receiver_out);
        continue;
      }
      ASSERT_EQ(r.kind, DecoderPoll::Kind::TransportMessage);
      wuk::wire::ApplicationMessage *m = r.message->application();
      ASSERT_TRUE(m);
      if (released.size() < kMessages) {
        std::uint64_t id = released.size() + 1;  // ids are released in order, once each
        released.emplace_back(id, m->metadata().delivery_status);
        messages.push_back(std::move(*m));
      }
    }
    // Sender side: answer recovery requests for the latest message.
    for (const auto &d : backward.due(clock.now)) {
      auto p = DatagramRaw::try_decode_preamble(DatagramRaw{d});
      ASSERT_TRUE(p);
      ASSERT_FALSE(sender_side.accumulate(std::move(*p)));
    }
    for (;;) {
      auto r = sender_side.poll_next_message(cx);
      if (r.kind != DecoderPoll::Kind::PeerRecoveryRequest) break;
      if (sender.encode_recovery_response(std::move(r.remote->request))) {
        ++recovery_responses;
        send_all(forward, sender);
      }
    }
    clock.now += 1ms;
  }

  // Exactly once, in id order: the i-th release carries id i, and the content
  // tells which message it is.
  ASSERT_EQ(released.size(), kMessages);
  std::uint64_t complete = 0, incomplete = 0, lost = 0;
  for (std::uint64_t i = 0; i < kMessages; ++i) {
    const auto &m = messages[i];
    const auto &s = sent.at(i + 1);
    switch (released[i].second) {
      case wuk::wire::DeliveryStatus::Complete:
        ++complete;
        ASSERT_TRUE(m.body().to_contiguous() == wuk::Bytes::from_vector(s.body)) << i + 1;
        ASSERT_TRUE(m.payload().to_contiguous() == wuk::Bytes::from_vector(s.payload)) << i + 1;
        break;
      case wuk::wire::DeliveryStatus::Incomplete: {
        ++incomplete;
        // The body is whole; the payload has the right length, and every byte
        // is either the sent one or a zero-filled gap.
        ASSERT_TRUE(m.body().to_contiguous() == wuk::Bytes::from_vector(s.body)) << i + 1;
        auto p = m.payload().to_contiguous();
        ASSERT_EQ(p.size(), s.payload.size());
        for (std::size_t k = 0; k < p.size(); ++k) ASSERT_TRUE(p[k] == s.payload[k] || p[k] == 0) << i + 1;
        break;
      }
      case wuk::wire::DeliveryStatus::Lost:
        ++lost;
        ASSERT_EQ(m.body().total_len() + m.payload().total_len(), 0u);
        break;
    }
  }

  const auto &st = receiver.reader().stats();
  auto v = [&](StatIndex i) { return st[i].running_count; };
  // Releases past the run's messages come from the clean tail: all complete.
  const std::uint64_t total = v(kReleasedMessages);
  ASSERT_GE(total, kMessages);
  EXPECT_EQ(v(kCompleted), complete + (total - kMessages));
  EXPECT_EQ(v(kCompleted) + v(kReleasedWhileWaiting) + v(kAbortedOrNeverSeen), total);
  EXPECT_EQ(v(kDgramsReceived), delivered_dgrams);
  EXPECT_EQ(v(kInvalidDgrams), 0u);
  EXPECT_EQ(receiver.reader().over_budget_drops(), 0u);
  EXPECT_EQ(v(kReleasedBytes) % 1200, 0u);
  EXPECT_LE(v(kReleasedBytes), 1200 * delivered_dgrams);
  std::uint64_t complete_dgrams = 0;
  for (std::uint64_t i = 0; i < kMessages; ++i)
    if (released[i].second == wuk::wire::DeliveryStatus::Complete) complete_dgrams += sent.at(i + 1).dgrams;
  EXPECT_GE(v(kDgramsHeldAtRelease), complete_dgrams);
  EXPECT_LE(receiver.reader().in_flight(), 1u);

  std::vector<DgramReaderRecvFlowStats> flow(1000);
  auto n = receiver.flow_stats_drainer().fill_dgrams_flow_stats(std::span(flow));
  ASSERT_TRUE(n);
  ASSERT_GT(*n, 0u);
  EXPECT_LE(flow[*n - 1].packets_received, v(kDgramsReceived));

  if (cfg.loss == 0 && cfg.burst_enter == 0 && cfg.duplicate == 0) {
    EXPECT_EQ(complete, kMessages);
    EXPECT_EQ(v(kDuplicates), 0u);
  } else {
    EXPECT_GT(forward.dropped, 0u);
    if (cfg.burst_enter > 0) {
      EXPECT_GT(recovery_requests, 0u);
      EXPECT_GT(recovery_responses, 0u);
    }
    if (cfg.duplicate > 0) {
      EXPECT_GT(v(kDuplicates), 0u);
    }
  }
  std::printf("[%s] complete %llu, incomplete %llu, lost %llu; sent %llu dropped %llu; recovery %llu/%llu\n",
              cfg.name, (unsigned long long)complete, (unsigned long long)incomplete, (unsigned long long)lost,
              (unsigned long long)forward.sent, (unsigned long long)forward.dropped,
              (unsigned long long)recovery_requests, (unsigned long long)recovery_responses);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, Simulation,
    ::testing::Values(ChannelConfig{"clean", 1, 0, 0, 0, 0, 0, 0},
                      ChannelConfig{"loss1", 2, 0.01, 0, 0, 0, 0.01, 3000},
                      ChannelConfig{"loss5_bursts", 3, 0.05, 0.01, 0.7, 0.6, 0.02, 6000},
                      ChannelConfig{"heavy_bursts", 4, 0.08, 0.03, 0.85, 0.9, 0.05, 9000}),
    [](const auto &info) { return std::string(info.param.name); });
