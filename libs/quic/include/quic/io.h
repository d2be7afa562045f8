// The UDP I/O provider: sockets with their options, the message rings, one
// receive and one transmit task per socket, and the event loop that alone
// runs the endpoint, all on the async runtime's tasks.
//
// The endpoint is anything that implements `io::Endpoint`: the loop polls its
// wake-ups, hands it the receive rings and the transmit rings each turn and
// arms one timer at its next expiration.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "quic/error.h"
#include "quic/inet.h"
#include "quic/message_ring.h"
#include "quic/time.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/runtime.h"

namespace quic {

namespace event {

// What the I/O provider configured on its sockets, published once at start.
struct PlatformFeatureConfigured {
  struct Gso {
    uint16_t max_segments = 1;
  };
  struct Gro {
    bool enabled = false;
  };
  struct Ecn {
    bool enabled = false;
  };
  struct BaseMtu {
    uint16_t mtu = 0;
  };
  struct InitialMtu {
    uint16_t mtu = 0;
  };
  struct MaxMtu {
    uint16_t mtu = 0;
  };
  std::variant<Gso, Gro, Ecn, BaseMtu, InitialMtu, MaxMtu> configuration;
  std::string debug() const;
};
struct PlatformTxError {
  int errno_value = 0;
  std::string debug() const;
};
struct PlatformRxError {
  int errno_value = 0;
  std::string debug() const;
};

}  // namespace event

namespace io {

// An I/O failure with its kind, the system error number when there is one,
// and a text.
struct Error {
  IoErrorKind kind = IoErrorKind::Other;
  int os_error = 0;
  std::string message;
  static Error invalid_input(std::string m) { return {IoErrorKind::InvalidInput, 0, std::move(m)}; }
  static Error from_errno(int e);
  static Error from(const std::error_code &ec);
  std::string display() const { return message; }
};

// The endpoint clock: microseconds since its epoch (an instant of the
// runtime's monotonic clock), never zero.
class Clock final : public quic::Clock {
 public:
  Clock() : epoch_(wuk::rt::Clock::now()) {}
  explicit Clock(wuk::rt::Instant epoch) : epoch_(epoch) {}
  Timestamp get_time() const override { return reading(wuk::rt::Clock::now()); }
  Timestamp reading(wuk::rt::Instant at) const;
  wuk::rt::Instant epoch() const { return epoch_; }

 private:
  wuk::rt::Instant epoch_;
};

// The process-wide clock (created on first use, never dropped) and its reading.
const quic::Clock &global_clock();
Timestamp now();

// The busy-poll budget of one task: with credits left, a task that finds
// nothing to do polls itself again at once instead of sleeping.
struct Cooldown {
  uint16_t credits = 0;
  uint16_t limit = 0;
  static Cooldown of(uint16_t v) { return {v, v}; }
  void restore() { credits = limit; }
  // True (and one credit spent) when the task should poll itself again.
  bool spend() {
    if (credits == 0) return false;
    --credits;
    return true;
  }
};

// A count from the environment: decimal digits with one optional leading
// '+'; anything else (absent, empty, '-', a lone '+', beyond 64 bits) is none.
std::optional<uint64_t> parse_env(const char *name);
// The cooldown of a task ("RX", "TX" or "ENDPOINT") from
// JOV_QUIC_UNSTABLE_COOLDOWN_<name>: a u16 by the same rules, else 0.
Cooldown cooldown(const char *task);

// Datagram segments per send (GSO). Linux takes up to 64 (UDP_MAX_SEGMENTS).
struct MaxSegmentsError {
  std::string display() const;
};
struct MaxSegments {
  static constexpr uint16_t MAX = 64;
  uint16_t value = 1;
  static wuk::Result<MaxSegments, MaxSegmentsError> try_from(uint64_t n);
};

// Error numbers of failed socket calls, recorded by the socket tasks and
// published by the event loop.
namespace stats {

class Stats {
 public:
  static constexpr size_t CAPACITY = 256;
  // Records one error number; a busy queue keeps none, a full one drops its
  // oldest.
  void on_error(int errnum);
  // Swaps the queue with `out` (left empty).
  void take(std::deque<int> &out);

 private:
  std::mutex m_;
  std::deque<int> errors_;
};

struct State {
  Stats tx, rx;
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::weak_ptr<const void> watch() const { return s_; }
  Stats &tx() { return s_->tx; }
  Stats &rx() { return s_->rx; }

