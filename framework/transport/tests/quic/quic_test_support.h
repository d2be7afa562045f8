// What the QUIC transport's tests share: a check that ends the coroutine it
// is in (ASSERT_* cannot leave one), with the coroutine's value when it has
// one, and the self-signed identity for "localhost" their acceptors serve.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "wuk/net/names.h"
#include "wuk/tls/identity.h"

#define QUIC_TEST_REQUIRE(cond, ...)       \
  do {                                     \
    if (!(cond)) {                         \
      ADD_FAILURE() << std::string(#cond); \
      co_return __VA_ARGS__;               \
    }                                      \
  } while (0)

namespace wuk::quic {

// Valid from now for a day.
inline tls::Identity localhost_test_identity() {
  auto ready = tls::SelfSignedIdentityBuilder::with_subject_alt_names({net::ServerName::parse("localhost").value()})
                   .with_not_before_now_utc()
                   .with_offset_days(1);
  return std::move(ready.value()).build();
}

}  // namespace wuk::quic
