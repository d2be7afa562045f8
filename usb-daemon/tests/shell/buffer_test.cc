#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "ivo/buffer.hpp"
#include "ivo/helpers.hpp"

namespace {

TEST(DaemonBufferTest, ReleasedVectorIsHandedOutAgain) {
  const std::uint8_t *first = nullptr;
  std::size_t capacity = 0;
  {
    ivo::buffer b;
    b.resize(1000);
    first = b.data();
    capacity = b.bytes().capacity();
  }
  ivo::buffer again;
  EXPECT_EQ(again.size(), 0u);
  EXPECT_EQ(again.bytes().capacity(), capacity);
  again.resize(10);
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(again.usageCount(), 2u);
  EXPECT_EQ(ivo::buffer::stats().fromCache, 1u);
  ivo::buffer copy = again;  // copies share the vector
  copy.assign("xy");
  EXPECT_EQ(again.view(), "xy");
}

TEST(DaemonBufferTest, TrimLeavesAtMostEight) {
  {
    std::vector<ivo::buffer> many(20);
  }
  EXPECT_EQ(ivo::buffer::stats().cacheSize, 20u);
  ivo::buffer::trimPool();
  EXPECT_EQ(ivo::buffer::stats().cacheSize, 8u);
  EXPECT_EQ(ivo::buffer::stats().maxCacheSize, 20u);
  { std::vector<ivo::buffer> take(5); }  // 8 cached still
  for (int i = 0; i < 5; ++i) ivo::buffer::trimPool();
  EXPECT_EQ(ivo::buffer::stats().cacheSize, 3u);
  ivo::buffer::trimPool();  // a cache of 3 frees one
  EXPECT_EQ(ivo::buffer::stats().cacheSize, 2u);
}

TEST(DaemonHelpersTest, Base64Streams) {
  std::istringstream in("abc");
  std::ostringstream out;
  ivo::base64Encode(in, out, -1);
  EXPECT_EQ(out.str(), "YWJj");
  std::istringstream enc("YW Jj\r\n");
  std::ostringstream dec;
  ivo::base64Decode(enc, dec);
  EXPECT_EQ(dec.str(), "abc");
  std::istringstream two("ab"), lines("abcdefghi");
  std::ostringstream o2, o3;
  ivo::base64Encode(two, o2, 0);
  EXPECT_EQ(o2.str(), "YWI=");
  ivo::base64Encode(lines, o3, 8);
  EXPECT_EQ(o3.str(), "YWJjZGVm\r\nZ2hp\r\n");
  std::istringstream padded("YWI=");
  std::ostringstream o4;
  ivo::base64Decode(padded, o4);
  EXPECT_EQ(o4.str(), "ab");
}

TEST(DaemonHelpersTest, CompressionAndUrbLengths) {
  EXPECT_EQ(ivo::compressionAlgorithm(6), 2u);
  EXPECT_EQ(ivo::compressionAlgorithm(2), 1u);
  EXPECT_EQ(ivo::compressionAlgorithm(1), 0u);
  EXPECT_EQ(ivo::interfaceInfoSizeForPipes(2, true), 72u);
  EXPECT_EQ(ivo::interfaceInfoSizeForPipes(2, false), 56u);
  std::vector<std::uint8_t> urb32(24 + 56 + 36, 0);
  urb32[24 + 12] = 2;       // first record: 2 pipes
  urb32[24 + 56 + 12] = 1;  // second: 1 pipe
  ivo::UrbView v32{urb32, false};
  EXPECT_EQ(ivo::selectConfigurationLength(v32, 2), 24u + 56 + 36);
  EXPECT_EQ(ivo::selectConfigurationLength(v32, 3), 24u + 56 + 36);  // the third is cut short
  std::vector<std::uint8_t> sel64(32 + 24, 0);
  ivo::UrbView v64{sel64, true};
  EXPECT_EQ(ivo::selectInterfaceLength(v64, 0, 3), 32u + 24 + 72);  // count 0: the default
  EXPECT_EQ(ivo::selectInterfaceLength(v64, 50, 3), 82u);
}

}  // namespace
