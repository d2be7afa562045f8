// The test reader of python3-cryptography-vectors' files, on one NIST file.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "vectors.h"

namespace {

TEST(VectorReaderTest, ReadsSectionsAndRecords) {
  const auto records = quzlc_test::read_vectors("hashes/SHA2/SHA256ShortMsg.rsp");
  ASSERT_EQ(records.size(), 65u);  // Len = 0 to 512 bits in steps of 8
  const auto &first = records.front();
  EXPECT_EQ(first.section.at("L"), "32");
  EXPECT_EQ(first.get("Len"), "0");
  EXPECT_EQ(first.get("MD"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(quzlc_test::from_hex(records[1].get("Msg")), std::vector<uint8_t>{0xd3});
  EXPECT_FALSE(first.has("Key"));
  EXPECT_EQ(first.get("Key"), "");
}

TEST(VectorReaderTest, MissingFileFailsLoudly) {
  EXPECT_NONFATAL_FAILURE(quzlc_test::read_vectors("no/such/file.rsp"), "vector file missing");
}

}  // namespace
