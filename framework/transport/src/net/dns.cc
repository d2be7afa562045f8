#include "wuk/net/dns.h"

#include <glib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "wuk/net/net_log.h"
#include "wuk/runtime/sync.h"
#include "wuk/runtime/worker.h"

namespace wuk::net {

using namespace std::chrono_literals;

namespace {
std::atomic<std::uint64_t> g_resolver_ids{0};
std::atomic<std::uint64_t> g_lookup_ids{0};
}  // namespace

DnsResolverId DnsResolverId::next_id() { return {g_resolver_ids.fetch_add(1, std::memory_order_relaxed)}; }
DnsLookupQueryId DnsLookupQueryId::next_id() { return {g_lookup_ids.fetch_add(1, std::memory_order_relaxed)}; }

std::string DnsResolveError::kind_text() const {
  if (std::holds_alternative<NoRecordsFound>(kind_)) return "no record found";
  if (std::holds_alternative<Timeout>(kind_)) return "request timed out";
  return "io error: " + std::get<IoError>(kind_).text();
}

std::string DnsResolveError::display() const {
  return "error on dns resolution (domain: '" + name_.to_string() + "'): " + kind_text();
}

std::string DnsResolveError::debug() const {
  std::string k = std::holds_alternative<NoRecordsFound>(kind_) ? "NoRecordsFound"
                  : std::holds_alternative<Timeout>(kind_)      ? "Timeout"
                                                                : "Io(" + std::get<IoError>(kind_).debug() + ")";
  return "DnsResolveError { domain_name: " + name_.debug() + ", kind: " + k + " }";
}

GError *to_gerror(const DnsResolveError &e) {
  return g_error_new_literal(dns_resolve_error_quark(), e.code(), e.display().c_str());
}

const char *debug_name(FilterIpStrategy s) noexcept {
  switch (s) {
    case FilterIpStrategy::Implementation: return "Implementation";
    case FilterIpStrategy::Ipv4Only: return "Ipv4Only";
    case FilterIpStrategy::Ipv6Only: return "Ipv6Only";
    case FilterIpStrategy::Ipv4AndIpv6: return "Ipv4AndIpv6";
    case FilterIpStrategy::Ipv6AndIpv4: return "Ipv6AndIpv4";
  }
  return "Implementation";
}

void sort_ips(FilterIpStrategy s, IpList &ips) {
  if (ips.size() < 2) return;
  if (s == FilterIpStrategy::Ipv4AndIpv6)
    std::stable_sort(ips.begin(), ips.end(), [](const IpAddr &a, const IpAddr &b) { return a.is_v4() && b.is_v6(); });
  else if (s == FilterIpStrategy::Ipv6AndIpv4)
    std::stable_sort(ips.begin(), ips.end(), [](const IpAddr &a, const IpAddr &b) { return a.is_v6() && b.is_v4(); });
}

namespace {

log::Span resolver_span(std::string_view name, DnsResolverId id) {
  if (!log::enabled(log::Level::Info)) return log::Span();
  return log::Span(log::Level::Info, log::kTransportTarget, name,
                   {log::num("id", id.value), log::num("lookup_id", DnsLookupQueryId::next_id().value)});
}

Result<IpList, IoError> resolve_blocking(const std::string &host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), "0", &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return err(IoError::last_os_error());
    return err(IoError(IoErrorKind::Other, std::string("failed to lookup address information: ") + gai_strerror(rc)));
  }
  IpList out;
  for (auto *p = res; p != nullptr; p = p->ai_next)
    if (auto sa = SocketAddr::from_sockaddr(p->ai_addr, p->ai_addrlen)) out.push_back(sa->ip());
  ::freeaddrinfo(res);
  return out;
}