 private:
  std::shared_ptr<State> s_;
};

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Hands every recorded error to the callbacks, transmit errors first,
  // oldest first.
  template <class OnTx, class OnRx>
  void publish(OnTx &&on_tx, OnRx &&on_rx) {
    s_->tx.take(scratch_);
    for (int e : scratch_) on_tx(e);
    scratch_.clear();
    s_->rx.take(scratch_);
    for (int e : scratch_) on_rx(e);
    scratch_.clear();
  }

 private:
  std::shared_ptr<State> s_;
  std::deque<int> scratch_;
};

std::pair<Sender, Receiver> channel();

}  // namespace stats

// What the event loop needs of an endpoint.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  enum class Wakeups : uint8_t { Pending, Ready, Closed };
  // Work queued by connections and application calls; Closed ends the loop.
  virtual Wakeups poll_wakeups(wuk::rt::Context &cx, const quic::Clock &clock) = 0;
  virtual void receive(RxQueue &rx, const quic::Clock &clock) = 0;
  virtual void transmit(TxQueue &tx, const quic::Clock &clock) = 0;
  // The earliest connection timer.
  virtual std::optional<Timestamp> next_expiration() = 0;
  // The MTU settings the provider gives it at start.
  virtual void set_mtu_config(const mtu::Config &) {}
  // Platform events, with the endpoint's own subscriber.
  virtual void on_platform_feature_configured(const event::PlatformFeatureConfigured &) {}
  virtual void on_platform_tx_error(const event::PlatformTxError &) {}
  virtual void on_platform_rx_error(const event::PlatformRxError &) {}
};

// The socket tasks. Each completes when its ring's other side is gone, or
// with the reactor error that stopped it.
using TaskResult = wuk::Result<wuk::Ok, std::error_code>;

class RxTask {
 public:
  RxTask(wuk::rt::net::UdpSocket socket, ring::Producer ring, Cooldown cooldown, stats::Sender stats,
         std::optional<wuk::rt::net::UdpSocket> second = std::nullopt);
  wuk::rt::Poll<TaskResult> poll(wuk::rt::Context &cx);
  // Polled by the event loop that holds the ring's other side, within its
  // own turn: the task neither waits on the ring nor wakes it (the loop
  // looks at the ring itself), and socket readiness wakes the loop.
  void run_in_loop() { in_loop_ = true; }

 private:
  enum class Acquired : uint8_t { Ready, Pending, Closed };
  Acquired poll_ring(wuk::rt::Context &cx);
  // Reads one run of free entries from `s`; sets *drained when the socket had
  // nothing more.
  wuk::Result<uint32_t, std::error_code> recv(wuk::rt::Context &cx, wuk::rt::net::UdpSocket &s, bool *drained);
  wuk::rt::net::UdpSocket socket_;
  std::optional<wuk::rt::net::UdpSocket> second_;
  ring::Producer ring_;
  Cooldown cooldown_;
  stats::Sender stats_;
  // Per socket: found empty, and no readiness reported since.
  bool drained_[2] = {false, false};
  bool in_loop_ = false;
};

// The batch calls the socket tasks make (`recvmmsg`, `sendmmsg`). Tests put
// in their own to show how the tasks meet errors no loopback socket gives
// (EINTR); `nullptr` restores the kernel's.
struct SocketCalls {
  int (*recvmmsg)(int fd, mmsghdr *msgs, unsigned n, int flags, timespec *timeout) = nullptr;
  int (*sendmmsg)(int fd, mmsghdr *msgs, unsigned n, int flags) = nullptr;
};
void set_socket_calls(const SocketCalls *calls);

class TxTask {
 public:
  TxTask(wuk::rt::net::UdpSocket socket, ring::Consumer ring, Cooldown cooldown, stats::Sender stats,
         std::shared_ptr<GsoState> gso = nullptr);
  wuk::rt::Poll<TaskResult> poll(wuk::rt::Context &cx);
  // As RxTask::run_in_loop: the loop sends its entries within its turn.
  void run_in_loop() { in_loop_ = true; }

