// The system's proxy through libproxy. libproxy blocks (it may read
// configuration files or ask a desktop service), so every call runs on the
// blocking pool and the caller waits at most its budget.
#include <proxy.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "wuk/net/net_log.h"
#include "wuk/net/proxy.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/worker.h"

namespace wuk::net {

namespace {

std::atomic<std::uint64_t> g_query_id{0};

// Created once, never released; its absence is remembered.
pxProxyFactory *factory() {
  static pxProxyFactory *f = [] {
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Creating factory");
    auto *p = px_proxy_factory_new();
    if (!p) ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot instantiate factory");
    return p;
  }();
  return f;
}

// libproxy's factory is not documented as thread-safe: one query at a time.
std::mutex g_factory_mutex;

std::vector<std::string> get_proxies(pxProxyFactory *f, const std::string &url) {
  std::vector<std::string> out;
  if (url.find('\0') != std::string::npos) return out;
  char **list;
  {
    std::lock_guard g(g_factory_mutex);
    list = px_proxy_factory_get_proxies(f, url.c_str());
  }
  if (!list) return out;
  bool valid = true;
  for (char **p = list; *p; ++p) {
    if (!g_utf8_validate(*p, -1, nullptr)) valid = false;
    out.emplace_back(*p);
    free(*p);
  }
  free(list);
  if (!valid) out.clear();
  return out;
}

std::optional<Url> lookup(const std::string &target) {
  auto *f = factory();
  if (!f) return std::nullopt;
  auto entries = get_proxies(f, "https://" + target);
  auto second = get_proxies(f, target);
  entries.insert(entries.end(), second.begin(), second.end());
  return pick_system_proxy_url(entries);
}

}  // namespace

std::optional<Url> pick_system_proxy_url(const std::vector<std::string> &entries) {
  std::vector<Url> kept;
  for (auto &e : entries) {
    auto u = Url::parse(e);
    if (u.is_err()) {
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Cannot parse system proxy url '{}'. Discarded", mask_url_text(e));
      continue;
    }
    if (u.value().scheme() == "direct") continue;
    kept.push_back(std::move(u.value()));
  }
  for (auto &u : kept) ZUL_LOG_DEBUG(wuk::transport::log_target(), "Found system proxy: {}", SanitizedUrl(u).to_string());
  if (kept.empty()) return std::nullopt;
  return std::move(kept.front());
}

namespace {
rt::Task<std::optional<Url>> query(Endpoint target, std::chrono::nanoseconds budget) {
  auto inner = detail::info_span("Libproxy", {}, "plov_zul_transport::transport::websocket::proxy::system::libproxy");
  std::string text = target.to_string();
  auto job = rt::spawn_blocking([text, inner]() -> std::optional<Url> {
    auto e = inner.enter();
    return lookup(text);
  });
  auto bounded = rt::timeout(budget, std::move(job));
  std::optional<std::optional<Url>> r;
  try {
    r = co_await std::move(bounded);
  } catch (const std::exception &) {
    r.emplace();
  }
  std::optional<Url> url;
  if (!r)
    ZUL_LOG_INFO(wuk::transport::log_target(), "System proxy query timed out after {} ms", detail::whole_ms(budget));
  else
    url = std::move(*r);
  if (url)
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Found system proxy URL: {}", SanitizedUrl(*url).to_string());
  else
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "No system proxy URL found");
  co_return url;
}
}  // namespace

rt::Task<std::optional<Url>> query_system_proxy_url(Endpoint target, std::chrono::nanoseconds budget) {
  std::string t = target.to_string();
  auto span = detail::info_span("SystemProxyQuery", {{"query_id", std::to_string(g_query_id.fetch_add(1))}, {"target", t}},
                                "plov_zul_transport::transport::websocket::proxy::system");
  return rt::into_task(worker::Instrumented(query(std::move(target), budget), std::move(span)));
}

}  // namespace wuk::net