rt::Task<DnsResult> std_lookup(DomainName<> name, std::optional<std::chrono::nanoseconds> limit,
                               FilterIpStrategy filter) {
  auto start = rt::Clock::now();
  ZUL_LOG_INFO(wuk::transport::log_target(), "Request lookup IP: '{}'", name.to_string());
  std::string host = name.name();
  auto handle = rt::spawn_blocking([host] { return resolve_blocking(host); });
  std::optional<Result<IpList, IoError>> answer;
  if (limit) {
    auto bounded = rt::timeout(*limit, std::move(handle));
    auto r = co_await std::move(bounded);
    if (r) answer.emplace(std::move(*r));
  } else {
    auto r = co_await std::move(handle);
    answer.emplace(std::move(r));
  }
  std::optional<DnsResolveError> failure;
  if (!answer)
    failure = DnsResolveError::timeout(name);
  else if (answer->is_err())
    failure = DnsResolveError::with_io_error(name, std::move(*answer).error());
  if (failure) {
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "{}", failure->display());
    co_return err(std::move(*failure));
  }
  IpList ips;
  for (const auto &ip : answer->value()) {
    if (filter == FilterIpStrategy::Ipv4Only && !ip.is_v4()) continue;
    if (filter == FilterIpStrategy::Ipv6Only && !ip.is_v6()) continue;
    ips.push_back(ip);
  }
  sort_ips(filter, ips);
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Record addresses: {}", detail::list_form(ips));
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Lookup completed in {} ms", detail::whole_ms(rt::Clock::now() - start));
  if (ips.empty()) co_return err(DnsResolveError::no_records_found(name));
  co_return ips;
}

}  // namespace

rt::Task<DnsResult> StdDnsResolver::lookup_ip(DomainName<> name) const {
  auto span = resolver_span("StdDnsResolver", id_);
  return rt::into_task(worker::Instrumented(std_lookup(std::move(name), timeout_, filter_), std::move(span)));
}

StdDnsResolver StdDnsResolverBuilder::build() const {
  auto id = DnsResolverId::next_id();
  auto span = detail::info_span("StdDnsResolver", {log::num("id", id.value)});
  auto entered = span.enter();
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Configuration IP filter: {}", debug_name(filter_));
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Configuration Timeout: {}",
              timeout_ ? std::to_string(detail::whole_ms(*timeout_)) + " ms" : std::string("None"));
  return StdDnsResolver(timeout_, filter_, id);
}

// ---- cache -------------------------------------------------------------------

std::string LookupError::display() const {
  return kind == Kind::NotFound ? "record not found in the cache table"
                                : "record found in the cache table but timed-expired";
}

Result<IpList, LookupError> DnsCache::lookup_at(const DomainName<> &name, rt::Instant now) const {
  auto it = map_.find(name);
  if (it == map_.end()) return err(LookupError{LookupError::Kind::NotFound});
  if (now - it->second.inserted < ttl_) return it->second.ips;
  return err(LookupError{LookupError::Kind::Expired});
}

void DnsCache::insert_at(const DomainName<> &name, IpList ips, rt::Instant now) {
  std::erase_if(map_, [&](const auto &kv) { return !(now - kv.second.inserted < ttl_); });
  map_.insert_or_assign(name, TableEntry{std::move(ips), now});
}

// One inner lookup in progress, shared by every caller of its name.
struct Flight {
  rt::Event done;
  std::optional<DnsResult> result;
  bool abandoned = false;  // the caller that ran it went away first
};

struct CachedResolver::State {
  std::shared_ptr<const DnsResolver> inner;
  std::mutex m;
  DnsCache cache;
  std::unordered_map<DomainName<>, std::shared_ptr<Flight>> inflight;
  State(std::shared_ptr<const DnsResolver> i, std::chrono::nanoseconds ttl) : inner(std::move(i)), cache(ttl) {}
};

