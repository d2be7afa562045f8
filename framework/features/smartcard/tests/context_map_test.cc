// The remote context map against the scripted service: which contexts it
// creates, releases, cancels and which cards it disconnects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <support/log_capture.hpp>

#include "pcsc/scard_context_map.hpp"
#include "scripted_pcsc.hpp"

namespace {

namespace sc = zul::features::smartcard;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets a new map and a new script, so the first context that the script establishes is
// 0x1000, logged as 4096.
struct ContextMapFixture : ::testing::Test {
  // Must be declared before map, whose initializer uses it.
  std::shared_ptr<sc::testing::ScriptedPcsc> pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
  sc::SCardContextMap map{pcsc};
};

TEST_F(ContextMapFixture, OwnerUsesItsContextOthersGetTheirOwn) {
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  // Registers context 500 as owned by source 7. The map makes no service call for it.
  map.insert(500, 7);
  auto own = map.get(500, 7);
  ASSERT_TRUE(own.is_ok());
  EXPECT_EQ(own.value().context, 500);
  EXPECT_THAT(pcsc->take_calls(), IsEmpty());

  auto other = map.get(500, 9);
  ASSERT_TRUE(other.is_ok());
  EXPECT_EQ(other.value().context, 0x1000);
  // A second get by the same source reuses the context and also its wait state. A separate wait
  // object would leave a cancel unseen by whoever holds the other one.
  auto again = map.get(500, 9);
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(again.value().context, 0x1000);
  EXPECT_EQ(again.value().wait, other.value().wait);
  EXPECT_THAT(pcsc->take_calls(), ElementsAre("establish 2"));
  EXPECT_THAT(logs.take_messages("ZUL:smartcard"),
              ElementsAre("Context '500' used in different thread, creating new one", "Context '4096' created"));

  // Release drops only the context the map made.
  map.release(500);
  EXPECT_THAT(pcsc->take_calls(), ElementsAre("release 4096"));
  EXPECT_THAT(logs.take_messages("ZUL:smartcard"),
              ElementsAre("Removing SCard context 500", "Removing associated SCard context 4096"));
  // The entry is gone for the owner as well, although the service was not asked to release 500
  // itself.
  EXPECT_EQ(map.get(500, 7).error(), "Unknown input SCARDCONTEXT");
}

TEST_F(ContextMapFixture, UnknownContextAndFailingEstablish) {
  EXPECT_EQ(map.get(1, 1).error(), "Unknown input SCARDCONTEXT");
  map.insert(500, 7);
  pcsc->establish_rv = 0x8010001D;
  // The failed attempt must leave nothing behind: the get further down establishes again and
  // succeeds.
  EXPECT_EQ(map.get(500, 8).error(), "Failed to create context: 0x8010001D");
  pcsc->establish_rv = sc::rv::kSuccess;
  // Removes the failed attempt from the log, so the check below counts only the retry.
  pcsc->take_calls();
  EXPECT_TRUE(map.get(500, 8).is_ok());
  EXPECT_THAT(pcsc->take_calls(), ElementsAre("establish 2"));
}

TEST_F(ContextMapFixture, CardsAssociateAndDissociate) {
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  map.insert(500, 7);
  map.associate_card(500, 7, 41);
  // A source holds one card per context, so 42 takes the place of 41.
  map.associate_card(500, 7, 42);
  EXPECT_THAT(logs.take_messages("ZUL:smartcard"),
              ElementsAre("Associating the card 41 to the source 7",
                          "Associating the card 42 to the source 7, dropping the previously associated card 41"));
  EXPECT_FALSE(map.holds_card(41));
  EXPECT_TRUE(map.holds_card(42));
  // 41 has already been replaced. Dissociating it must not drop 42, which a late request for the
  // old card would otherwise do.
  map.dissociate_card(7, 41);
  EXPECT_THAT(logs.take_messages("ZUL:smartcard"),
              ElementsAre("Attempting to dissociate the card 41 from the source 7, which has the card 42 associated "
                          "instead"));
  EXPECT_TRUE(map.holds_card(42));
  map.dissociate_card(7, 42);
  map.dissociate_card(7, 42);
  EXPECT_THAT(logs.take_messages("ZUL:smartcard"),
              ElementsAre("Dissociating the card 42 from the source 7",
                          "Attempting to dissociate the card 42 from the source 7, which doesn't have a card "
                          "associated"));
  // The old card was only forgotten, never disconnected.
  EXPECT_THAT(pcsc->take_calls(), IsEmpty());
}

// dissociate_card gets no context, so it must search all entries of the source for the card. With
// one card under each of two contexts, stopping at the first entry of source 7 would miss one of
// them in either order.
TEST_F(ContextMapFixture, DissociateFindsTheEntryHoldingTheCard) {
  map.insert(500, 7);
  map.insert(600, 7);
  map.associate_card(500, 7, 41);
  map.associate_card(600, 7, 61);
  map.dissociate_card(7, 61);
  map.dissociate_card(7, 41);
  EXPECT_FALSE(map.holds_card(61));
  EXPECT_FALSE(map.holds_card(41));
}

TEST_F(ContextMapFixture, CancelStopsOnlyWaitingConnections) {
  map.insert(500, 7);
  // This copy shares its wait state with the map, which is how the test sees the stop flag change.
  auto waiter = map.get(500, 9).value();
  pcsc->take_calls();
  map.cancel(500);  // nobody waits
  EXPECT_THAT(pcsc->take_calls(), IsEmpty());

  // Marks source 9 as waiting. The cancel then reaches its own context 4096 and leaves 500 alone,
  // whose owner is not waiting.
  map.set_cancel_required(500, 9, true);
  map.cancel(500);
  EXPECT_THAT(pcsc->take_calls(), ElementsAre("cancel 4096"));
  {
    // The stop flag is read under its mutex. The block lets go of it before the same mutex is
    // locked again below.
    std::lock_guard lock(waiter.wait->mutex);
    EXPECT_TRUE(waiter.wait->stop);
  }
  // The end of the wait clears the flag for the next one.
  map.set_cancel_required(500, 9, false);
  std::lock_guard lock(waiter.wait->mutex);
  EXPECT_FALSE(waiter.wait->stop);
}

TEST_F(ContextMapFixture, AfterCleanupCardsAndContextsAreReleasedAtOnce) {
  map.insert(500, 7);
  map.associate_card(500, 7, 41);
  (void)map.get(500, 9);
  // Left set so that the cleanup finds a wait to cancel.
  map.set_cancel_required(500, 9, true);
  pcsc->take_calls();

  map.disconnect_all_cards();
  EXPECT_THAT(pcsc->take_calls(), ElementsAre("disconnect 41 0"));
  // After disconnect_all_cards the map takes no new card: one that arrives late is disconnected at
  // once, so it cannot outlive the cleanup.
  map.associate_card(500, 7, 43);
  EXPECT_THAT(pcsc->take_calls(), ElementsAre("disconnect 43 0"));

  map.free_all_resources();
  auto calls = pcsc->take_calls();
  // Unlike release, the cleanup also releases the owner's context 500.
  EXPECT_THAT(calls, Contains("release 500"));
  EXPECT_THAT(calls, Contains("release 4096"));
  EXPECT_THAT(calls, Contains("cancel 4096"));
  // The order of the three calls is left open, but the count rules out others, such as a cancel of
  // 500 or a second disconnect.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(map.get(500, 7).error(), "Unknown input SCARDCONTEXT");
  // A context inserted after the cleanup is released immediately and not kept.
  map.insert(700, 7);
  EXPECT_THAT(pcsc->take_calls(), ElementsAre("release 700"));
  EXPECT_FALSE(map.holds_context(700));
}

}  // namespace
