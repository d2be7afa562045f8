// Feeds the authentication binding's buffer reader: the first byte picks
// the value read from the rest (0 configuration, 1 HTTPS status, 2 session
// list, 3 library error, 4 configuration error, 5 proxy settings).
// Invariants: no read passes the buffer; a value read whole writes back to
// the same bytes (booleans other than 0 and 1 excepted, which read as true,
// and replaced invalid UTF-8); and the heap a result holds stays within a
// multiple of the input (lengths and counts near 2^31 allocate nothing),
// counted by the sanitizer's allocator where there is one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "flow/zulauth/zulauth_records.hpp"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using namespace zul::viewer::zulauth;

std::size_t zulauth_fuzz_held() {
  return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
}

template <class T, class Read>
void zulauth_fuzz_one(std::span<const std::uint8_t> bytes, Read read) {
  const std::size_t before = zulauth_fuzz_held();
  auto value = decode_whole<T>(bytes, read);
  const std::size_t held = zulauth_fuzz_held() - before;
  // Strings hold at most their bytes (U+FFFD is three bytes for one) plus
  // a small fixed cost per element.
  if (held > 64 * bytes.size() + 65536) std::abort();
  if (auto *v = std::get_if<T>(&value)) {
    ByteWriter w;
    write(w, *v);
    auto again = decode_whole<T>(w.bytes(), read);
    if (!std::holds_alternative<T>(again) || !(std::get<T>(again) == *v)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: zulauth_fuzz_one<AuthenticatorConfig>(rest, read_authenticator_config); break;
    case 1: zulauth_fuzz_one<HttpStatus>(rest, read_http_status); break;
    case 2: zulauth_fuzz_one<std::vector<SessionTarget>>(rest, read_session_targets); break;
    case 3: zulauth_fuzz_one<AuthError>(rest, read_auth_error); break;
    case 4: zulauth_fuzz_one<ConfigError>(rest, read_config_error); break;
    default: zulauth_fuzz_one<ProxyConfig>(rest, read_proxy_config); break;
  }
  return 0;
}