namespace {

// Ends a flight whose runner is dropped before the answer: the waiting
// callers try again (one of them runs the next lookup).
struct FlightGuard {
  std::shared_ptr<CachedResolver::State> st;
  DomainName<> name;
  std::shared_ptr<Flight> flight;
  bool finished = false;
  ~FlightGuard() {
    if (finished) return;
    {
      std::lock_guard l(st->m);
      auto it = st->inflight.find(name);
      if (it != st->inflight.end() && it->second == flight) st->inflight.erase(it);
      flight->abandoned = true;
    }
    flight->done.set();
  }
};

rt::Task<DnsResult> cached_lookup(std::shared_ptr<CachedResolver::State> st, DomainName<> name) {
  ZUL_LOG_INFO(wuk::transport::log_target(), "Request lookup IP: '{}'", name.to_string());
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool runner = false;
    std::optional<IpList> hit;
    std::string miss;
    {
      std::lock_guard l(st->m);
      auto cached = st->cache.lookup(name);
      if (cached.is_ok()) {
        hit = std::move(cached).value();
      } else {
        miss = cached.error().display();
        auto it = st->inflight.find(name);
        if (it != st->inflight.end()) {
          flight = it->second;
        } else {
          flight = std::make_shared<Flight>();
          st->inflight.emplace(name, flight);
          runner = true;
        }
      }
    }
    if (hit) {
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Record addresses: {}", detail::list_form(*hit));
      co_return std::move(*hit);
    }
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Records not found in cache: {}", miss);
    if (!runner) {
      auto wait = flight->done.wait();
      co_await std::move(wait);
      if (flight->abandoned) continue;
      co_return *flight->result;
    }
    FlightGuard guard{st, name, flight};
    auto inner = st->inner->lookup_ip(name);
    DnsResult r = co_await std::move(inner);
    if (r.is_ok()) ZUL_LOG_DEBUG(wuk::transport::log_target(), "Saving records into cache");
    {
      std::lock_guard l(st->m);
      if (r.is_ok()) st->cache.insert(name, r.value());
      flight->result.emplace(r);
      st->inflight.erase(name);
      guard.finished = true;
    }
    flight->done.set();
    co_return r;
  }
}

}  // namespace

rt::Task<DnsResult> CachedResolver::lookup_ip(DomainName<> name) const {
  auto span = resolver_span("CachedResolver", id_);
  return rt::into_task(worker::Instrumented(cached_lookup(st_, std::move(name)), std::move(span)));
}

CachedResolver CachedResolverBuilder::Ready::build_impl(DnsResolverId id) && {
  auto span = detail::info_span("CachedResolver", {log::num("id", id.value)});
  auto entered = span.enter();
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Configuration TTL: {} ms", detail::whole_ms(ttl_));
  return CachedResolver(std::make_shared<CachedResolver::State>(std::move(inner_), ttl_), id);
}

const std::shared_ptr<const CachedResolver> &default_dns_resolver() {
  static const std::shared_ptr<const CachedResolver> resolver = [] {
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Default DNS resolver: CachedResolver::StdDnsResolver");
    auto inner = std::make_shared<const StdDnsResolver>(StdDnsResolverBuilder().with_timeout(5s).build());
    return std::make_shared<const CachedResolver>(
        CachedResolverBuilder::with_resolver_and_ttl(inner, 600s).build_impl(DnsResolverId::next_id()));
  }();
  return resolver;
}

rt::Task<Result<std::vector<SocketAddr>, DnsResolveError>> lookup_socket_address_by_name(const DnsResolver &resolver,
                                                                                        DomainName<> name,
                                                                                        std::uint16_t port) {
  auto lookup = resolver.lookup_ip(std::move(name));
  auto r = co_await std::move(lookup);
  if (r.is_err()) co_return err(std::move(r).error());
  std::vector<SocketAddr> out;
  for (const auto &ip : r.value()) out.emplace_back(ip, port);
  co_return out;
}

rt::Task<Result<std::vector<SocketAddr>, DnsResolveError>> lookup_socket_address_by_endpoint(
    const DnsResolver &resolver, Endpoint endpoint) {
  if (const IpAddr *ip = endpoint.server_name().ip()) {
    std::vector<SocketAddr> one;
    one.emplace_back(*ip, endpoint.port());
    co_return one;
  }
  auto lookup = lookup_socket_address_by_name(resolver, *endpoint.server_name().domain(), endpoint.port());
  co_return co_await std::move(lookup);
}

}  // namespace wuk::net
