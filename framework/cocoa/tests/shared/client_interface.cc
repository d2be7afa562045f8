// A C++ program linked with libZulCocoaFramework.so alone: the ZulCocoa
// classes and the client interface's C++ functions resolve from the shared
// library and work there (URL and proxy texts, shortcuts, the SDK handle).
#include <cstdio>
#include <optional>
#include <string>

#include <zul/cocoa/connection_proxy.hpp>
#include <zul/cocoa/connection_values.hpp>
#include <zul/cocoa/keyboard_shortcut.hpp>
#include <zul/cocoa/proxy_config.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/cocoa/setup.hpp>
#include <zul/zul-cocoa.h>

namespace {

int failures = 0;

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  struct UrlCase {
    const char *text;
    bool parses;
    std::optional<std::string> host;
    unsigned port;
  };
  const UrlCase urls[] = {
      {"zul://me:pw@host:9/p?webPort=1#sid", true, "host", 9},
      {"zul://host.example", true, "host.example", 0},
      {"not a url", false, std::nullopt, 0},
  };
  for (const auto &c : urls) {
    auto url = ZulCocoaConnectionUrl::initWithUrl(c.text);
    check((url != nullptr) == c.parses, c.text);
    if (url && c.parses) {
      check(url->host() == c.host, "url host");
      check(url->port() == c.port, "url port");
    }
  }

  auto proxy = ZulCocoa::newProxyFromString("socks5://proxy.example:1080");
  check(proxy && proxy->type == 2 && proxy->host == std::optional<std::string>("proxy.example") && proxy->port == 1080,
        "SOCKS5 proxy text");
  check(ZulCocoa::newProxyFromString("no proxy here") == nullptr, "a text that is no proxy");

  auto shift_f11 = ZulCocoaKeyboardShortcut::newFromAccelerator("ShiftLeft+F11", nullptr);
  auto f11 = ZulCocoaKeyboardShortcut::newFromAccelerator("F11", nullptr);
  std::optional<zul::cocoa::ObjcError> error;
  check(shift_f11 && f11 && !shift_f11->overlaps(*f11), "shortcuts from accelerators");
  check(ZulCocoaKeyboardShortcut::newFromAccelerator("Shift", &error) == nullptr && error.has_value(),
        "a modifier alone is no shortcut");

  // The connection proxy's C++ functions resolve (they need a connection to
  // run, which the end-to-end tests give them).
  void (*screenshot)(ZulCocoaConnectionProxyHandle *, std::function<void(std::optional<wuk::Bytes>,
                                                                         std::optional<zul::cocoa::ObjcError>)>) =
      zul_cocoa_connection_proxy_get_screenshot;
  check(screenshot != nullptr, "zul_cocoa_connection_proxy_get_screenshot");
  auto *extensions_info = &zul_cocoa_connection_proxy_get_extensions_info;
  check(extensions_info != nullptr, "zul_cocoa_connection_proxy_get_extensions_info");

  ZulCocoaProxy *sdk = zul_cocoa_proxy_new();
  check(sdk != nullptr, "the SDK handle");
  if (sdk) zul_cocoa_proxy_free(sdk);

  if (failures == 0) std::printf("the ZulCocoa classes work from the shared library\n");
  return failures == 0 ? 0 : 1;
}