 private:
  enum class Acquired : uint8_t { Ready, Pending, Closed };
  Acquired poll_ring(wuk::rt::Context &cx);
  // Sends a segmented entry the kernel refused one datagram at a time;
  // true when the kernel took at least one of them.
  bool send_split(mmsghdr &h, uint32_t slot);
  wuk::rt::net::UdpSocket socket_;
  ring::Consumer ring_;
  Cooldown cooldown_;
  stats::Sender stats_;
  std::shared_ptr<GsoState> gso_;
  bool waiting_ = false;
  bool in_loop_ = false;
};

// Runs an endpoint: each turn waits for wake-ups, received datagrams, room in
// a full transmit side or the timer, then publishes the socket statistics,
// lets the endpoint receive and transmit, and re-arms the timer. Socket
// tasks given to it run inside its turns (receive before the endpoint
// reads the rings, send right after it wrote them): no worker hand-off
// per batch, and socket readiness wakes the loop itself.
class EventLoop {
 public:
  EventLoop(std::unique_ptr<Endpoint> endpoint, Clock clock, Rx rx, Tx tx, Cooldown cooldown,
            stats::Receiver stats, std::vector<RxTask> rx_tasks = {}, std::vector<TxTask> tx_tasks = {});
  wuk::rt::Poll<void> poll(wuk::rt::Context &cx);

 private:
  enum class Source : uint8_t { Pending, Ready, Error };
  Source poll_rx(wuk::rt::Context &cx);
  Source poll_tx(wuk::rt::Context &cx);
  // Runs the socket tasks it holds; false once one of them ended.
  bool drive_rx(wuk::rt::Context &cx);
  bool drive_tx(wuk::rt::Context &cx);
  void end();
  std::unique_ptr<Endpoint> endpoint_;
  Clock clock_;
  Rx rx_;
  Tx tx_;
  Cooldown cooldown_;
  stats::Receiver stats_;
  wuk::rt::Sleep sleep_;
  std::optional<wuk::rt::Instant> target_;
  std::vector<RxTask> rx_tasks_;
  std::vector<TxTask> tx_tasks_;
  bool ended_ = false;
};

// Binds a UDP socket: the first address of `host` (numeric) and `port`.
struct BindOptions {
  bool reuse_address = false;
  bool reuse_port = false;
  bool ipv6_only = false;
};
wuk::Result<wuk::rt::net::UdpSocket, Error> bind_udp(const SocketAddress &at, BindOptions o);

// The options of a UDP socket that a caller makes itself, for instance to
// hand it to `with_rx_socket` (start binds its own sockets with
// `bind_udp`).
struct Options {
  enum class ReusePort : uint8_t { Disabled, BeforeBind, AfterBind };
  SocketAddress addr;
  bool reuse_address = false;
  ReusePort reuse_port = ReusePort::Disabled;
  bool blocking = false;
  std::optional<size_t> send_buffer_size;
  std::optional<size_t> recv_buffer_size;
  // A bound UDP socket of the address's family; the descriptor is the
  // caller's. In this order: SO_REUSEADDR as asked, non-blocking unless
  // `blocking`, the buffer sizes when given (a refusal ignored), SO_REUSEPORT
  // before the bind, the bind, SO_REUSEPORT after it. The first failure
  // closes the socket and is returned; reuse before binding needs a port of
  // its own, so port 0 is refused then.
  wuk::Result<int, Error> build_udp() const;
};
// IP_RECVTOS and IPV6_RECVTCLASS; true when either was taken.
bool configure_tos(int fd);
// IP_PKTINFO and IPV6_RECVPKTINFO; true when either was taken.
bool configure_pktinfo(int fd);
// UDP_GRO; true when the kernel took it.
bool configure_gro(int fd);
// IP_MTU_DISCOVER and IPV6_MTU_DISCOVER in probe mode: every datagram
// leaves with DF set (IPv4) and unfragmented (both), at the size the
// endpoint chose, whatever path MTU the kernel has cached for the route; a
// datagram larger than the device's MTU is refused (EMSGSIZE) and counts
// as lost. The path MTU search alone decides how large datagrams are.
// True when either was taken.
bool configure_mtu_discovery(int fd);
// SO_RCVBUF or SO_SNDBUF grown to at least `bytes` as the kernel reports it
// (never shrunk; the system's maximum caps it); the size it has then, 0
// when it cannot be read.
uint64_t grow_socket_buffer(int fd, int option, uint64_t bytes);
// Whether the kernel takes UDP_SEGMENT on this socket.
bool probe_gso(int fd);
wuk::Result<SocketAddress, Error> local_address(int fd);

