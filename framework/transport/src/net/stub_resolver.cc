/*
 * Resolves host names to IP lists with c-ares while keeping the blocking work off the async
 * threads. build() prepares one channel with the timeout and the strategy, and lookup_ip() wraps
 * stub_lookup(), which hands resolve_blocking() to a blocking thread and awaits its Answer. There
 * the channel is duplicated under the mutex, one or two queries run on the duplicate, and the
 * duplicate is destroyed. The c-ares status travels back inside Answer and becomes a
 * DnsResolveError in stub_lookup().
 */
#include <ares.h>
#include <poll.h>

#include <mutex>

#include "wuk/net/net_log.h"
#include "wuk/net/dns.h"
#include "wuk/runtime/worker.h"

namespace wuk::net {

const char *debug_name(LookupIpStrategy s) noexcept {
  switch (s) {
    case LookupIpStrategy::Ipv4ThenIpv6: return "Ipv4ThenIpv6";
    case LookupIpStrategy::Ipv6ThenIpv4: return "Ipv6ThenIpv4";
    case LookupIpStrategy::Ipv4AndIpv6: return "Ipv4AndIpv6";
    case LookupIpStrategy::Ipv6AndIpv4: return "Ipv6AndIpv4";
    case LookupIpStrategy::Ipv4Only: return "Ipv4Only";
    case LookupIpStrategy::Ipv6Only: return "Ipv6Only";
  }
  // Reached only when the value matches none of the enumerators; the name of a real strategy is
  // returned instead of a null pointer.
  return "Ipv4ThenIpv6";
}

DnsResolveError map_stub_resolver_error(int status, const DomainName<> &name) {
  if (status == ARES_ENODATA || status == ARES_ENOTFOUND) return DnsResolveError::no_records_found(name);
  if (status == ARES_ETIMEOUT) return DnsResolveError::timeout(name);
  return DnsResolveError::with_io_error(name, IoError(IoErrorKind::Other, ares_strerror(status)));
}

// The configured channel; every lookup works on a copy of it (a channel is
// used by one thread at a time).
struct StubDnsResolver::Impl {
  ares_channel channel = nullptr;
  LookupIpStrategy strategy;
  // Guards channel while resolve_blocking() duplicates it. strategy needs no lock, since build()
  // writes it before the Impl is shared.
  std::mutex m;
  ~Impl() {
    if (channel) ares_destroy(channel);
  }
};

namespace {

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Filled by on_answer() through a raw pointer, so it must outlive the request. ips may be empty
// even when status is ARES_SUCCESS.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  IpList ips;
};

// c-ares may call this from within ares_getaddrinfo() itself, in which case query() never enters
// its wait loop. The result list belongs to the callback and is freed here after the addresses
// have been copied out.
void on_answer(void *arg, int status, int, ares_addrinfo *res) {
  auto *a = static_cast<Answer *>(arg);
  a->done = true;
  a->status = status;
  if (status == ARES_SUCCESS && res) {
    for (auto *n = res->nodes; n; n = n->ai_next)
      if (auto sa = SocketAddr::from_sockaddr(n->ai_addr, n->ai_addrlen)) a->ips.push_back(sa->ip());
  }
  if (res) ares_freeaddrinfo(res);
}

// One query of one family, run to its end on the calling (blocking) thread.
Answer query(ares_channel channel, const std::string &host, int family) {
  Answer a;
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // Keeps c-ares from sorting the addresses; stub_lookup() orders them afterwards by the family
  // preference.
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, on_answer, &a);
  while (!a.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int n = 0;
    // Bit positions in mask match indexes in socks, while n counts just the sockets that wait for
    // something, so fds is packed without gaps.
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
      if (ev) fds[n++] = pollfd{socks[i], ev, 0};
    }
    timeval tv{};
    timeval *t = ares_timeout(channel, nullptr, &tv);
    // Sleeps no longer than the next c-ares deadline: 2 s and 500000 us give 2500 ms. With no
    // deadline reported, the loop wakes after 1000 ms.
    int ms = t ? static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000) : 1000;
    int r = ::poll(fds, static_cast<nfds_t>(n), ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      // After a poll timeout or an interrupting signal no socket is ready, but c-ares still has to
      // run so that it can retry or expire the query; otherwise done might never become true.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // An error or hangup is reported as both readable and writable, so c-ares touches the socket
      // and finds the failure itself.
      ares_socket_t rd = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t wr = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      if (rd != ARES_SOCKET_BAD || wr != ARES_SOCKET_BAD) ares_process_fd(channel, rd, wr);
    }
  }
  if (!a.done) {
    // Cancelling runs the pending callback while a is still alive. Returning with the request open
    // would leave c-ares holding a pointer into a dead stack frame.
    ares_cancel(channel);
    a.done = true;
    a.status = ARES_ECANCELLED;
  }
  return a;
}

