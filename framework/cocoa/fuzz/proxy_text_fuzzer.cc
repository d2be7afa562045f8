// Proxy texts the user typed, through the viewer's parser: whatever the
// bytes, the parser answers or refuses, and an answer is consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <zul/cocoa/proxy_config.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  auto config = zul_cocoa_proxy_parse_proxy(text.c_str());  // stops at the first NUL, as a C caller's text
  if (config) {
    if (config->type < 0 || config->type > 4) std::abort();
    if (config->password && !config->username) std::abort();
    if (!config->host && config->port != 0) std::abort();
  }
  return 0;
}
