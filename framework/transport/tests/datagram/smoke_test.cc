/*
 * Checks that 64 takes two bytes as a variable-length integer.
 */
#include <gtest/gtest.h>

#include "wuk/datagram/binary.h"

TEST(DatagramSmoke, Builds) { EXPECT_EQ(zul::transport::datagrams::fwx::binary::sizeof_u64_varlen(64), 2u); }
