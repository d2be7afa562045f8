// The process exits while TLS and WebSocket streams are open and busy: the
// shared runtime stops first (its workers joined, its tasks dropped) and
// the libraries clean up after it, so the exit is clean (status 0 and, in
// the sanitizer stage, no use after free).
#include <gtest/gtest.h>

#include "support/clean_exit.hpp"

#include "common/localhost_cert.h"

namespace {

TEST(ProcessExit, WithTlsAndWebSocketStreamsOpenIsClean) {
  zul::testing::expect_clean_exits({WUK_EXIT_HELPER, wuk::test::localhost_cert_dir()}, "streams open\n");
}

}  // namespace
