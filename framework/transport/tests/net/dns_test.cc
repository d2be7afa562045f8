// Resolvers: the cache's time-to-live boundary, failures not cached, one
// inner lookup for concurrent callers of a name, no serialisation of
// unrelated names, the endpoint lookup, and one real lookup of localhost.
#include <ares.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "net_test_util.h"
#include "wuk/net/dns.h"
#include "wuk/runtime/sync.h"
#include "net/init.h"

using namespace wuk;
using namespace wuk::net;
using namespace std::chrono_literals;
using wuk::net::testing::LogCapture;
using wuk::net::testing::run;

namespace {

// The parse result is unwrapped unchecked, so pass only well-formed names.
DomainName<> dn(std::string_view s) { return DomainName<>::parse(s).value(); }
IpAddr ip(std::string_view s) { return *IpAddr::parse(s); }

// A resolver with fixed answers; names listed in `slow` wait for `release`.
class FakeResolver final : public DnsResolver {
 public:
  // Read by impl without the mutex, so fill it before the first lookup starts. A name missing here
  // ends in no_records_found.
  std::map<std::string, IpList> answers;
  std::map<std::string, int> calls;
  std::vector<std::string> slow;
  // Overrides the answers: while set, even a known name ends in a timeout error. It is a plain
  // bool, so change it only while no lookup is running.
  bool fail_timeout = false;
  std::shared_ptr<rt::Event> release = std::make_shared<rt::Event>();
  // Counts lookups of all names together. Being atomic, it can be read without taking the mutex.
  std::atomic<int> total{0};
  std::mutex m;

  // The interface method is const but the fake has to count its calls, hence the cast. It is
  // defined behaviour because fake() creates the object non-const.
  rt::Task<DnsResult> lookup_ip(DomainName<> name) const override {
    return const_cast<FakeResolver *>(this)->impl(std::move(name));
  }
  // operator[] adds a zero entry for a name not looked up yet, so this writes to the map and needs
  // the lock even though it only reports a number.
  int calls_of(const std::string &n) {
    std::lock_guard g(m);
    return calls[n];
  }

