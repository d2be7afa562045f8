// Certificate fingerprints: the SHA-256 digest of a DER certificate or
// revocation list, and its three text forms (byte list, colon-separated hex,
// plain hex), shared by the known-hosts store and the C interface.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <glib.h>

#include "wuk/runtime/result.h"

namespace wuk::tls {

enum class DigestFormat : std::uint8_t { ByteList = 0, ColonHex = 1, Hex = 2 };

// One-shot digests from the framework's crypto library.
std::array<std::uint8_t, 20> sha1_digest(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> data);

struct ParseDigestError {
  std::string display() const { return "cannot parse string as digest"; }
};
GError *to_gerror(const ParseDigestError &e);

// A SHA-256 digest. Ordered by its bytes, first byte most significant.
struct Digest {
  std::array<std::uint8_t, 32> digest{};

  static Digest compute(std::span<const std::uint8_t> data) { return Digest{sha256_digest(data)}; }
  static Result<Digest, ParseDigestError> from_str_fmt(std::string_view text, DigestFormat format);
  std::string fmt(DigestFormat format) const;
  // Digest { digest: [1, 2, ...] }, or the multi-line form.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const Digest &, const Digest &) = default;
  friend auto operator<=>(const Digest &, const Digest &) = default;
};

}  // namespace wuk::tls
