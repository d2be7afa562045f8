// The I/O provider: sockets and their options, the environment overrides,
// the endpoint clock, and start.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quic/io.h"

#ifndef UDP_SEGMENT
// Lets the code build with headers that lack the name. Whether the running kernel knows the option
// is found at run time by probe_gso() and configure_gro().
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quic {

namespace event {

std::string PlatformFeatureConfigured::debug() const {
  // std::visit needs an overload for each alternative, so a new event kind without one here fails
  // to compile.
  struct V {
    std::string operator()(const Gso &g) { return "Gso { max_segments: " + std::to_string(g.max_segments) + " }"; }
    std::string operator()(const Gro &g) { return std::string("Gro { enabled: ") + (g.enabled ? "true" : "false") + " }"; }
    std::string operator()(const Ecn &g) { return std::string("Ecn { enabled: ") + (g.enabled ? "true" : "false") + " }"; }
    std::string operator()(const BaseMtu &m) { return "BaseMtu { mtu: " + std::to_string(m.mtu) + " }"; }
    std::string operator()(const InitialMtu &m) { return "InitialMtu { mtu: " + std::to_string(m.mtu) + " }"; }
    std::string operator()(const MaxMtu &m) { return "MaxMtu { mtu: " + std::to_string(m.mtu) + " }"; }
  };
  return "PlatformFeatureConfigured { configuration: " + std::visit(V{}, configuration) + " }";
}
std::string PlatformTxError::debug() const { return "PlatformTxError { errno: " + std::to_string(errno_value) + " }"; }
std::string PlatformRxError::debug() const { return "PlatformRxError { errno: " + std::to_string(errno_value) + " }"; }

}  // namespace event

namespace io {

namespace {

// Call it right after the failing call, before anything else can change errno. In the return
// statements below it runs before ProviderFd closes the descriptor.
Error provider_last_error() { return Error::from_errno(errno); }

// Closes the descriptor unless released.
struct ProviderFd {
  // -1 means empty; 0 is a valid descriptor, hence the >= 0 test.
  int fd = -1;
  ~ProviderFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Takes decimal digits with an optional leading plus. Null, empty text, a lone plus, a minus,
// spaces and overflow all give no value.
std::optional<uint64_t> provider_parse_count(const char *text) {
  if (!text) return std::nullopt;
  const char *p = text;
  if (*p == '+') ++p;
  if (!*p) return std::nullopt;
  uint64_t v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. For v = 1844674407370955161 a digit of
    // 5 gives exactly UINT64_MAX and passes, and a digit of 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The duplicate refers to the same open socket: it shares the bound address, the options and the
// kernel buffers, and only the descriptor is new. Close-on-exec is set in the same call, leaving
// no gap for a fork.
wuk::Result<wuk::rt::net::UdpSocket, Error> provider_dup(const wuk::rt::net::UdpSocket &s) {
  int fd = ::fcntl(s.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return wuk::err(provider_last_error());
  auto r = wuk::rt::net::UdpSocket::from_fd(fd);
  if (r.is_err()) return wuk::err(Error::from(r.error()));
  return std::move(r).value();
}

// On false, errno still holds the cause for provider_last_error().
bool provider_setopt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

Error Error::from_errno(int e) {
  IoErrorKind k = IoErrorKind::Other;
  switch (e) {
    case EINVAL: k = IoErrorKind::InvalidInput; break;
    case EAGAIN: k = IoErrorKind::WouldBlock; break;
    case ECONNREFUSED: k = IoErrorKind::ConnectionRefused; break;
    case ENOENT: k = IoErrorKind::NotFound; break;
    default: break;
  }
  return {k, e, std::strerror(e)};
}

// Only these two categories carry errno numbers on Linux. Any other error keeps its text, with 0
// as the number.
Error Error::from(const std::error_code &ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return from_errno(ec.value());
  return {IoErrorKind::Other, 0, ec.message()};
}

// Whole microseconds since the epoch, rounded down: 2500001900 ns splits into 2 s and 500001900
// ns, giving 2500001. An instant before the epoch reads as 1 rather than a huge unsigned value.
Timestamp Clock::reading(wuk::rt::Instant at) const {
  auto d = at - epoch_;
  if (d.count() < 0) return Timestamp::from_micros(1);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  uint64_t secs = static_cast<uint64_t>(ns) / 1'000'000'000u;
  uint64_t nanos = static_cast<uint64_t>(ns) % 1'000'000'000u;
  return Timestamp::from_micros(secs * 1'000'000u + nanos / 1000u);
}

// Leaving the object allocated keeps the clock usable from destructors that run at program exit.
// The static is initialised once even with several threads calling.
const quic::Clock &global_clock() {
  static const StdClock *clock = new StdClock();  // never dropped
  return *clock;
}

Timestamp now() { return global_clock().get_time(); }

// An unset variable and a malformed one look the same to the caller, so both fall back to its
// default.
std::optional<uint64_t> parse_env(const char *name) { return provider_parse_count(std::getenv(name)); }

// The task name is appended to the variable name, as in RX, TX or ENDPOINT. A value above 65535 is
// ignored, not clamped, and gives the default cooldown.
Cooldown cooldown(const char *task) {
  std::string name = std::string("JOV_QUIC_UNSTABLE_COOLDOWN_") + task;
  auto v = parse_env(name.c_str());
  if (!v || *v > UINT16_MAX) return {};
  return Cooldown::of(static_cast<uint16_t>(*v));
}

std::string MaxSegmentsError::display() const {
  return "MaxSegments must be a non-zero value less than or equal to " + std::to_string(MaxSegments::MAX);
}

wuk::Result<MaxSegments, MaxSegmentsError> MaxSegments::try_from(uint64_t n) {
  // The check is on the 64-bit value, before the cast; a plain cast would turn 65537 into 1.
  if (n == 0 || n > MAX) return wuk::err(MaxSegmentsError{});
  return MaxSegments{static_cast<uint16_t>(n)};
}

namespace stats {

// Recording is best effort: an error is lost when the lock is held elsewhere, and at CAPACITY the
// oldest makes way for the newest.
void Stats::on_error(int errnum) {
  std::unique_lock l(m_, std::try_to_lock);
  if (!l.owns_lock()) return;  // a task never waits for the queue
  if (errors_.size() >= CAPACITY) errors_.pop_front();
  errors_.push_back(errnum);
}

// A swap keeps the lock short, but whatever out held goes into the queue, so pass an empty deque
// to get only a drain.
void Stats::take(std::deque<int> &out) {
  std::lock_guard l(m_);
  out.swap(errors_);
}

std::pair<Sender, Receiver> channel() {
  auto s = std::make_shared<State>();
  return {Sender(s), Receiver(s)};
}

}  // namespace stats

// Gives a non-blocking socket bound to the address. On any failure before the descriptor is handed
// over, ProviderFd closes it.
wuk::Result<wuk::rt::net::UdpSocket, Error> bind_udp(const SocketAddress &at, BindOptions o) {
  sockaddr_in6 name;
  socklen_t len = to_sockaddr(at, name);
  int family = at.is_ipv6() ? AF_INET6 : AF_INET;
  ProviderFd fd{::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (fd.fd < 0) return wuk::err(provider_last_error());
  // An IPv4 socket refuses this; that is fine.
  (void)provider_setopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, o.ipv6_only ? 1 : 0);
  // The reuse options influence the address conflict check made by bind(), so they are set before
  // it.
  if (!provider_setopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, o.reuse_address ? 1 : 0)) return wuk::err(provider_last_error());
  if (!provider_setopt(fd.fd, SOL_SOCKET, SO_REUSEPORT, o.reuse_port ? 1 : 0)) return wuk::err(provider_last_error());
  if (::bind(fd.fd, reinterpret_cast<const sockaddr *>(&name), len) != 0) return wuk::err(provider_last_error());
  // release() keeps ProviderFd from closing the descriptor that the returned socket now uses.
  auto s = wuk::rt::net::UdpSocket::from_fd(fd.release());
  if (s.is_err()) return wuk::err(Error::from(s.error()));
  return std::move(s).value();
}

// Returns a bare descriptor that the caller must close. The order of steps matters for port reuse:
// BeforeBind sets the option ahead of bind() and needs a fixed port, while AfterBind binds without
// it and turns it on once the address is held.
wuk::Result<int, Error> Options::build_udp() const {
  if (reuse_port == ReusePort::BeforeBind && addr.port() == 0)
    return wuk::err(Error::invalid_input("reuse port before binding needs a non-zero port"));
  sockaddr_in6 name;
  socklen_t len = to_sockaddr(addr, name);
  ProviderFd fd{::socket(addr.is_ipv6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (fd.fd < 0) return wuk::err(provider_last_error());
  if (!provider_setopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, reuse_address ? 1 : 0)) return wuk::err(provider_last_error());
  if (!blocking) {
    const int flags = ::fcntl(fd.fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK) != 0) return wuk::err(provider_last_error());
  }
  // The options take an int, so larger sizes are cut to INT32_MAX. A refused buffer size is
  // ignored and the socket keeps the kernel's value.
  auto clamp = [](size_t n) { return static_cast<int>(std::min<size_t>(n, INT32_MAX)); };
  if (send_buffer_size) (void)provider_setopt(fd.fd, SOL_SOCKET, SO_SNDBUF, clamp(*send_buffer_size));
  if (recv_buffer_size) (void)provider_setopt(fd.fd, SOL_SOCKET, SO_RCVBUF, clamp(*recv_buffer_size));
  if (reuse_port == ReusePort::BeforeBind && !provider_setopt(fd.fd, SOL_SOCKET, SO_REUSEPORT, 1))
    return wuk::err(provider_last_error());
  if (::bind(fd.fd, reinterpret_cast<const sockaddr *>(&name), len) != 0) return wuk::err(provider_last_error());
  if (reuse_port == ReusePort::AfterBind && !provider_setopt(fd.fd, SOL_SOCKET, SO_REUSEPORT, 1))
    return wuk::err(provider_last_error());
  return fd.release();
}

// Asks for the traffic class of each received packet, from which parse_control() reads the ECN
// mark. One accepted family is enough, because an IPv4 socket refuses the IPv6 option.
bool configure_tos(int fd) {
  bool v4 = provider_setopt(fd, IPPROTO_IP, IP_RECVTOS, 1);
  bool v6 = provider_setopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
  return v4 || v6;
}

// Asks for the destination address of each received packet. Without it rx_read() falls back to the
// socket's own address, which says little when the socket is bound to a wildcard.
bool configure_pktinfo(int fd) {
  bool v4 = provider_setopt(fd, IPPROTO_IP, IP_PKTINFO, 1);
  bool v6 = provider_setopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  return v4 || v6;
}

// Once this is on, one receive may return several datagrams joined together, so receive entries
// must be sized for a whole batch.
bool configure_gro(int fd) { return provider_setopt(fd, SOL_UDP, UDP_GRO, 1); }

// Probe mode sets the don't-fragment bit and ignores the path MTU the kernel has learned, so a
// larger probe is really sent and its loss tells something about the path.
bool configure_mtu_discovery(int fd) {
  // An IPv6 socket takes both (the IPv4 one for mapped peers); an IPv4
  // socket refuses the IPv6 one.
  bool v4 = provider_setopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
  bool v6 = provider_setopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
  return v4 || v6;
}

// Raises the buffer to about the given size and returns what the kernel then reports, or 0 when it
// cannot be read. A buffer already large enough is left alone. To reach 8388608 it asks for
// 4194304, which reads back doubled; a lower system maximum gives less.
uint64_t grow_socket_buffer(int fd, int option, uint64_t bytes) {
  int current = 0;
  socklen_t len = sizeof current;
  if (::getsockopt(fd, SOL_SOCKET, option, &current, &len) != 0 || current < 0) return 0;
  // Linux reports twice what was set (its own bookkeeping included) and
  // caps a request at its maximum without refusing it.
  if (static_cast<uint64_t>(current) < bytes)
    (void)provider_setopt(fd, SOL_SOCKET, option, static_cast<int>(std::min<uint64_t>(bytes / 2, INT32_MAX)));
  len = sizeof current;
  if (::getsockopt(fd, SOL_SOCKET, option, &current, &len) != 0 || current < 0) return 0;
  return static_cast<uint64_t>(current);
}

// Reading the option changes nothing on the socket and fails on a kernel that does not know it.
bool probe_gso(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

// Reads the address back from the kernel, so a socket bound to port 0 yields the port it was
// really given. The IPv6 structure has room for either family.
wuk::Result<SocketAddress, Error> local_address(int fd) {
  sockaddr_in6 name{};
  socklen_t len = sizeof name;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&name), &len) != 0) return wuk::err(provider_last_error());
  bool ok = false;
  SocketAddress a = from_sockaddr(name, len, &ok);
  if (!ok) return wuk::err(Error::invalid_input("invalid domain for socket"));
  return a;
}

// The builder methods consume the builder and hand it on, so calls are chained and the old object
// is not used again. Only a pointer to the runtime is kept, so the runtime must outlive start().
Builder Builder::with_handle(wuk::rt::Runtime &rt) && {
  handle_ = &rt;
  return std::move(*this);
}
Builder Builder::with_rx_socket(wuk::rt::net::UdpSocket s) && {
  rx_socket_ = std::move(s);
  return std::move(*this);
}
Builder Builder::with_tx_socket(wuk::rt::net::UdpSocket s) && {
  tx_socket_ = std::move(s);
  return std::move(*this);
}
Builder Builder::with_prioritized_socket(wuk::rt::net::UdpSocket s) && {
  prioritized_ = std::move(s);
  return std::move(*this);
}
// Used by start() only when no receive socket was given.
Builder Builder::with_receive_address(SocketAddress a) && {
  rx_addr_ = a;
  return std::move(*this);
}
wuk::Result<Builder, Error> Builder::with_max_mtu(uint16_t m) && {
  auto r = mtu_.with_max_mtu(m);
  if (r.is_err()) return wuk::err(Error::invalid_input(r.error().display()));
  mtu_ = r.value();
  // Asking for a maximum is what turns on the MTU search; without it start() keeps paths at the
  // minimum.
  mtu_search_ = true;
  return std::move(*this);
}
wuk::Result<Builder, Error> Builder::with_base_mtu(uint16_t m) && {
  auto r = mtu_.with_base_mtu(m);
  if (r.is_err()) return wuk::err(Error::invalid_input(r.error().display()));
  mtu_ = r.value();
  return std::move(*this);
}
wuk::Result<Builder, Error> Builder::with_initial_mtu(uint16_t m) && {
  auto r = mtu_.with_initial_mtu(m);
  if (r.is_err()) return wuk::err(Error::invalid_input(r.error().display()));
  mtu_ = r.value();
  return std::move(*this);
}
Builder Builder::with_gso_disabled() && {
  max_segments_ = 1;
  return std::move(*this);
}
Builder Builder::with_gso(bool enabled) && {
  // True leaves the present count as it is, so it does not undo with_gso_disabled().
  if (!enabled) max_segments_ = 1;
  return std::move(*this);
}
Builder Builder::with_gro(bool enabled) && {
  gro_ = enabled;
  return std::move(*this);
}
wuk::Result<Builder, Error> Builder::with_internal_recv_buffer_size(uint64_t bytes) && {
  if (bytes > UINT32_MAX) return wuk::err(Error::invalid_input("out of range integral type conversion attempted"));
  recv_buffer_ = static_cast<uint32_t>(bytes);
  return std::move(*this);
}
// Sizes the transmit rings, not the kernel's send buffer. A size above 32 bits is an error, not a
// clamp.
wuk::Result<Builder, Error> Builder::with_internal_send_buffer_size(uint64_t bytes) && {
  if (bytes > UINT32_MAX) return wuk::err(Error::invalid_input("out of range integral type conversion attempted"));
  send_buffer_ = static_cast<uint32_t>(bytes);
  return std::move(*this);
}
Io Builder::build() && { return Io(std::move(*this)); }

namespace {

// The first IP address a lookup of `host` finds, with `port`.
wuk::Result<SocketAddress, Error> provider_lookup(const std::string &host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo *found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno; other codes have texts of their own from
    // gai_strerror().
    if (rc == EAI_SYSTEM && errno != 0) return wuk::err(Error::from_errno(errno));
    return wuk::err(Error{IoErrorKind::Other, 0, std::string("failed to lookup address information: ") + gai_strerror(rc)});
  }
  std::optional<SocketAddress> first;
  for (addrinfo *a = found; a && !first; a = a->ai_next) {
    // The size check keeps the copy below within name.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_in6)) continue;
    sockaddr_in6 name{};
    std::memcpy(&name, a->ai_addr, a->ai_addrlen);
    bool ok = false;
    SocketAddress at = from_sockaddr(name, static_cast<socklen_t>(a->ai_addrlen), &ok);
    if (ok) first = at;
  }
  ::freeaddrinfo(found);
  if (!first) return wuk::err(Error::invalid_input("missing address"));
  return *first;
}

}  // namespace

wuk::Result<Io, Error> Io::bind(std::string_view host, uint16_t port) {
  // A bracketed IPv6 literal is looked up without its brackets.
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  auto at = provider_lookup(name, port);
  if (at.is_err()) return wuk::err(at.error());
  return bind(at.value());
}

wuk::Result<Io, Error> Io::bind(std::string_view host_and_port) {
  // The port follows the last colon, so "::1:443" is host ::1, port 443.
  const size_t colon = host_and_port.rfind(':');
  // Without a colon there is no port to read, and no default port is assumed.
  if (colon == std::string_view::npos) return wuk::err(Error::invalid_input("invalid socket address"));
  const std::string_view digits = host_and_port.substr(colon + 1);
  uint32_t port = 0;
  // Five digits at most keep the sum below 100000, so it cannot wrap and pass as valid; the range
  // check then refuses 70000. For longer or non-digit text the sum is meaningless, and valid is
  // already false.
  bool valid = !digits.empty() && digits.size() <= 5;
  for (char c : digits) {
    if (c < '0' || c > '9') valid = false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!valid || port > UINT16_MAX) return wuk::err(Error::invalid_input("invalid port value"));
  return bind(host_and_port.substr(0, colon), static_cast<uint16_t>(port));
}

// Consumes the configuration and the endpoint, sets up sockets, options and rings, then spawns one
// event loop that owns them all. The endpoint must not be null, since events are reported to it
// along the way. The order matters: probes decide the sizes, sizes decide the rings, and a failure
// at any step returns before the loop exists.
wuk::Result<Started, Error> Io::start(std::unique_ptr<Endpoint> endpoint) && {
  using wuk::err;
  Builder b = std::move(b_);
  Started st;
  // 1. The endpoint clock.
  Clock clock;
  // 2-3. The runtime: the builder's, else the current one.
  wuk::rt::Runtime *rt = b.handle_ ? b.handle_ : wuk::rt::Runtime::current();
  if (!rt) return err(Error{IoErrorKind::Other, 0, "there is no reactor running, must be called from the context of a runtime"});
  // The guard keeps this runtime entered until start() returns, which covers each socket wrapped
  // below.
  auto guard = rt->enter();
  // 4-5. The receive socket and its address.
  wuk::rt::net::UdpSocket rx_socket;
  if (b.rx_socket_) {
    rx_socket = std::move(*b.rx_socket_);
  } else if (b.rx_addr_) {
    auto s = bind_udp(*b.rx_addr_, {});
    if (s.is_err()) return err(s.error());
    rx_socket = std::move(s).value();
  } else {
    return err(Error::invalid_input("missing bind address"));
  }
  // Asked of the socket rather than taken from the builder, since the caller may have given a
  // ready socket or port 0.
  auto local = local_address(rx_socket.native_handle());
  if (local.is_err()) return err(local.error());
  st.local = local.value();
  // 6. The transmit socket: the given one, else a duplicate of the receive one.
  wuk::rt::net::UdpSocket tx_socket;
  if (b.tx_socket_) {
    tx_socket = std::move(*b.tx_socket_);
  } else {
    auto d = provider_dup(rx_socket);
    if (d.is_err()) return err(d.error());
    tx_socket = std::move(d).value();
  }
  // 8. MTU settings.
  auto mtu = b.mtu_.build();
  if (mtu.is_err()) return err(Error::invalid_input(mtu.error().display()));
  const uint16_t max_mtu = mtu.value().max_mtu;
  // The MTU the endpoint sends with and searches up to: the minimum,
  // unless a maximum was asked for. The largest datagram a transmit entry
  // takes: that MTU less the smaller (IPv4) headers, or 1228 bytes (more
  // than the 1200 a minimum-MTU path sends).
  const uint16_t send_mtu = b.mtu_search_ ? max_mtu : mtu::MIN_MTU;
  // 28 is the 20-byte IPv4 header plus the 8-byte UDP header: a maximum MTU of 9000 gives
  // datagrams of 8972 bytes.
  const uint32_t max_datagram =
      b.mtu_search_ ? std::min<uint32_t>(uint32_t{max_mtu} - 28u, MAX_UDP_PAYLOAD) : uint32_t{mtu::MIN_MTU};
  // GSO: the builder's count, when the kernel takes segmented sends.
  uint16_t max_segments = b.max_segments_;
  // Probed on the transmit socket, the one that will send segments, and before the rings are
  // sized, because the count decides how large a transmit entry is.
  if (max_segments > 1 && !probe_gso(tx_socket.native_handle())) max_segments = 1;
  endpoint->on_platform_feature_configured({event::PlatformFeatureConfigured::Gso{max_segments}});
  // 9. The MTU events carry the one MTU the endpoint sends with.
  endpoint->on_platform_feature_configured({event::PlatformFeatureConfigured::BaseMtu{mtu::MIN_MTU}});
  endpoint->on_platform_feature_configured({event::PlatformFeatureConfigured::InitialMtu{mtu::MIN_MTU}});
  endpoint->on_platform_feature_configured({event::PlatformFeatureConfigured::MaxMtu{send_mtu}});
  // GRO: coalesced receives when the kernel takes it on every receive socket.
  bool gro = b.gro_ && configure_gro(rx_socket.native_handle());
  if (gro && b.prioritized_) gro = configure_gro(b.prioritized_->native_handle());
  endpoint->on_platform_feature_configured({event::PlatformFeatureConfigured::Gro{gro}});
  // 10. Unfragmented datagrams (on the sockets given; a duplicate shares
  // its socket's options), ECN and packet information.
  for (auto *s : {&rx_socket, &tx_socket, b.prioritized_ ? &*b.prioritized_ : nullptr})
    if (s) (void)configure_mtu_discovery(s->native_handle());
  (void)configure_pktinfo(rx_socket.native_handle());
  bool ecn = configure_tos(rx_socket.native_handle());
  if (b.prioritized_) {
    (void)configure_pktinfo(b.prioritized_->native_handle());
    // The call stands before the || so that it runs even when ecn is already true; the other way
    // round the prioritized socket would be left unconfigured.
    ecn = configure_tos(b.prioritized_->native_handle()) || ecn;
  }
  endpoint->on_platform_feature_configured({event::PlatformFeatureConfigured::Ecn{ecn}});
  // 11. Statistics.
  auto [stats_tx, stats_rx] = stats::channel();
  // 12. Receive rings: entries sized for the maximum MTU, or for a whole
  // coalesced batch under GRO.
  const uint32_t rx_payload = gro ? MAX_RECV_LEN : max_mtu;
  // The default is 8 MiB per ring. With 9000-byte entries that is 932, rounded up to 1024, and the
  // kernel buffer below is then grown towards 1024 * 9000 = 9216000 bytes.
  const uint32_t rx_entries = ring::entries_for(b.recv_buffer_.value_or(8'388'608), rx_payload);
  // The kernel's receive buffer holds as much as the rings: with its
  // default (208 KiB) a loopback peer's window overran it whenever this
  // loop was late, and the drops counted as congestion.
  for (auto *s : {&rx_socket, b.prioritized_ ? &*b.prioritized_ : nullptr})
    if (s) (void)grow_socket_buffer(s->native_handle(), SO_RCVBUF, uint64_t{rx_entries} * rx_payload);
  Rx rx;
  rx.max_payload = rx_payload;
  // rx_read() takes the local port from here, and also the address when a packet brings none.
  rx.local = st.local;
  std::vector<RxTask> rx_tasks;
  Cooldown rx_cool = cooldown("RX");
  if (b.prioritized_) {
    // With a prioritized socket there is a single ring, and one task serves both sockets. The
    // socket count variable is not read in this case.
    auto [p, c] = ring::pair(rx_entries, rx_payload);
    rx.rings.push_back(std::move(c));
    rx_tasks.emplace_back(std::move(*b.prioritized_), std::move(p), rx_cool, stats_tx, std::move(rx_socket));
  } else {
    uint64_t count = parse_env("JOV_QUIC_UNSTABLE_RX_SOCKET_COUNT").value_or(1);
    for (uint64_t i = 0; i < count; ++i) {
      auto [p, c] = ring::pair(rx_entries, rx_payload);
      rx.rings.push_back(std::move(c));
      wuk::rt::net::UdpSocket s;
      // The last task takes the original socket and the earlier ones take duplicates, because the
      // original must still be here to be duplicated. With a count of 3, tasks 0 and 1 get
      // duplicates and task 2 the original.
      if (i + 1 == count) {
        s = std::move(rx_socket);
      } else {
        auto d = provider_dup(rx_socket);
        if (d.is_err()) return err(d.error());
        s = std::move(d).value();
      }
      rx_tasks.emplace_back(std::move(s), std::move(p), rx_cool, stats_tx);
    }
  }
  // 13. Transmit rings: each entry holds one datagram, or a batch of
  // segments under GSO.
  const uint32_t tx_payload =
      max_segments > 1 ? std::max(max_datagram, std::min<uint32_t>(uint32_t{max_segments} * mtu::MIN_MTU, MAX_UDP_PAYLOAD))
                       : max_datagram;
  // The builder's size is counted in minimum-MTU datagrams: 1228000 bytes over 1228 is 1000,
  // rounded up to 1024 entries whatever the entry size. The default of 106 entries becomes 128.
  // The products are taken in 64 bits so they do not wrap.
  const uint32_t tx_entries = ring::entries_for(
      b.send_buffer_ ? uint64_t{*b.send_buffer_} * tx_payload / mtu::MIN_MTU : uint64_t{106} * tx_payload, tx_payload);
  // Limits the count to the 1200-byte segments an entry can hold. Ten segments give 10 * 1228 =
  // 12280 bytes, and 12280 / 1200 = 10 keeps the count; when the payload size was capped, the
  // count drops with it.
  auto gso = std::make_shared<GsoState>(std::min<uint16_t>(max_segments, tx_payload / 1200));
  Tx tx;
  tx.max_payload = max_datagram;
  // Shared with the transmit tasks, so a count changed through it is picked up by the next TxQueue
  // built on this Tx.
  tx.gso = gso;
  std::vector<TxTask> tx_tasks;
  Cooldown tx_cool = cooldown("TX");
  uint64_t tx_count = parse_env("JOV_QUIC_UNSTABLE_TX_SOCKET_COUNT").value_or(1);
  for (uint64_t i = 0; i < tx_count; ++i) {
    auto [p, c] = ring::pair(tx_entries, tx_payload);
    tx.rings.push_back(std::move(p));
    wuk::rt::net::UdpSocket s;
    // Same hand-over as on the receive side: duplicates first, the original last.
    if (i + 1 == tx_count) {
      s = std::move(tx_socket);
    } else {
      auto d = provider_dup(tx_socket);
      if (d.is_err()) return err(d.error());
      s = std::move(d).value();
    }
    tx_tasks.emplace_back(std::move(s), std::move(c), tx_cool, stats_tx, gso);
  }
  // 14. The endpoint's paths start at the minimum MTU and search up to the
  // one asked for (on loopback, datagrams as large as TLS records cost a
  // seal, an open and a trip through the kernel each, not one per 1200
  // bytes).
  endpoint->set_mtu_config(b.mtu_search_ ? mtu::Config{mtu::MIN_MTU, mtu::MIN_MTU, max_mtu}
                                         : mtu::Config{mtu::MIN_MTU, mtu::MIN_MTU, mtu::MIN_MTU});
  // The counts are read now because the rings are moved into the event loop below.
  st.rx_rings = static_cast<uint32_t>(rx.rings.size());
  st.rx_entries = rx_entries;
  st.rx_payload = rx_payload;
  st.tx_rings = static_cast<uint32_t>(tx.rings.size());
  st.tx_entries = tx_entries;
  st.tx_payload = tx_payload;
  st.max_segments = gso->max_segments.load();
  st.gro = gro;
  st.ecn = ecn;
  st.running = stats_tx.watch();
  // 15. Nothing is spawned before everything above succeeded. The socket
  // tasks run inside the loop's turns.
  rt->spawn(EventLoop(std::move(endpoint), clock, std::move(rx), std::move(tx), cooldown("ENDPOINT"),
                      std::move(stats_rx), std::move(rx_tasks), std::move(tx_tasks)))
      .detach();
  return st;
}

}  // namespace io
}  // namespace quic
