// The process exits while QUIC connections open and close on the runtime's
// workers: the shared runtime stops first and nothing a worker still uses
// (the QUIC library's formatter, keys and suite list) is destroyed before,
// so the exit is clean (status 0 and, under ThreadSanitizer, no race with
// the static destructors).
#include <gtest/gtest.h>

#include "support/clean_exit.hpp"

namespace {

TEST(QuicProcessExit, WithConnectionsOpeningAndClosingIsClean) {
  zul::testing::expect_clean_exits({WUK_QUIC_EXIT_HELPER}, "connections open\n");
}

}  // namespace
