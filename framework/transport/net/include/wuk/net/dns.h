// Name resolution: the resolver interface, the operating system's resolver
// (run on the runtime's blocking pool, with a timeout and an address-family
// filter), the cached resolver that every connection normally goes through,
// the endpoint lookup, and the process-wide default resolver.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "wuk/net/addr.h"
#include "wuk/net/io_error.h"
#include "wuk/net/names.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/runtime.h"

namespace wuk::net {

// Identifiers that tie the log lines of one resolver or one lookup together;
// each from its own process-wide counter starting at 0.
struct DnsResolverId {
  std::uint64_t value;
  static DnsResolverId next_id();
  std::string to_string() const { return std::to_string(value); }
};
struct DnsLookupQueryId {
  std::uint64_t value;
  static DnsLookupQueryId next_id();
  std::string to_string() const { return std::to_string(value); }
};

class DnsResolveError {
 public:
  struct NoRecordsFound {};
  struct Timeout {};
  using Kind = std::variant<NoRecordsFound, Timeout, IoError>;

  static DnsResolveError with_io_error(const DomainName<> &name, IoError e) { return {name, std::move(e)}; }
  static DnsResolveError no_records_found(const DomainName<> &name) { return {name, NoRecordsFound{}}; }
  static DnsResolveError timeout(const DomainName<> &name) { return {name, Timeout{}}; }

  const DomainName<> &domain_name() const noexcept { return name_; }
  const Kind &kind() const noexcept { return kind_; }
  // The GError code: 0 NoRecordsFound, 1 Timeout, 2 Io.
  int code() const noexcept { return static_cast<int>(kind_.index()); }
  std::string kind_text() const;
  std::string display() const;
  std::string debug() const;

 private:
  DnsResolveError(DomainName<> n, Kind k) : name_(std::move(n)), kind_(std::move(k)) {}
  DomainName<> name_;
  Kind kind_;
};

// Domain "wuk-dns-resolve-error-quark", code of the kind, the error's text.
GError *to_gerror(const DnsResolveError &e);

using IpList = std::vector<IpAddr>;
using DnsResult = Result<IpList, DnsResolveError>;

// A resolver: a domain name to a non-empty list of addresses. Lookups of one
// resolver may run at once; the resolver must outlive them.
class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  virtual rt::Task<DnsResult> lookup_ip(DomainName<> name) const = 0;
};

enum class FilterIpStrategy { Implementation, Ipv4Only, Ipv6Only, Ipv4AndIpv6, Ipv6AndIpv4 };
const char *debug_name(FilterIpStrategy s) noexcept;
// Moves one family before the other, keeping the order inside a family.
void sort_ips(FilterIpStrategy s, IpList &ips);

// The operating system's resolver (getaddrinfo on the blocking pool).
class StdDnsResolver final : public DnsResolver {
 public:
  rt::Task<DnsResult> lookup_ip(DomainName<> name) const override;
  DnsResolverId id() const noexcept { return id_; }
  FilterIpStrategy filter() const noexcept { return filter_; }
  std::optional<std::chrono::nanoseconds> timeout() const noexcept { return timeout_; }
  std::string debug() const { return "StdDnsResolver { id: " + id_.to_string() + " }"; }

 private:
  friend class StdDnsResolverBuilder;
  StdDnsResolver(std::optional<std::chrono::nanoseconds> t, FilterIpStrategy f, DnsResolverId id)
      : timeout_(t), filter_(f), id_(id) {}
  std::optional<std::chrono::nanoseconds> timeout_;
  FilterIpStrategy filter_;
  DnsResolverId id_;
};

class StdDnsResolverBuilder {
 public:
  StdDnsResolverBuilder &with_timeout(std::optional<std::chrono::nanoseconds> t) {
    timeout_ = t;
    return *this;
  }
  StdDnsResolverBuilder &with_filter(FilterIpStrategy f) {
    filter_ = f;
    return *this;
  }
  StdDnsResolver build() const;

 private:
  std::optional<std::chrono::nanoseconds> timeout_;
  FilterIpStrategy filter_ = FilterIpStrategy::Implementation;
};

// ---- stub resolver ----------------------------------------------------------

enum class LookupIpStrategy { Ipv4ThenIpv6, Ipv6ThenIpv4, Ipv4AndIpv6, Ipv6AndIpv4, Ipv4Only, Ipv6Only };
const char *debug_name(LookupIpStrategy s) noexcept;

// A resolver that queries the system's configured name servers itself (and
// reads the hosts file) through c-ares, on the blocking pool.
class StubDnsResolver final : public DnsResolver {
 public:
  rt::Task<DnsResult> lookup_ip(DomainName<> name) const override;
  DnsResolverId id() const noexcept { return id_; }
  bool prefer_ipv4() const noexcept { return prefer_ipv4_; }
  std::string debug() const { return "StubDnsResolver { id: " + id_.to_string() + " }"; }
  struct Impl;

