/*
 * Relays UDP datagrams on loopback between one client and a server port, imposing loss, rate,
 * delay, duplication and ECN marking on the way. After open() has created the sockets and files,
 * start() runs a single thread that reads both sockets, lets on_datagram() decide each datagram's
 * fate and parks survivors in a time-ordered queue until deliver() sends them. Direction 0 is
 * towards the server and 1 towards the client; the same number indexes the per-direction state and
 * the poll array. Blackout, size cap, rebind and stop are requests that the thread picks up while
 * it runs. read_pcap() reads the captures back and verifies their checksums.
 */
#include "udp_relay/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zul::test::relay {

namespace {
using quic::Duration;
using quic::Timestamp;

constexpr uint8_t RELAY_ECN_MASK = 3;

// Returns a non-blocking socket bound to loopback, or -1 with the reason in error. Port 0 lets the
// kernel choose, so bound is read back from the socket.
int relay_udp_socket(uint16_t port, uint16_t &bound, std::string &error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  // Without IP_RECVTOS, recvmsg() would deliver no TOS control message and run() would see ECN 0
  // on every datagram.
  int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  // Room for bursts: a kernel drop would escape the fate log.
  int big = 8 << 20;
  // The forced size needs a privilege; without it the plain option still applies, limited by the
  // system's maximum.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    // The error text is taken before close(), which may overwrite errno.
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  bound = ntohs(a.sin_port);
  return fd;
}

// Network byte order for packet headers: 0x1234 becomes {0x12, 0x34}. The pcap fields go through
// relay_u32() in host order instead, which readers recognise from the magic number.
void relay_put16(std::array<uint8_t, 2> &be, uint16_t v) { be = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

void relay_u32(std::FILE *f, uint32_t v) { std::fwrite(&v, 4, 1, f); }
}  // namespace

const char *fate_name(Fate f) {
  switch (f) {
    case Fate::Forwarded: return "forwarded";
    case Fate::Lost: return "lost";
    case Fate::Duplicated: return "duplicated";
    case Fate::QueueDrop: return "queue-drop";
    case Fate::TooLarge: return "too-large";
  }
  return "forwarded";
}

// The seeds come from cfg_, since config has been moved from; cfg_ must therefore stay declared
// before rng_. With one generator per direction, traffic one way does not shift the random draws
// of the other.
Relay::Relay(Config config)
    : cfg_(std::move(config)), rng_{quic::sim::Rng(cfg_.seed), quic::sim::Rng(cfg_.seed ^ 0x9e3779b97f4a7c15ull)} {}

Relay::~Relay() {
  // The thread uses the sockets and files, so it has to be joined before they are closed.
  stop();
  if (front_ >= 0) ::close(front_);
  if (back_ >= 0) ::close(back_);
  if (pcap_) std::fclose(pcap_);
  if (pcap_in_) std::fclose(pcap_in_);
  if (log_) std::fclose(log_);
}

Timestamp Relay::now() const { return clock_.get_time(); }

// Must succeed before start(). On failure, whatever was already opened stays in the members for
// the destructor to close.
bool Relay::open(std::string &error) {
  front_ = relay_udp_socket(cfg_.listen_port, listen_port_, error);
  if (front_ < 0) return false;
  back_ = relay_udp_socket(0, upstream_port_, error);
  if (back_ < 0) return false;
  for (auto [path, file] : {std::pair{&cfg_.pcap_path, &pcap_}, std::pair{&cfg_.pcap_in_path, &pcap_in_}}) {
    if (path->empty()) continue;
    *file = std::fopen(path->c_str(), "wb");
    if (!*file) {
      error = *path + ": " + std::strerror(errno);
      return false;
    }
    // The file header is 24 bytes: magic, two 16-bit version numbers, two zero words, the length
    // limit and the link type. read_pcap() skips exactly that many.
    relay_u32(*file, 0xa1b2c3d4);  // microsecond timestamps
    const uint16_t ver[2] = {2, 4};
    std::fwrite(ver, 2, 2, *file);
    relay_u32(*file, 0);
    relay_u32(*file, 0);
    relay_u32(*file, 65535);
    relay_u32(*file, 101);  // raw IP
  }
  if (!cfg_.log_path.empty()) {
    log_ = std::fopen(cfg_.log_path.c_str(), "w");
    if (!log_) {
      error = cfg_.log_path + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

void Relay::start() {
  thread_ = std::thread([this] { run(); });
}

// Can be called repeatedly, as the destructor does after an explicit stop. Flushing follows the
// join, so the files are complete for a reader once this returns. Datagrams still queued are not
// sent.
void Relay::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (pcap_) std::fflush(pcap_);
  if (pcap_in_) std::fflush(pcap_in_);
  if (log_) std::fflush(log_);
}

Stats Relay::stats(int direction) const { return stats_[direction & 1]; }

// Writes one line per received datagram, such as "12 to-server 1000 lost ecn=2 t=4567". The time
// is that of the decision, not of the departure.
void Relay::log(int direction, uint64_t seq, size_t size, Fate fate, uint8_t tos) {
  if (!log_) return;
  std::fprintf(log_, "%llu %s %zu %s ecn=%u t=%llu\n", static_cast<unsigned long long>(seq),
               direction == 0 ? "to-server" : "to-client", size, fate_name(fate), tos & RELAY_ECN_MASK,
               static_cast<unsigned long long>(now().as_micros()));
}

// Each datagram takes one sequence number and ends in exactly one fate. The order of the checks
// matters: an oversized datagram uses up neither a random draw nor a place in a loss burst, and a
// lost one takes no link time.
void Relay::on_datagram(int direction, std::vector<uint8_t> bytes, uint8_t tos) {
  const DirectionConfig &c = direction == 0 ? cfg_.to_server : cfg_.to_client;
  auto &rng = rng_[direction];
  Stats &st = stats_[direction];
  const uint64_t seq = seq_++;
  ++st.received;
  // Captured before any decision, so this file also holds datagrams that are dropped below.
  write_pcap(pcap_in_, direction, bytes, tos, now(), static_cast<uint16_t>(seq));
  // Zero means no override. With an override of 50 a 50-byte datagram passes and a 51-byte one is
  // dropped; back at 0, the configured limit applies again.
  const size_t override_size = max_size_override_.load();
  if (bytes.size() > (override_size ? override_size : c.max_size)) {
    ++st.too_large;
    log(direction, seq, bytes.size(), Fate::TooLarge, tos);
    return;
  }
  bool lost = false;
  if (blackout_) {
    lost = true;
  } else if (burst_left_[direction] > 0) {
    --burst_left_[direction];
    lost = true;
  } else if (c.burst_length > 0 && rng.chance(c.burst_start)) {
    // The current datagram is the first of the burst: a length of 3 leaves 2, and the next two are
    // lost without a draw.
    burst_left_[direction] = c.burst_length - 1;
    lost = true;
  } else {
    lost = rng.chance(c.loss);
  }
  if (lost) {
    ++st.lost;
    log(direction, seq, bytes.size(), Fate::Lost, tos);
    return;
  }
  // The bottleneck: serialised at the rate, dropped when its queue is full.
  Timestamp depart = now();
  if (c.rate_bytes_per_sec > 0) {
    // Exact fits are accepted. With 10,000 queue bytes and nothing delivered yet, ten 1000-byte
    // datagrams fit and the eleventh is dropped. Bytes count until deliver(), so time spent in
    // delay and jitter is included.
    if (queued_bytes_[direction] + bytes.size() > c.queue_bytes) {
      ++st.queue_drops;
      log(direction, seq, bytes.size(), Fate::QueueDrop, tos);
      return;
    }
    // A busy link starts this datagram when the previous one ends; an idle one starts now, so
    // unused time earns no credit. At 2,000,000 bytes per second, 1000 bytes occupy the link for
    // 500,000 ns.
    Timestamp start = depart < link_free_at_[direction] ? link_free_at_[direction] : depart;
    const uint64_t ns = static_cast<uint64_t>(bytes.size()) * 1'000'000'000ull / c.rate_bytes_per_sec;
    link_free_at_[direction] = start + Duration::from_nanos(ns);
    depart = link_free_at_[direction];
  }
  // Only ECN values 1 and 2 can be marked: 0 means the sender does not support ECN, and 3 is
  // already the mark.
  if ((tos & RELAY_ECN_MASK) != 0 && (tos & RELAY_ECN_MASK) != 3 && rng.chance(c.ce_mark)) {
    tos |= 3;
    ++st.ce_marked;
  }
  const bool dup = rng.chance(c.duplicate);
  log(direction, seq, bytes.size(), dup ? Fate::Duplicated : Fate::Forwarded, tos);
  // Both copies share the sequence number and departure time, and the log has a single
  // "duplicated" line for the two.
  if (dup) {
    ++st.duplicated;
    schedule(direction, depart, tos, bytes, seq);
  }
  schedule(direction, depart, tos, bytes, seq);
}

// Jitter is drawn per call, so the copies of a duplicate, or neighbouring datagrams, can leave in
// a different order than they came. The bytes added here are taken off again in deliver().
void Relay::schedule(int direction, Timestamp depart, uint8_t tos, const std::vector<uint8_t> &bytes, uint64_t seq) {
  const DirectionConfig &c = direction == 0 ? cfg_.to_server : cfg_.to_client;
  const uint64_t jitter = rng_[direction].upto(static_cast<uint64_t>(c.jitter.as_micros()));
  queued_bytes_[direction] += bytes.size();
  queue_.push(Pending{depart + c.delay + Duration::from_micros(jitter), order_++, seq, direction, tos, bytes});
}

// Synthesises the IPv4 and UDP headers, because the sockets only hand over payloads. The largest
// UDP payload, 65,507 bytes, plus 28 header bytes gives 65,535, which still fits the 16-bit
// length.
void Relay::write_pcap(std::FILE *f, int direction, const std::vector<uint8_t> &bytes, uint8_t tos, Timestamp at,
                       uint16_t id) {
  if (!f) return;
  quic::ipv4::Header ip{};
  quic::udp::Header udp{};
  const uint16_t total = static_cast<uint16_t>(sizeof ip + sizeof udp + bytes.size());
  ip.tos.raw = tos;
  relay_put16(ip.total_len_be, total);
  relay_put16(ip.id_be, id);
  ip.ttl = 64;
  ip.protocol.id = 17;
  ip.source.octets = {127, 0, 0, 1};
  ip.destination.octets = {127, 0, 0, 1};
  // End to end, as if the relay were a wire: one flow between the client's
  // port and the server's, which is what dissectors follow as a connection.
  const uint16_t client = client_ ? client_->port() : 0;
  const uint16_t src = direction == 0 ? client : cfg_.server_port;
  const uint16_t dst = direction == 0 ? cfg_.server_port : client;
  quic::Checksum ipsum;
  // Both checksum fields are still zero from the initialisation when summed, as the algorithm
  // requires; filling them in earlier would corrupt the result.
  ipsum.write({reinterpret_cast<const uint8_t *>(&ip), sizeof ip});
  relay_put16(ip.checksum_be, ipsum.finish());
  relay_put16(udp.source_be, src);
  relay_put16(udp.destination_be, dst);
  relay_put16(udp.len_be, static_cast<uint16_t>(sizeof udp + bytes.size()));
  // UDP checksum over the pseudo-header, the header and the payload.
  quic::Checksum us;
  us.write({ip.source.octets.data(), 4});
  us.write({ip.destination.octets.data(), 4});
  const uint8_t proto[2] = {0, 17};
  us.write(proto);
  us.write(udp.len_be);
  us.write({reinterpret_cast<const uint8_t *>(&udp), sizeof udp});
  us.write(bytes);
  relay_put16(udp.checksum_be, us.finish());
  const uint64_t t = at.as_micros();
  relay_u32(f, static_cast<uint32_t>(t / 1'000'000));
  relay_u32(f, static_cast<uint32_t>(t % 1'000'000));
  relay_u32(f, total);
  relay_u32(f, total);
  std::fwrite(&ip, sizeof ip, 1, f);
  std::fwrite(&udp, sizeof udp, 1, f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
}

void Relay::deliver(const Pending &p) {
  // Comes before the early return below, so a datagram without a client to go to still frees its
  // queue space.
  queued_bytes_[p.direction] -= p.bytes.size();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd;
  if (p.direction == 0) {
    // Checked here as well as in run(), so a datagram already waiting in the queue leaves from the
    // new port too. The exchange consumes the request, giving one rebind per request.
    if (rebind_requested_.exchange(false)) do_rebind();
    to.sin_port = htons(cfg_.server_port);
    fd = back_;
  } else {
    if (!client_) return;
    to.sin_port = htons(client_->port());
    fd = front_;
  }
  iovec iov{const_cast<uint8_t *>(p.bytes.data()), p.bytes.size()};
  // The TOS byte travels with each message as control data, because ECN can differ from one
  // datagram to the next on the same socket.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = IPPROTO_IP;
  cm->cmsg_type = IP_TOS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  const int tos = p.tos;
  std::memcpy(CMSG_DATA(cm), &tos, sizeof tos);
  // Only a successful send is counted and captured, which keeps the forwarded count equal to the
  // records in pcap_. The record carries the scheduled time, so thread wake-up delays do not
  // distort measured rates.
  if (::sendmsg(fd, &msg, 0) >= 0) {
    ++stats_[p.direction].forwarded;
    write_pcap(pcap_, p.direction, p.bytes, p.tos, p.at, static_cast<uint16_t>(p.seq));
  }
}

// The new socket is bound while the old one is still open, so the kernel cannot hand out the same
// port again. If that fails, the old socket stays in use.
void Relay::do_rebind() {
  std::string error;
  uint16_t port = 0;
  int fd = relay_udp_socket(0, port, error);
  if (fd < 0) return;
  ::close(back_);
  back_ = fd;
  upstream_port_ = port;
}

void Relay::run() {
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    if (rebind_requested_.exchange(false)) do_rebind();
    int timeout_ms = 20;
    if (!queue_.empty()) {
      const Timestamp t = queue_.top().at, n = now();
      // Rounds up to whole milliseconds: 1500 µs gives 2 ms, where rounding down would wake too
      // early and spin. The 20 ms cap bounds how long a stop or rebind request goes unnoticed.
      timeout_ms = t <= n ? 0 : static_cast<int>(std::min<uint64_t>((t.as_micros() - n.as_micros() + 999) / 1000, 20));
    }
    // Rebuilt on each pass, since a rebind replaces back_.
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        sockaddr_in from{};
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[64];
        // Set up afresh for each datagram, because recvmsg() overwrites the name and control
        // lengths.
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fds[i].fd, &msg, 0);
        // The sockets are non-blocking, so an error here normally means the socket is drained. A
        // result of 0 is an empty datagram and is relayed like any other.
        if (n < 0) break;
        uint8_t tos = 0;
        for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
          if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS) tos = *CMSG_DATA(cm);
        // The latest sender becomes the client that replies go to. This precedes on_datagram(),
        // whose capture needs the client's port.
        if (i == 0) {
          quic::IpV4Address ip;
          std::memcpy(ip.octets.data(), &from.sin_addr, 4);
          client_ = quic::SocketAddress::from(quic::SocketAddressV4::create(ip, ntohs(from.sin_port)));
        }
        on_datagram(i, std::vector<uint8_t>(buf.begin(), buf.begin() + n), tos);
      }
    }
    // One timestamp serves the whole loop, so datagrams falling due during sending wait for the
    // next pass and the sockets get read in between.
    const Timestamp n = now();
    while (!queue_.empty() && !(n < queue_.top().at)) {
      Pending p = queue_.top();
      queue_.pop();
      deliver(p);
    }
  }
}

