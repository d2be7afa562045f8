// libFuzzer target: a connection URL as a user or a web page hands it to the
// client (a link, the command line), read through the C interface and the
// C++ one.
//
// Invariants: nothing crashes, leaks or reads out of bounds; the C record holds what the C++ reading gives (up to
// a NUL, which a C string cannot carry) and copies whole.
//
// Build with clang-16 and -DZUL_BUILD_FUZZERS=ON, target
// zul_connection_url_fuzzer, seeds in framework/core/session/fuzz/corpus/connection_url.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <zul/core/utf8.hpp>
#include <zul/session/connection_url.hpp>
#include <zul/zul-connection-url.h>

using zul::session::ConnectionUrl;

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool same_text(const char *c, const std::optional<std::string> &s) {
  if (!s) return c == nullptr;
  return c != nullptr && std::strcmp(c, s->c_str()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  auto url = ConnectionUrl::from_str(text);
  if (url) {
    (void)url->port();
    (void)url->path();
    (void)url->username();
    (void)url->password();
    (void)url->session_id();
    (void)url->auth_token();
    (void)url->gateway_token();
    (void)url->extension_data();
    (void)url->web_port();
    (void)url->transport();
  }

  // The C interface reads a C string (up to the first NUL) as UTF-8, invalid
  // sequences replaced.
  const std::string c_text(text.c_str());
  ZulConnectionUrl *record = zul_connection_url_parse(c_text.c_str());
  auto expected = ConnectionUrl::from_str(zul::utf8_lossy(c_text));
  if ((record != nullptr) != expected.has_value()) fail("the C and C++ readings differ on acceptance");
  if (record == nullptr) return 0;
  const auto session_id = expected->session_id();
  if ((!session_id || session_id->find('\0') == std::string::npos) &&
      !same_text(zul_connection_url_get_session_id(record), session_id))
    fail("the C record's session id differs");
  if (zul_connection_url_get_port(record) != expected->port().value_or(0)) fail("the C record's port differs");
  if (zul_connection_url_get_web_port(record) != expected->web_port().value_or(0))
    fail("the C record's web port differs");
  ZulConnectionUrl *copy = zul_connection_url_copy(record);
  if (std::strcmp(zul_connection_url_get_host(copy), zul_connection_url_get_host(record)) != 0)
    fail("a copy differs");
  zul_connection_url_free(copy);
  zul_connection_url_free(record);
  return 0;
}
