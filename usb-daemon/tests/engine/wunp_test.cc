#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivo/log.hpp"
#include "ivo/wunp.hpp"
#include "engine_log.hpp"

namespace {

using ivo::WUNP_in;

const std::string &wunp_log_path() { return ivousbd_engine_test::logPath(); }
std::string wunp_log_text() { return ivousbd_engine_test::logText(); }

std::vector<std::uint8_t> wunp_packet(std::size_t total, std::uint32_t bufferLength) {
  std::vector<std::uint8_t> p(total, 0);
  if (total >= 96) std::memcpy(p.data() + 88, &bufferLength, 4);
  return p;
}

TEST(WunpPacketTest, LengthRules) {
  wunp_log_path();
  // 96 bytes, BufferLength 0: valid with an empty data buffer.
  auto p = ivo::parseWunpPacket(std::span<const std::uint8_t>(wunp_packet(96, 0)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data.size(), 0u);

  auto small = wunp_packet(95, 0);
  EXPECT_FALSE(ivo::parseWunpPacket(std::span<const std::uint8_t>(small)));
  EXPECT_NE(wunp_log_text().find("parseWunpPacket: network packet is too small: 95"), std::string::npos);
  EXPECT_FALSE(ivo::parseWunpPacket(std::span<const std::uint8_t>()));

  EXPECT_FALSE(ivo::parseWunpPacket(std::span<const std::uint8_t>(wunp_packet(200, 105))));
  EXPECT_NE(wunp_log_text().find("parseWunpPacket: WUNP claims 105 buffer bytes but carries 104"), std::string::npos);

  // 100 of the 104 bytes: accepted, the last 4 ignored.
  auto bytes = wunp_packet(200, 100);
  for (std::size_t i = 96; i < 200; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  auto q = ivo::parseWunpPacket(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(q);
  ASSERT_EQ(q->data.size(), 100u);
  EXPECT_EQ(q->data.bytes().front(), 96);
  EXPECT_EQ(q->data.bytes().back(), 195);
}

TEST(WunpPacketTest, FieldsAndRoundTrip) {
  auto bytes = wunp_packet(96 + 3, 3);
  std::uint32_t size = 12345, need = 7;  // never checked
  std::memcpy(&bytes[0], &size, 4);
  std::memcpy(&bytes[4], &need, 4);
  std::uint64_t echo = 0x0000000100000000ull;
  std::memcpy(&bytes[8], &echo, 8);
  bytes[16] = 0xFF;
  bytes[17] = 0xAA;  // reserved, ignored
  std::uint32_t irp = 0x11223344, status = 0xC0000001, cancel = 1;
  std::uint64_t info = 0x0102030405060708ull;
  std::memcpy(&bytes[20], &irp, 4);
  std::memcpy(&bytes[24], &status, 4);
  std::memcpy(&bytes[32], &info, 8);
  std::memcpy(&bytes[40], &cancel, 4);
  bytes[48] = 0x0F;
  bytes[49] = 0x07;
  for (int i = 0; i < 32; ++i) bytes[56 + i] = static_cast<std::uint8_t>(0xA0 + i);
  std::uint32_t ioctl = ivo::wunp::kIoctlInternalUsbSubmitUrb;
  std::memcpy(&bytes[72], &ioctl, 4);
  bytes[96] = 'a';
  bytes[97] = 'b';
  bytes[98] = 'c';

  auto p = ivo::parseWunpPacket(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 12345u);
  EXPECT_EQ(p->needSize(), 7u);
  EXPECT_TRUE(p->echoFlag);
  EXPECT_TRUE(p->urb64 && p->isoch && p->noResponse && p->autoIn);
  EXPECT_EQ(p->irp, irp);
  EXPECT_EQ(p->status, status);
  EXPECT_EQ(p->information, info);
  EXPECT_EQ(p->cancel, cancel);
  EXPECT_EQ(p->majorFunction, 0x0F);
  EXPECT_EQ(p->minorFunction, 0x07);
  EXPECT_EQ(p->ioControlCode(), ivo::wunp::kIoctlInternalUsbSubmitUrb);
  EXPECT_EQ(p->data.view(), "abc");

  // Written back: flags 0x17, echo 1, Size = NeedSize = 99, reserved zero,
  // irp, functions and parameters unchanged.
  ivo::buffer out = ivo::serializeWunpPacket(*p);
  ASSERT_EQ(out.size(), 99u);
  std::vector<std::uint8_t> expect = bytes;
  std::uint32_t written = 99;
  std::memcpy(&expect[0], &written, 4);
  std::memcpy(&expect[4], &written, 4);
  std::uint64_t one = 1;
  std::memcpy(&expect[8], &one, 8);
  expect[16] = 0x17;
  expect[17] = 0;
  EXPECT_EQ(out.bytes(), expect);
}

TEST(WunpPacketTest, ReplyAndCallbackArgs) {
  ivo::WUNP_out out;
  EXPECT_EQ(out.irp, 0u);
  EXPECT_FALSE(out.completion);
  EXPECT_FALSE(out.hostCompletion);
  EXPECT_EQ(ivo::callbackArgs(out), nullptr);
  out.data.bytes().assign(47, 1);
  EXPECT_EQ(ivo::callbackArgs(out), nullptr);
  out.data.bytes().assign(48, 2);
  EXPECT_EQ(ivo::callbackArgs(out), out.data.bytes().data());
  out.information = 9;
  out.status = 5;
  out.data.bytes().assign(4096, 3);
  ivo::resetForReply(out);
  EXPECT_EQ(out.information, 0u);
  EXPECT_EQ(out.status, 0u);
  EXPECT_EQ(out.data.size(), 0u);
  EXPECT_GE(out.data.bytes().capacity(), 4096u);
}

TEST(WunpPacketTest, PoolReusesBlocksAndGrowsInDoublingChunks) {
  auto bytes = wunp_packet(96, 0);
  std::span<const std::uint8_t> in(bytes);
  { auto warm = ivo::parseWunpPacket(in); }
  auto before = ivo::wunpPoolStats();
  ASSERT_GE(before.chunks, 1u);
  { auto again = ivo::parseWunpPacket(in); }
  EXPECT_EQ(ivo::wunpPoolStats().blocks, before.blocks);  // the freed block came back
  // Holding more than the pool has makes it grow: 32, 64, 128 ...
  std::vector<std::shared_ptr<WUNP_in>> held;
  for (std::size_t i = 0; i < before.blocks + 1; ++i) held.push_back(ivo::parseWunpPacket(in));
  auto grown = ivo::wunpPoolStats();
  EXPECT_EQ(grown.chunks, before.chunks + 1);
  EXPECT_EQ(grown.blocks - before.blocks, std::size_t{32} << before.chunks);
  held.clear();
  EXPECT_EQ(ivo::wunpPoolStats().free, grown.blocks);
}

}  // namespace