// Reads files laid out as write_pcap() writes them: host byte order and a 20-byte IP header
// without options. A missing file or short header yields an empty result; a truncated record ends
// the list, keeping those before it.
std::vector<PcapRecord> read_pcap(const std::string &path) {
  std::vector<PcapRecord> out;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t header[24];
  if (std::fread(header, 1, 24, f) != 24) {
    std::fclose(f);
    return out;
  }
  for (;;) {
    uint32_t rec[4];
    if (std::fread(rec, 4, 4, f) != 4) break;
    std::vector<uint8_t> d(rec[2]);
    // 28 bytes are the IP header (20) and the UDP header (8), the least that the fixed offsets
    // below need.
    if (std::fread(d.data(), 1, d.size(), f) != d.size() || d.size() < 28) break;
    PcapRecord r;
    r.time_us = uint64_t{rec[0]} * 1'000'000 + rec[1];
    r.ecn = d[1] & RELAY_ECN_MASK;
    r.ip_id = static_cast<uint16_t>(d[4] << 8 | d[5]);
    r.source_port = static_cast<uint16_t>(d[20] << 8 | d[21]);
    r.destination_port = static_cast<uint16_t>(d[22] << 8 | d[23]);
    r.payload_len = d.size() - 28;
    quic::Checksum ip;
    ip.write({d.data(), 20});
    quic::Checksum udp;
    // Rebuilds the pseudo-header: both addresses from offset 12, the protocol, then the UDP length
    // from offset 24.
    udp.write({d.data() + 12, 8});
    const uint8_t proto[2] = {0, 17};
    udp.write(proto);
    udp.write({d.data() + 24, 2});
    udp.write({d.data() + 20, d.size() - 20});
    // A correct checksum sums (with itself) to all ones: finish() gives 0,
    // written as 0xFFFF.
    r.checksums_ok = ip.finish() == 0xffff && udp.finish() == 0xffff;
    out.push_back(r);
  }
  std::fclose(f);
  return out;
}

}  // namespace zul::test::relay
