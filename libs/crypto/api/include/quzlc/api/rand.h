// Cryptographically secure random bytes: one call of the library's
// generator (a CTR-DRBG per thread) over the whole span.
#pragma once

#include <stdint.h>

#include <span>
#include <string>

#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::rand {

using FillResult = wuk::Result<wuk::Ok, error::Unspecified>;

FillResult fill(std::span<uint8_t> out);

// A random source.
class SecureRandom {
 public:
  virtual ~SecureRandom() = default;
  FillResult fill(std::span<uint8_t> out) { return fill_impl(out); }

 protected:
  virtual FillResult fill_impl(std::span<uint8_t> out) = 0;
};

// The system's generator; no state, any number may exist.
class SystemRandom final : public SecureRandom {
 public:
  std::string debug() const { return "SystemRandom(())"; }

 protected:
  FillResult fill_impl(std::span<uint8_t> out) override { return rand::fill(out); }
};

}  // namespace quzlc::api::rand
