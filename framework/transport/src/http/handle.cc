/*
 * Connects the task that serves with whoever controls the server, through one shared block that
 * all copies of a handle point to. The serving side publishes addresses and counters in set-once
 * slots and reports the closed listener through an event; the owner awaits or reads these and
 * raises the shutdown event. Waiting tasks hold their own share of the block, so they may outlive
 * the handle that made them.
 */
#include "http/handle.h"

#include "wuk/runtime/panic.h"
#include "wuk/transport/log.h"

namespace wuk::http {

struct ServerHandle::Inner {
  log::Span span;
  std::shared_ptr<const tls::TlsServerConfig> tls;
  SetOnce<std::vector<net::SocketAddr>> local;
  SetOnce<std::shared_ptr<net::AcceptCounters>> counters;
  rt::Event shutdown;
  rt::Event listener_closed;
};

ServerHandle::ServerHandle(std::shared_ptr<const tls::TlsServerConfig> tls, log::Span span)
    : inner_(std::make_shared<Inner>()) {
  inner_->span = std::move(span);
  inner_->tls = std::move(tls);
}

void ServerHandle::set_local_addresses(std::vector<net::SocketAddr> addrs) const {
  (void)inner_->local.set(std::move(addrs));
}

void ServerHandle::set_accept_counters(std::shared_ptr<net::AcceptCounters> c) const {
  (void)inner_->counters.set(std::move(c));
}

namespace {
// The raw pointers lead into the block that `keep` owns. As a coroutine parameter it lives in the
// task's frame, which keeps both slots valid across the waits.
rt::Task<void> bind_done_impl(std::shared_ptr<void> keep, SetOnce<std::vector<net::SocketAddr>> *local,
                              SetOnce<std::shared_ptr<net::AcceptCounters>> *counters) {
  auto a = local->get();
  (void)co_await std::move(a);
  auto c = counters->get();
  (void)co_await std::move(c);
  (void)keep;
}
}  // namespace

rt::Task<void> ServerHandle::bind_done() const { return bind_done_impl(inner_, &inner_->local, &inner_->counters); }

bool ServerHandle::is_bound() const { return inner_->local.is_set() && inner_->counters.is_set(); }

// The reference points into the shared block, so it is valid only while something still holds that
// block. Only the address slot is checked here, not the counters.
const std::vector<net::SocketAddr> &ServerHandle::local_addresses() const {
  auto *v = inner_->local.try_get();
  if (!v) panic("serve() has not bound sockets yet");
  return *v;
}

std::shared_ptr<net::AcceptCounters> ServerHandle::accept_counters() const {
  auto *v = inner_->counters.try_get();
  if (!v) panic("serve() has not bound sockets yet");
  return *v;
}

std::uint64_t ServerHandle::incoming_connections() const { return accept_counters()->accepts(); }

// Only raises the event; the stopping is done by whoever awaits shutdown_signal or polls
// is_shutdown.
void ServerHandle::shutdown() const { inner_->shutdown.set(); }
bool ServerHandle::is_shutdown() const { return inner_->shutdown.is_set(); }

namespace {
rt::Task<void> shutdown_impl(std::shared_ptr<void> keep, rt::Event *e) {
  auto w = e->wait();
  co_await std::move(w);
  (void)keep;
}
}  // namespace

rt::Task<void> ServerHandle::shutdown_signal() const { return shutdown_impl(inner_, &inner_->shutdown); }

rt::Task<void> ServerHandle::listener_closed() const { return shutdown_impl(inner_, &inner_->listener_closed); }
void ServerHandle::set_listener_closed() const { inner_->listener_closed.set(); }

void ServerHandle::reload_identity(tls::Identity identity) const {
  auto e = inner_->span.enter();
  inner_->tls->reload_identity(std::move(identity));
}

void ServerHandle::reload_client_auth_crls(std::vector<tls::CertificateRevocationList> crls) const {
  auto e = inner_->span.enter();
  // Without a verifier the lists are dropped without a log line.
  if (!inner_->tls->verifier()) return;
  auto r = inner_->tls->reload_client_auth_crls(crls);
  // A failed reload ends as this warning; the caller gets no result.
  if (r.is_err()) ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot reload revocation lists: {}", r.error().display());
}

}  // namespace wuk::http
