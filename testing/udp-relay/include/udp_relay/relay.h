// A loopback UDP relay for tests between real peers: a client sends to the
// relay's port, the relay forwards to the server from its own socket and
// back. Each direction has seeded loss (independent and in bursts), delay
// with jitter (which reorders), duplication, a rate limit with a drop-tail
// queue, CE marks on ECT datagrams and a size cap; on command the relay
// moves to a new source port towards the server (a NAT rebinding) or
// lowers its size cap (a path whose MTU fell). It logs
// every datagram's fate and writes what it forwards to a pcap file (raw
// IPv4 with correct header and UDP checksums, between the client's port and
// the server's as if the relay were a wire), so no capture rights are needed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "quic/inet.h"
#include "quic/time.h"
#include "quic_sim/sim_path.h"

namespace zul::test::relay {

struct DirectionConfig {
  double loss = 0;
  double burst_start = 0;
  uint32_t burst_length = 0;
  quic::Duration delay;
  quic::Duration jitter;
  double duplicate = 0;
  double ce_mark = 0;            // of ECT datagrams
  uint64_t rate_bytes_per_sec = 0;  // 0: unlimited
  size_t queue_bytes = 64 * 1024;   // drop-tail limit while rate-limited
  size_t max_size = 65535;          // larger datagrams are dropped
};

struct Config {
  uint16_t listen_port = 0;  // 0: any free port
  uint16_t server_port = 0;  // on 127.0.0.1
  DirectionConfig to_server, to_client;
  uint64_t seed = 1;
  std::string pcap_path;  // empty: none
  // Everything received, before its fate, with the fate log's sequence
  // number (mod 2^16) as the IPv4 identification; empty: none.
  std::string pcap_in_path;
  std::string log_path;   // empty: none
};

enum class Fate : uint8_t { Forwarded, Lost, Duplicated, QueueDrop, TooLarge };
const char *fate_name(Fate f);

struct Stats {
  uint64_t received = 0, forwarded = 0, lost = 0, duplicated = 0, queue_drops = 0, too_large = 0, ce_marked = 0;
};

class Relay {
 public:
  explicit Relay(Config config);
  ~Relay();
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  // Binds the sockets; false with errno's text in `error` on failure.
  bool open(std::string &error);
  uint16_t port() const { return listen_port_; }
  uint16_t upstream_port() const { return upstream_port_; }

  // Serves until stop(); on the calling thread or a thread of its own.
  void run();
  void start();
  void stop();
  // The next datagram towards the server leaves from a new port.
  void rebind() { rebind_requested_ = true; }
  // While on, every datagram either way is lost (a network outage: a cable
  // pulled, a Wi-Fi hand-over), counted and logged as losses.
  void set_blackout(bool on) { blackout_ = on; }
  // From now on datagrams larger than `bytes` are dropped both ways (as
  // too large), whatever the directions' own caps were: a path whose MTU
  // fell mid-connection. 0 lifts it (the configured caps hold again).
  void set_max_size(size_t bytes) { max_size_override_ = bytes; }

  // Per direction (0 towards the server, 1 towards the client); read after stop().
  Stats stats(int direction) const;

 private:
  struct Pending {
    quic::Timestamp at;
    uint64_t order;
    uint64_t seq;  // the fate log's
    int direction;
    uint8_t tos;
    std::vector<uint8_t> bytes;
    bool operator>(const Pending &o) const { return o.at < at || (at == o.at && order > o.order); }
  };
  quic::Timestamp now() const;
  void on_datagram(int direction, std::vector<uint8_t> bytes, uint8_t tos);
  void schedule(int direction, quic::Timestamp depart, uint8_t tos, const std::vector<uint8_t> &bytes, uint64_t seq);
  void deliver(const Pending &p);
  void log(int direction, uint64_t seq, size_t size, Fate fate, uint8_t tos);
  void do_rebind();
  void write_pcap(std::FILE *f, int direction, const std::vector<uint8_t> &bytes, uint8_t tos, quic::Timestamp at,
                  uint16_t id);

  Config cfg_;
  quic::StdClock clock_;
  quic::sim::Rng rng_[2];
  uint32_t burst_left_[2] = {0, 0};
  quic::Timestamp link_free_at_[2];
  Stats stats_[2];
  int front_ = -1, back_ = -1;
  uint16_t listen_port_ = 0, upstream_port_ = 0;
  std::optional<quic::SocketAddress> client_;
  uint64_t seq_ = 0, order_ = 0;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> queue_;
  size_t queued_bytes_[2] = {0, 0};
  std::FILE *pcap_ = nullptr;
  std::FILE *pcap_in_ = nullptr;
  std::FILE *log_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> rebind_requested_{false};
  std::atomic<bool> blackout_{false};
  std::atomic<size_t> max_size_override_{0};
  std::thread thread_;
};

// Reads a pcap the relay wrote: per record, the timestamp (µs), the UDP
// ports and payload length, and whether both checksums verify.
struct PcapRecord {
  uint64_t time_us = 0;
  uint16_t ip_id = 0;
  uint16_t source_port = 0, destination_port = 0;
  size_t payload_len = 0;
  uint8_t ecn = 0;
  bool checksums_ok = false;
};
std::vector<PcapRecord> read_pcap(const std::string &path);

}  // namespace zul::test::relay
