// The connection proxy's handle and the exclusive use of the proxy for one
// call of its C interface (shared by the interface's sources).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <zul/cocoa/connection_proxy.hpp>
#include <zul/core/fatal.hpp>

struct ZulCocoaConnectionProxyHandle {
  unsigned refs = 1;
  bool in_use = false;
  std::unique_ptr<ZulCocoaConnectionProxy> proxy;
  std::shared_ptr<ZulCocoaConnectionProxyHandle *> weak_self;  // the notification block's weak reference
};

namespace zul::cocoa::proxy_detail {

// Exclusive use of the proxy for one call; a nested call is a contract
// violation of the caller.
class ProxyUse {
 public:
  explicit ProxyUse(ZulCocoaConnectionProxyHandle *h) : h_(h) {
    ZUL_REQUIRE_NON_NULL(h);
    if (h->in_use) zul::fatal("connection proxy already in use");
    h->in_use = true;
  }
  ~ProxyUse() { h_->in_use = false; }
  ZulCocoaConnectionProxy *operator->() const { return h_->proxy.get(); }
  ZulCocoaConnectionProxy &operator*() const { return *h_->proxy; }

 private:
  ZulCocoaConnectionProxyHandle *h_;
};

// Posts one feature command to the connection's queue; a send failure is
// the warning (a format with one argument, the reason).
void proxy_post_command(const ZulCocoaConnectionProxy &proxy, message::Feature command, const char *warning);

inline std::optional<std::string> proxy_required_text(const char *text, const char *report) {
  if (text == nullptr) zul::fatal(report);
  return string_from_cstring(text);
}

}  // namespace zul::cocoa::proxy_detail
