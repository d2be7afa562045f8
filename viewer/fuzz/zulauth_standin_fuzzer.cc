// Feeds the authentication stand-in's reader of the sign-in endpoint's
// answers: the first byte picks the HTTP status (200, 401, 403 or 500), the
// second whether credentials were sent, the rest is the body. Invariants:
// every answer becomes a session list or a library error that the viewer's
// binding reads whole, and what it holds stays within a multiple of the
// body (counted by the sanitizer's allocator where there is one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "flow/zulauth/zulauth_records.hpp"
#include "platform/libzulauth/zulauth_standin_sessions.hpp"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {
std::size_t standin_fuzz_held() {
  return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  static const unsigned kStatuses[] = {200, 401, 403, 500};
  const unsigned status = kStatuses[data[0] % 4];
  const bool sent = data[1] & 1;
  const std::string body(reinterpret_cast<const char *>(data + 2), size - 2);
  const std::size_t before = standin_fuzz_held();
  std::vector<std::uint8_t> sessions;
  auto [code, error] = zulauth_standin::standin_read_sessions(status, body, sent, &sessions);
  const std::size_t held = standin_fuzz_held() - before;
  if (held > 16 * size + 4096) std::abort();
  using namespace zul::viewer::zulauth;
  if (code == 0) {
    auto read = decode_whole<std::vector<SessionTarget>>(sessions, read_session_targets);
    if (!std::holds_alternative<std::vector<SessionTarget>>(read) || std::get<0>(read).empty()) std::abort();
  } else {
    auto read = decode_whole<AuthError>(error, read_auth_error);
    if (!std::holds_alternative<AuthError>(read)) std::abort();
  }
  return 0;
}
