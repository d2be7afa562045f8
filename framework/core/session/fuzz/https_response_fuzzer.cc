// libFuzzer target: the response head a download's server (or whatever
// answers on its port) sends, as the downloads' HTTP client reads it.
//
// Input: the bytes up to and including the first empty line, as the client
// hands them to the parser.
// Invariants: an accepted head has a status from 100 to 999, header names
// that are non-empty tokens, values without CR, LF or NUL; an announced
// length comes only from a Content-Length of digits.
//
// Build with clang-16 and -DZUL_BUILD_FUZZERS=ON, target
// zul_https_response_fuzzer, seeds in framework/core/session/fuzz/corpus/https_response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "resources/http_response_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto end = text.find("\r\n\r\n");
  if (end != std::string_view::npos) text = text.substr(0, end + 4);
  zul::session::HttpResponseHead head;
  std::string error;
  if (!zul::session::parse_response_head(text, head, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (head.status < 100 || head.status > 999) std::abort();
  for (const auto &[name, value] : head.headers) {
    if (name.empty()) std::abort();
    for (char c : name)
      if (c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') std::abort();
    for (char c : value)
      if (c == '\r' || c == '\n' || c == '\0') std::abort();
  }
  const std::uint64_t length = head.content_length();
  if (length != 0) {
    const std::string *cl = head.header("Content-Length");
    if (!cl) std::abort();
    for (char c : zul::session::https_trim(*cl))
      if (c < '0' || c > '9') std::abort();
  }
  return 0;
}
