// The access layer's wrappers and owned handles against the scripted service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pcsc/pcsc_backend.hpp"
#include "scripted_pcsc.hpp"

namespace {

namespace sc = zul::features::smartcard;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SmartcardBackend, ResultTextsAndMultistrings) {
  EXPECT_EQ(sc::rv_to_string(0), "0x00000000");
  EXPECT_EQ(sc::rv_to_string(0x8010002E), "0x8010002E");
  const std::uint8_t two[] = {0x41, 0, 0, 0x42, 0, 0};
  EXPECT_THAT(sc::unpack_multistring(two), ElementsAre("A", "B"));
  EXPECT_THAT(sc::unpack_multistring({}), IsEmpty());
  const std::uint8_t open[] = {0x41, 0x42};
  EXPECT_THAT(sc::unpack_multistring(open), ElementsAre("AB"));
}

TEST(SmartcardBackend, ArgumentChecksMakeNoServiceCall) {
  sc::testing::ScriptedPcsc pcsc;
  EXPECT_EQ(sc::pcsc_backend::connect(pcsc, 1, std::string("a\0b", 3), 2, 3).error(), sc::rv::kInvalidValue);
  std::vector<sc::ReaderState> states = {{std::string("r\0", 2), 0, 0, {}}};
  EXPECT_EQ(sc::pcsc_backend::get_status_change(pcsc, 1, 0, states), sc::rv::kInvalidValue);
  std::vector<sc::ReaderState> long_atr = {{"r", 0, 0, sc::ByteVec(34, 1)}};
  EXPECT_EQ(sc::pcsc_backend::get_status_change(pcsc, 1, 0, long_atr), sc::rv::kInvalidValue);
  std::uint8_t buf[4];
  EXPECT_EQ(sc::pcsc_backend::transmit(pcsc, 1, 8, std::nullopt, {}, buf).error(), sc::rv::kInvalidValue);
  EXPECT_THAT(pcsc.take_calls(), IsEmpty());

  EXPECT_EQ(sc::pcsc_backend::protocol_number(0x3), sc::kProtocolT0);
  EXPECT_EQ(sc::pcsc_backend::protocol_number(0x6), sc::kProtocolRaw);
  EXPECT_EQ(sc::pcsc_backend::protocol_number(0x2), sc::kProtocolT1);
  EXPECT_EQ(sc::pcsc_backend::protocol_number(0x8), std::nullopt);

  (void)sc::pcsc_backend::control(pcsc, 5, 3400, {}, {});
  std::vector<sc::ReaderState> none;
  EXPECT_EQ(sc::pcsc_backend::get_status_change(pcsc, 1, 10, none), sc::rv::kSuccess);
  EXPECT_THAT(pcsc.take_calls(), ElementsAre("control 5 0x42000d48", "status_change 1 10 0"));
}

TEST(SmartcardBackend, NoReadersIsAnEmptyListOnlyForTheOwnedContext) {
  auto pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
  EXPECT_EQ(sc::pcsc_backend::list_readers(*pcsc, 1).error(), sc::rv::kNoReadersAvailable);
  auto ctx = sc::Context::establish(pcsc, sc::kScopeSystem);
  ASSERT_TRUE(ctx.is_ok());
  auto readers = ctx.value().list_readers();
  ASSERT_TRUE(readers.is_ok());
  EXPECT_THAT(readers.value(), IsEmpty());
}

TEST(SmartcardBackend, OwnedHandlesReleaseOnceInOrder) {
  auto pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
  {
    auto ctx = sc::Context::establish(pcsc, sc::kScopeUser);
    ASSERT_TRUE(ctx.is_ok());
    sc::Context clone = ctx.value();
    (void)clone;
  }
  EXPECT_THAT(pcsc->take_calls(), ElementsAre("establish 0", "release 4096"));
  {
    sc::Card card(pcsc, 77);
    auto tx = sc::Transaction::begin(card);
    ASSERT_TRUE(tx.is_ok());
  }
  EXPECT_THAT(pcsc->take_calls(), ElementsAre("begin 77", "end 77 0", "disconnect 77 0"));
  auto status = sc::pcsc_backend::status(*pcsc, 77);
  ASSERT_TRUE(status.is_ok());
  EXPECT_EQ(status.value().atr, pcsc->atr);
}

}  // namespace

namespace {

TEST(SmartcardBackend, AttributeLengthsFollowTheVersion) {
  sc::testing::ScriptedPcsc pcsc;
  pcsc.attribute = sc::ByteVec(300, 0x5A);
  auto legacy = sc::pcsc_backend::read_attribute(pcsc, 3, 7, 0xFFFFFFFF, {1, 1});
  EXPECT_EQ(legacy.first, sc::rv::kInternalError);
  EXPECT_TRUE(legacy.second.empty());
  EXPECT_THAT(pcsc.take_calls(), ElementsAre("get_attrib 3 7 null"));
  auto modern = sc::pcsc_backend::read_attribute(pcsc, 3, 7, 0xFFFFFFFF, {1, 2});
  EXPECT_EQ(modern.first, sc::rv::kSuccess);
  EXPECT_EQ(modern.second.size(), 300u);
  EXPECT_THAT(pcsc.take_calls(), ElementsAre("get_attrib 3 7 null", "get_attrib 3 7 300"));
  // A stated length is capped, never trusted for the allocation.
  auto capped = sc::pcsc_backend::read_attribute(pcsc, 3, 7, 100000, {1, 1});
  EXPECT_EQ(capped.second.size(), 264u);
  EXPECT_THAT(pcsc.take_calls(), ElementsAre("get_attrib 3 7 264"));
}

TEST(SmartcardBackend, BuiltInReaderIcon) {
  sc::testing::ScriptedPcsc pcsc;
  auto icon = sc::pcsc_backend::get_reader_icon(pcsc, 1, "any").value();
  ASSERT_EQ(icon.size(), 20792u);
  EXPECT_EQ(icon[0], 'B');
  EXPECT_EQ(icon[1], 'M');
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(icon[at]) | std::uint32_t(icon[at + 1]) << 8 | std::uint32_t(icon[at + 2]) << 16 |
           std::uint32_t(icon[at + 3]) << 24;
  };
  EXPECT_EQ(u32(2), 20792u);
  EXPECT_EQ(u32(10), 54u);
  EXPECT_EQ(u32(14), 40u);
  EXPECT_EQ(u32(18), 72u);
  EXPECT_EQ(u32(22), 72u);
  EXPECT_EQ(icon[28], 32);
  EXPECT_EQ(u32(34), 20738u);
  EXPECT_EQ(u32(38), 2834u);
  // The bottom-left pixel is the dark grey background.
  EXPECT_EQ(icon[54], 0x47);
  EXPECT_EQ(icon[57], 0);
  EXPECT_THAT(pcsc.take_calls(), IsEmpty());
}

}  // namespace