Answer resolve_blocking(const std::shared_ptr<StubDnsResolver::Impl> &impl, const std::string &host) {
  ares_channel channel = nullptr;
  {
    // The lock covers only the duplication. The queries run on the private copy, so a slow lookup
    // does not hold up others.
    std::lock_guard l(impl->m);
    if (int rc = ares_dup(&channel, impl->channel); rc != ARES_SUCCESS) {
      Answer a;
      a.done = true;
      a.status = rc;
      return a;
    }
  }
  Answer out;
  auto only = [&](int family) { return query(channel, host, family); };
  // Decides whether the second family is tried. A timeout or another failure does not count as
  // empty: with Ipv4ThenIpv6, ARES_ENODATA leads to an AF_INET6 query, but ARES_ETIMEOUT is
  // returned at once.
  auto empty = [](const Answer &a) {
    return a.status == ARES_ENODATA || a.status == ARES_ENOTFOUND || (a.status == ARES_SUCCESS && a.ips.empty());
  };
  switch (impl->strategy) {
    case LookupIpStrategy::Ipv4Only: out = only(AF_INET); break;
    case LookupIpStrategy::Ipv6Only: out = only(AF_INET6); break;
    case LookupIpStrategy::Ipv4AndIpv6:
    case LookupIpStrategy::Ipv6AndIpv4: out = only(AF_UNSPEC); break;
    case LookupIpStrategy::Ipv4ThenIpv6:
      out = only(AF_INET);
      if (empty(out)) out = only(AF_INET6);
      break;
    case LookupIpStrategy::Ipv6ThenIpv4:
      out = only(AF_INET6);
      if (empty(out)) out = only(AF_INET);
      break;
  }
  ares_destroy(channel);
  return out;
}

rt::Task<DnsResult> stub_lookup(std::shared_ptr<StubDnsResolver::Impl> impl, DomainName<> name, bool prefer_ipv4) {
  auto start = rt::Clock::now();
  ZUL_LOG_INFO(wuk::transport::log_target(), "Request lookup IP: '{}'", name.to_string());
  std::string host = name.name();
  // The closure owns a reference to impl, which keeps the source channel alive until the blocking
  // thread is done with it.
  auto handle = rt::spawn_blocking([impl, host] { return resolve_blocking(impl, host); });
  Answer a = co_await std::move(handle);
  // A successful status with no addresses is turned into no_records_found, so a caller never
  // receives an empty list as a success.
  if (a.status != ARES_SUCCESS || a.ips.empty()) {
    auto e = a.status == ARES_SUCCESS ? DnsResolveError::no_records_found(name) : map_stub_resolver_error(a.status, name);
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "{}", e.display());
    co_return err(std::move(e));
  }
  sort_ips(prefer_ipv4 ? FilterIpStrategy::Ipv4AndIpv6 : FilterIpStrategy::Ipv6AndIpv4, a.ips);
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Record addresses: {}", detail::list_form(a.ips));
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Lookup completed in {} ms", detail::whole_ms(rt::Clock::now() - start));
  co_return std::move(a.ips);
}

}  // namespace

rt::Task<DnsResult> StubDnsResolver::lookup_ip(DomainName<> name) const {
  log::Span span;
  if (log::enabled(log::Level::Info))
    span = log::Span(log::Level::Info, log::kTransportTarget, "StubDnsResolver",
                     {log::num("id", id_.value), log::num("lookup_id", DnsLookupQueryId::next_id().value)});
  return rt::into_task(worker::Instrumented(stub_lookup(impl_, std::move(name), prefer_ipv4_), std::move(span)));
}

Result<StubDnsResolver, IoError> StubDnsResolverBuilder::build() const {
  library_init();
  auto id = DnsResolverId::next_id();
  auto span = detail::info_span("StubDnsResolver", {log::num("id", id.value)});
  auto entered = span.enter();
  auto impl = std::make_shared<StubDnsResolver::Impl>();
  impl->strategy = strategy_;
  ares_options opts{};
  // Clamped to 2^30 ms before narrowing, so a very long timeout cannot overflow the int field.
  opts.timeout = static_cast<int>(std::min<long long>(detail::whole_ms(timeout_), 1LL << 30));
  if (int rc = ares_init_options(&impl->channel, &opts, ARES_OPT_TIMEOUTMS); rc != ARES_SUCCESS) {
    // Keeps ~Impl() from destroying a channel that was not set up.
    impl->channel = nullptr;
    return err(IoError(IoErrorKind::Other, ares_strerror(rc)));
  }
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Configuration IP Strategy: {}", debug_name(strategy_));
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Configuration Timeout: {} ms", detail::whole_ms(timeout_));
  // Reduces the strategy to the family that is listed first. Ipv6AndIpv4 gives false, so
  // stub_lookup() sorts with FilterIpStrategy::Ipv6AndIpv4.
  bool prefer_ipv4 = strategy_ == LookupIpStrategy::Ipv4ThenIpv6 || strategy_ == LookupIpStrategy::Ipv4AndIpv6 ||
                     strategy_ == LookupIpStrategy::Ipv4Only;
  return StubDnsResolver(std::move(impl), id, prefer_ipv4);
}

}  // namespace wuk::net
