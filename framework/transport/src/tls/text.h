// Small text helpers of the TLS layer: Unicode white-space trimming, the
// quoted debug form of a text, RFC 3339 times, Base64 and the PEM codec.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuk/runtime/result.h"
#include "wuk/tls/private_key.h"

namespace wuk::tls::detail {

std::string_view trim_unicode_space(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);
// "text" with backslash escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view s);
bool valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
// 2024-01-02T03:04:05Z (seconds precision, UTC).
std::string rfc3339(std::int64_t unix_seconds);
std::string hex_colon(std::span<const std::uint8_t> bytes);

// A structure's debug form: Name { a: x, b: y } or the multi-line layout.
std::string debug_struct(std::string_view name, const std::vector<std::pair<std::string, std::string>> &fields,
                         bool alternate);

std::size_t base64_len(std::size_t n);
void base64_encode(std::span<const std::uint8_t> in, char *out);

// One PEM block; the decoded bytes sit in a buffer that is wiped on release.
struct PemBlock {
  std::string label;
  SecretBytes contents;
};
// Splits a text into its PEM blocks (text outside blocks is ignored). The
// error is the codec's description ("missing END tag", ...).
Result<std::vector<PemBlock>, std::string> parse_pem(std::string_view text);
// One block with CR LF line endings (public data).
std::string to_pem(std::string_view label, std::span<const std::uint8_t> der);

// The whole file as text, or the system's words for why it cannot be read.
// Blocking: callers run it on the blocking pool.
Result<std::string, std::string> read_text_file(const std::string &path);

// The first element of the bytes: its first byte, its tag number (class and
// constructed bit aside, as GnuTLS's readers report it), its content and its
// whole size. Definite lengths only; lengths and tag numbers not in their
// fewest bytes are read, as GnuTLS's certificate parser accepts them. None
// when the header does not read or the content is cut.
struct DerElement {
  std::uint8_t first = 0;
  unsigned long tag = 0;
  std::span<const std::uint8_t> content;
  std::size_t size = 0;
};
std::optional<DerElement> der_element(std::span<const std::uint8_t> der);
// Length of the first DER element of the bytes, when its header reads.
std::optional<std::size_t> der_element_length(std::span<const std::uint8_t> der);

}  // namespace wuk::tls::detail