 private:
  friend class StubDnsResolverBuilder;
  StubDnsResolver(std::shared_ptr<Impl> impl, DnsResolverId id, bool prefer_ipv4)
      : impl_(std::move(impl)), id_(id), prefer_ipv4_(prefer_ipv4) {}
  std::shared_ptr<Impl> impl_;
  DnsResolverId id_;
  bool prefer_ipv4_;
};

class StubDnsResolverBuilder {
 public:
  StubDnsResolverBuilder(std::chrono::nanoseconds timeout, LookupIpStrategy strategy)
      : timeout_(timeout), strategy_(strategy) {}
  // Reads the system's DNS configuration; a failure is an I/O error (Other).
  Result<StubDnsResolver, IoError> build() const;

 private:
  std::chrono::nanoseconds timeout_;
  LookupIpStrategy strategy_;
};

// The stub resolver's failure (a c-ares status) as a resolve error.
DnsResolveError map_stub_resolver_error(int ares_status, const DomainName<> &name);

// ---- cache -------------------------------------------------------------------

struct LookupError {
  enum class Kind { NotFound, Expired } kind;
  std::string display() const;
};

// Answers kept for a fixed time to live. No locking of its own.
class DnsCache {
 public:
  explicit DnsCache(std::chrono::nanoseconds ttl) : ttl_(ttl) {}
  Result<IpList, LookupError> lookup(const DomainName<> &name) const { return lookup_at(name, rt::Clock::now()); }
  // Fresh while the age is strictly below the time to live.
  Result<IpList, LookupError> lookup_at(const DomainName<> &name, rt::Instant now) const;
  // Drops every expired entry, then stores the answer.
  void insert(const DomainName<> &name, IpList ips) { insert_at(name, std::move(ips), rt::Clock::now()); }
  void insert_at(const DomainName<> &name, IpList ips, rt::Instant now);
  std::size_t size() const noexcept { return map_.size(); }

 private:
  struct TableEntry {
    IpList ips;
    rt::Instant inserted;
  };
  std::chrono::nanoseconds ttl_;
  std::unordered_map<DomainName<>, TableEntry> map_;
};

// A resolver that keeps the answers of an inner resolver in a DnsCache.
// No lock is held across a lookup: lookups of different names run in
// parallel, and concurrent lookups of one uncached name share one inner
// lookup. Failures are never cached.
class CachedResolver final : public DnsResolver {
 public:
  rt::Task<DnsResult> lookup_ip(DomainName<> name) const override;
  DnsResolverId id() const noexcept { return id_; }
  std::string debug() const { return "CachedResolver { id: " + id_.to_string() + " }"; }
  struct State;

 private:
  friend class CachedResolverBuilder;
  CachedResolver(std::shared_ptr<State> st, DnsResolverId id) : st_(std::move(st)), id_(id) {}
  std::shared_ptr<State> st_;
  DnsResolverId id_;
};

class CachedResolverBuilder {
 public:
  class Ready {
   public:
    // Builds with the given identifier (callers pass a fresh one).
    CachedResolver build_impl(DnsResolverId id) &&;
    CachedResolver build() && { return std::move(*this).build_impl(DnsResolverId::next_id()); }

   private:
    friend class CachedResolverBuilder;
    Ready(std::shared_ptr<const DnsResolver> inner, std::chrono::nanoseconds ttl)
        : inner_(std::move(inner)), ttl_(ttl) {}
    std::shared_ptr<const DnsResolver> inner_;
    std::chrono::nanoseconds ttl_;
  };
  static Ready with_resolver_and_ttl(std::shared_ptr<const DnsResolver> inner, std::chrono::nanoseconds ttl) {
    return Ready(std::move(inner), ttl);
  }
};

// The process-wide resolver: a CachedResolver (time to live 600 s) over the
// system's resolver (timeout 5 s), built on first use.
const std::shared_ptr<const CachedResolver> &default_dns_resolver();

// The endpoint's socket addresses: its IP address as is, or its name
// resolved by the resolver (which must outlive the lookup), every address
// with the endpoint's port.
rt::Task<Result<std::vector<SocketAddr>, DnsResolveError>> lookup_socket_address_by_endpoint(
    const DnsResolver &resolver, Endpoint endpoint);
rt::Task<Result<std::vector<SocketAddr>, DnsResolveError>> lookup_socket_address_by_name(const DnsResolver &resolver,
                                                                                        DomainName<> name,
                                                                                        std::uint16_t port);

}  // namespace wuk::net