 private:
  rt::Task<DnsResult> impl(DomainName<> name) {
    // Both counters go up before any wait, so a test can see a lookup that is still blocked on the
    // event.
    total++;
    bool is_slow;
    {
      // The guard's scope ends before the co_await below. Held across the suspension, the mutex
      // would block calls_of and could be unlocked on another thread than the one that locked it.
      std::lock_guard g(m);
      calls[name.name()]++;
      is_slow = std::find(slow.begin(), slow.end(), name.name()) != slow.end();
    }
    if (is_slow) {
      // The coroutine frame holds its own reference, so the event outlives the wait even if the
      // resolver's member is replaced or destroyed meanwhile.
      auto keep = release;
      auto w = keep->wait();
      co_await std::move(w);
    }
    if (fail_timeout) co_return err(DnsResolveError::timeout(name));
    auto it = answers.find(name.name());
    if (it == answers.end()) co_return err(DnsResolveError::no_records_found(name));
    co_return it->second;
  }
};

std::shared_ptr<FakeResolver> fake() {
  auto f = std::make_shared<FakeResolver>();
  // The families are interleaved on purpose: a resolver or endpoint lookup that regrouped the
  // addresses would fail the order checks in the tests below.
  f->answers["a.test"] = {ip("10.0.0.1"), ip("::1"), ip("10.0.0.2")};
  f->answers["b.test"] = {ip("10.0.0.3")};
  f->answers["slow.test"] = {ip("10.0.0.9")};
  return f;
}

TEST(DnsCache, TimeToLiveBoundary) {
  DnsCache cache(10s);
  // One base time is passed to each call, so the boundary is tested to the nanosecond without
  // sleeping.
  auto t0 = rt::Clock::now();
  EXPECT_EQ(cache.lookup_at(dn("a.test"), t0).error().display(), "record not found in the cache table");
  cache.insert_at(dn("a.test"), {ip("10.0.0.1")}, t0);
  // An entry is valid while its age is below the TTL: at 9.999999999 s it is a hit, at exactly 10
  // s it has expired.
  EXPECT_TRUE(cache.lookup_at(dn("a.test"), t0 + 10s - 1ns).is_ok());
  EXPECT_EQ(cache.lookup_at(dn("a.test"), t0 + 10s).error().display(),
            "record found in the cache table but timed-expired");
  EXPECT_EQ(cache.size(), 1u);  // an expired entry stays until an insertion
  cache.insert_at(dn("b.test"), {ip("10.0.0.2")}, t0 + 10s);
  // Inserting b.test at t0 + 10s sweeps out a.test, whose age has reached the TTL: 1 - 1 + 1 = 1.
  EXPECT_EQ(cache.size(), 1u);
  // Once swept, the same lookup that reported an expired entry above reports an absent one.
  EXPECT_EQ(cache.lookup_at(dn("a.test"), t0 + 10s).error().kind, LookupError::Kind::NotFound);
  // Keys are byte-exact: the trailing dot makes another entry.
  cache.insert_at(dn("b.test."), {ip("10.0.0.3")}, t0 + 10s);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(CachedResolver, SecondLookupWithinTtlIsServedFromTheCache) {
  auto inner = fake();
  auto r = CachedResolverBuilder::with_resolver_and_ttl(inner, 600s).build();
  LogCapture logs;
  auto first = run(r.lookup_ip(dn("a.test")));
  auto second = run(r.lookup_ip(dn("a.test")));
  EXPECT_EQ(inner->calls_of("a.test"), 1);
  ASSERT_TRUE(second.is_ok());
  EXPECT_EQ(second.value(), first.value());
  EXPECT_TRUE(logs.has("Records not found in cache: record not found in the cache table"));
  EXPECT_TRUE(logs.has("Saving records into cache"));
  EXPECT_TRUE(logs.has_at(log::Level::Debug, "Record addresses: [10.0.0.1, ::1, 10.0.0.2]"));
  // The request is logged before the cache decides anything about the result, so the hit counts
  // too: two requests, one inner call.
  EXPECT_EQ(logs.count("Request lookup IP: 'a.test'"), 2);
}

TEST(CachedResolver, ExpiredEntryAsksTheInnerResolverAgain) {
  auto inner = fake();
  auto r = CachedResolverBuilder::with_resolver_and_ttl(inner, 30ms).build();
  LogCapture logs;
  ASSERT_TRUE(run(r.lookup_ip(dn("a.test"))).is_ok());
  // sleep_for waits at least 40 ms, so the 30 ms entry has expired however slow the machine is.
  std::this_thread::sleep_for(40ms);
  ASSERT_TRUE(run(r.lookup_ip(dn("a.test"))).is_ok());
  EXPECT_EQ(inner->calls_of("a.test"), 2);
  EXPECT_TRUE(logs.has("Records not found in cache: record found in the cache table but timed-expired"));
}

TEST(CachedResolver, FailuresAreNotCached) {
  auto inner = fake();
  inner->fail_timeout = true;
  auto r = CachedResolverBuilder::with_resolver_and_ttl(inner, 600s).build();
  auto e = run(r.lookup_ip(dn("a.test")));
  ASSERT_TRUE(e.is_err());
  EXPECT_EQ(e.error().display(), "error on dns resolution (domain: 'a.test'): request timed out");
  inner->fail_timeout = false;
  // Same resolver, TTL of 600 s: a stored failure would be returned here, and the inner count
  // would stay at 1.
  EXPECT_TRUE(run(r.lookup_ip(dn("a.test"))).is_ok());
  EXPECT_EQ(inner->calls_of("a.test"), 2);
}

TEST(CachedResolver, ConcurrentCallersOfOneNameShareOneInnerLookup) {
  auto inner = fake();
  inner->slow = {"slow.test"};
  auto r = std::make_shared<CachedResolver>(CachedResolverBuilder::with_resolver_and_ttl(inner, 600s).build());
  std::vector<rt::JoinHandle<DnsResult>> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(rt::runtime().spawn(r->lookup_ip(dn("slow.test"))));
  // Gives the spawned tasks time to reach the resolver while the inner lookup is parked on the
  // event.
  std::this_thread::sleep_for(50ms);
  // Checked before the release: nothing has been answered yet, so a count of 1 comes from sharing
  // the running lookup and not from cache hits.
  EXPECT_EQ(inner->calls_of("slow.test"), 1);
  inner->release->set();
  for (auto &h : handles) {
    auto res = run(std::move(h));
    ASSERT_TRUE(res.is_ok());
    EXPECT_EQ(res.value(), IpList{ip("10.0.0.9")});
  }
  EXPECT_EQ(inner->calls_of("slow.test"), 1);
}

TEST(CachedResolver, ASlowLookupDoesNotHoldUpOtherNames) {
  auto inner = fake();
  inner->slow = {"slow.test"};
  auto r = std::make_shared<CachedResolver>(CachedResolverBuilder::with_resolver_and_ttl(inner, 600s).build());
  auto slow = rt::runtime().spawn(r->lookup_ip(dn("slow.test")));
  std::this_thread::sleep_for(20ms);
  // Two layers of result: the optional is empty if 2 s ran out, and the DnsResult inside tells
  // whether the lookup itself succeeded.
  auto fast = run(rt::timeout(2s, r->lookup_ip(dn("b.test"))));
  ASSERT_TRUE(fast.has_value()) << "a lookup of another name waited for the slow one";
  EXPECT_TRUE(fast->is_ok());
  // The slow lookup must still be pending here, otherwise the fast one might simply have run after
  // it.
  EXPECT_FALSE(slow.is_finished());
  inner->release->set();
  EXPECT_TRUE(run(std::move(slow)).is_ok());
}

TEST(CachedResolver, WaitersTakeOverWhenTheRunningLookupIsDropped) {
  auto inner = fake();
  inner->slow = {"slow.test"};
  auto r = std::make_shared<CachedResolver>(CachedResolverBuilder::with_resolver_and_ttl(inner, 600s).build());
  auto first = rt::runtime().spawn(r->lookup_ip(dn("slow.test")));
  // The pauses fix the order: the first task must own the inner lookup before the second arrives,
  // and the second must be waiting on it before the abort.
  std::this_thread::sleep_for(20ms);
  auto second = rt::runtime().spawn(r->lookup_ip(dn("slow.test")));
  std::this_thread::sleep_for(20ms);
  first.abort();
  std::this_thread::sleep_for(20ms);
  // The fake counts on entry, so the aborted lookup is 1 and the waiter's own is 2, although the
  // event is not set yet.
  EXPECT_EQ(inner->calls_of("slow.test"), 2);  // the waiter ran its own lookup
  inner->release->set();
  auto res = run(std::move(second));
  ASSERT_TRUE(res.is_ok());
  EXPECT_EQ(res.value(), IpList{ip("10.0.0.9")});
}

TEST(EndpointLookup, IpEndpointsNeedNoResolver) {
  auto inner = fake();
  // Makes an accidental resolver call show up as an error as well as in the total.
  inner->fail_timeout = true;
  LogCapture logs;
  for (const char *text : {"10.1.2.3:80", "[::1]:8443"}) {
    auto e = Endpoint::parse(text).value();
    auto r = run(lookup_socket_address_by_endpoint(*inner, e));
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(r.value().size(), 1u);
    EXPECT_EQ(r.value()[0].to_string(), text);
  }
  EXPECT_EQ(inner->total.load(), 0);
  EXPECT_TRUE(logs.messages().empty());
}

TEST(EndpointLookup, EveryAddressGetsThePortInOrder) {
  auto inner = fake();
  auto r = run(lookup_socket_address_by_endpoint(*inner, Endpoint::parse("a.test:443").value()));
  ASSERT_TRUE(r.is_ok());
  std::vector<std::string> texts;
  for (auto &a : r.value()) texts.push_back(a.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.1:443", "[::1]:443", "10.0.0.2:443"}));
  // The fake has no answer for this name, and its error must come through the endpoint lookup
  // unchanged in kind.
  auto e = run(lookup_socket_address_by_endpoint(*inner, Endpoint::parse("none.test:1").value()));
  EXPECT_EQ(e.error().kind_text(), "no record found");
}

TEST(DnsResolveError, TextsAndGErrorCodes) {
  struct {
    DnsResolveError e;
    const char *text;
    int code;
  } cases[] = {
      {DnsResolveError::no_records_found(dn("h.test")), "error on dns resolution (domain: 'h.test'): no record found", 0},
      {DnsResolveError::timeout(dn("h.test")), "error on dns resolution (domain: 'h.test'): request timed out", 1},
      {DnsResolveError::with_io_error(dn("h.test"), IoError::from_os(ECONNREFUSED)),
       "error on dns resolution (domain: 'h.test'): io error: Connection refused (os error 111)", 2},
  };
  for (auto &c : cases) {
    EXPECT_EQ(c.e.display(), c.text);
    GError *g = to_gerror(c.e);
    // GLib gives equal strings the same quark, so this compares the error domain by its text.
    EXPECT_EQ(g->domain, g_quark_from_string("wuk-dns-resolve-error-quark"));
    EXPECT_EQ(g->code, c.code);
    EXPECT_STREQ(g->message, c.text);
    // The caller owns the GError, and its message is freed with it, so this comes after the last
    // check.
    g_error_free(g);
  }
}

TEST(SortIps, FamiliesMoveAsTheStrategySays) {
  IpList mixed{ip("::1"), ip("10.0.0.1"), ip("::2"), ip("10.0.0.2")};
  // sort_ips works in place, so each strategy starts from a fresh copy of the mixed list.
  auto v = mixed;
  sort_ips(FilterIpStrategy::Ipv4AndIpv6, v);
  // Only the families are regrouped; inside each family the given order stays, .1 before .2 and
  // ::1 before ::2.
  EXPECT_EQ(v, (IpList{ip("10.0.0.1"), ip("10.0.0.2"), ip("::1"), ip("::2")}));
  v = mixed;
  sort_ips(FilterIpStrategy::Ipv6AndIpv4, v);
  EXPECT_EQ(v, (IpList{ip("::1"), ip("::2"), ip("10.0.0.1"), ip("10.0.0.2")}));
  v = mixed;
  sort_ips(FilterIpStrategy::Implementation, v);
  EXPECT_EQ(v, mixed);
  IpList one{ip("::1")};
  sort_ips(FilterIpStrategy::Ipv4AndIpv6, one);
  // A strategy that prefers IPv4 still keeps a lone IPv6 address: sorting reorders and does not
  // filter.
  EXPECT_EQ(one, IpList{ip("::1")});
}

TEST(StdDnsResolver, ResolvesLocalhost) {
  // The capture must exist before build(), which logs the configuration checked below.
  LogCapture logs;
  auto r = StdDnsResolverBuilder().with_timeout(5s).with_filter(FilterIpStrategy::Ipv4Only).build();
  EXPECT_TRUE(logs.has("Configuration IP filter: Ipv4Only"));
  EXPECT_TRUE(logs.has("Configuration Timeout: 5000 ms"));
  auto res = run(r.lookup_ip(dn("localhost")));
  ASSERT_TRUE(res.is_ok()) << res.error().display();
  for (auto &a : res.value()) EXPECT_TRUE(a.is_v4());
  // Searched for anywhere in the list, since a hosts table may give localhost further IPv4
  // addresses.
  EXPECT_NE(std::find(res.value().begin(), res.value().end(), ip("127.0.0.1")), res.value().end());
  EXPECT_TRUE(logs.has("Request lookup IP: 'localhost'"));
  EXPECT_TRUE(logs.has_prefix("Lookup completed in "));
  // The top-level domain .invalid is reserved and has no names in it, so this lookup has to fail.
  // The failure arrives as an io error, code 2, and not as code 0 for no records.
  auto none = run(StdDnsResolverBuilder().build().lookup_ip(dn("name.invalid")));
  ASSERT_TRUE(none.is_err());
  EXPECT_EQ(none.error().code(), 2);
}

TEST(DefaultResolver, InitBuildsItOnce) {
  LogCapture logs;
  wuk::transport::init();
  wuk::transport::init();
  auto &r = default_dns_resolver();
  // Compares addresses: both calls must return a reference to the same object.
  EXPECT_EQ(&r, &default_dns_resolver());
  // Built by the first call of this process (each test runs in its own).
  if (logs.has("Default DNS resolver: CachedResolver::StdDnsResolver")) {
    // One message despite two init() calls and two accessor calls.
    EXPECT_EQ(logs.count("Default DNS resolver: CachedResolver::StdDnsResolver"), 1);
    EXPECT_TRUE(logs.has("Configuration TTL: 600000 ms"));
    EXPECT_TRUE(logs.has("Configuration Timeout: 5000 ms"));
  }
  auto res = run(r->lookup_ip(dn("localhost")));
  EXPECT_TRUE(res.is_ok());
}

}  // namespace

namespace {

TEST(StubDnsResolver, ResolvesFromTheHostsTable) {
  LogCapture logs;
  auto built = StubDnsResolverBuilder(2s, LookupIpStrategy::Ipv4Only).build();
  // This build() returns a result, unlike that of StdDnsResolverBuilder, so check it before using
  // the resolver.
  ASSERT_TRUE(built.is_ok()) << built.error().text();
  EXPECT_TRUE(built.value().prefer_ipv4());
  EXPECT_TRUE(logs.has("Configuration IP Strategy: Ipv4Only"));
  EXPECT_TRUE(logs.has("Configuration Timeout: 2000 ms"));
  auto res = run(built.value().lookup_ip(dn("localhost")));
  ASSERT_TRUE(res.is_ok()) << res.error().display();
  // Here the loopback address has to come first, not just be present.
  EXPECT_EQ(res.value().front(), ip("127.0.0.1"));
  for (auto &a : res.value()) EXPECT_TRUE(a.is_v4());
  EXPECT_FALSE(StubDnsResolverBuilder(1s, LookupIpStrategy::Ipv6ThenIpv4).build().value().prefer_ipv4());
}

TEST(StubDnsResolver, ErrorMapping) {
  // An unknown name and a name without data both become code 0, so callers cannot tell them apart
  // by code.
  EXPECT_EQ(map_stub_resolver_error(ARES_ENOTFOUND, dn("h.test")).code(), 0);
  EXPECT_EQ(map_stub_resolver_error(ARES_ENODATA, dn("h.test")).code(), 0);
  EXPECT_EQ(map_stub_resolver_error(ARES_ETIMEOUT, dn("h.test")).code(), 1);
  auto io = map_stub_resolver_error(ARES_ECONNREFUSED, dn("h.test"));
  EXPECT_EQ(io.code(), 2);
  // The text is the c-ares message for the status. These statuses are not errno values, so no "(os
  // error N)" follows as it does for IoError::from_os.
  EXPECT_EQ(io.display(), "error on dns resolution (domain: 'h.test'): io error: Could not contact DNS servers");
}

}  // namespace