class Builder {
 public:
  Builder() = default;
  Builder(Builder &&) = default;
  Builder &operator=(Builder &&) = default;

  Builder with_handle(wuk::rt::Runtime &rt) &&;
  Builder with_rx_socket(wuk::rt::net::UdpSocket s) &&;
  Builder with_tx_socket(wuk::rt::net::UdpSocket s) &&;
  Builder with_prioritized_socket(wuk::rt::net::UdpSocket s) &&;
  Builder with_receive_address(SocketAddress a) &&;
  // A maximum MTU given here is what the endpoint's paths search up to
  // (from 1228, each larger size confirmed by an acknowledged probe), and
  // what the transmit rings' datagrams may reach. Without one the endpoint
  // sends 1228-byte datagrams and searches nothing.
  wuk::Result<Builder, Error> with_max_mtu(uint16_t m) &&;
  wuk::Result<Builder, Error> with_base_mtu(uint16_t m) &&;
  wuk::Result<Builder, Error> with_initial_mtu(uint16_t m) &&;
  Builder with_gso_disabled() &&;
  Builder with_gso(bool enabled) &&;
  Builder with_gro(bool enabled) &&;
  wuk::Result<Builder, Error> with_internal_recv_buffer_size(uint64_t bytes) &&;
  wuk::Result<Builder, Error> with_internal_send_buffer_size(uint64_t bytes) &&;
  class Io build() &&;

 private:
  friend class Io;
  wuk::rt::Runtime *handle_ = nullptr;
  std::optional<uint32_t> recv_buffer_, send_buffer_;
  std::optional<SocketAddress> rx_addr_;
  uint16_t max_segments_ = MaxSegments::MAX;
  bool gro_ = true;
  bool mtu_search_ = false;  // with_max_mtu was called
  std::optional<wuk::rt::net::UdpSocket> rx_socket_, tx_socket_, prioritized_;
  mtu::Builder mtu_;
};

// What start set up, for tests and logs.
struct Started {
  SocketAddress local;
  uint32_t rx_rings = 0, rx_entries = 0, rx_payload = 0;
  uint32_t tx_rings = 0, tx_entries = 0, tx_payload = 0;
  uint16_t max_segments = 1;
  bool gro = false, ecn = false;
  // Expires once the event loop and every socket task have ended (their
  // shared statistics are gone).
  std::weak_ptr<const void> running;
};

class Io {
 public:
  explicit Io(Builder b) : b_(std::move(b)) {}
  static Builder builder() { return Builder(); }
  // An I/O provider receiving on `at`.
  static Io bind(SocketAddress at) { return Builder().with_receive_address(at).build(); }
  static Io bind(SocketAddressV4 at) { return bind(SocketAddress::from(at)); }
  static Io bind(SocketAddressV6 at) { return bind(SocketAddress::from(at)); }
  static Io bind(IpV4Address ip, uint16_t port) { return bind(SocketAddressV4::create(ip, port)); }
  static Io bind(IpV6Address ip, uint16_t port) { return bind(SocketAddressV6::create(ip, port)); }
  // Every IPv6 and IPv4 address ("::", dual-stack) with that port.
  static Io bind(uint16_t port) {
    return bind(SocketAddress::from(SocketAddressV6::create(IpV6Address{}, port)));
  }
  // An I/O provider receiving on the first address that a name lookup
  // gives for "host:port" ("[v6]:port" for an IPv6 literal), or for a host
  // and a port. A text that is no such pair is an invalid-input error
  // ("invalid socket address", "invalid port value"), a failed lookup is
  // the resolver's error, and a lookup that finds nothing "missing address".
  // The lookup blocks the calling thread.
  static wuk::Result<Io, Error> bind(std::string_view host_and_port);
  static wuk::Result<Io, Error> bind(std::string_view host, uint16_t port);
  // Hands the endpoint to the sockets: spawns the socket tasks and the event
  // loop on the runtime (the builder's, else the current one) and returns
  // the local address. On failure everything made so far is closed and the
  // endpoint is dropped.
  wuk::Result<Started, Error> start(std::unique_ptr<Endpoint> endpoint) &&;

 private:
  Builder b_;
};

}  // namespace io
}  // namespace quic
