// The stream buffer queue: chunks handed out in order and never merged,
// the two waiting queues, and the process-wide stream table.
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "engine_log.hpp"
#include "ivo/stream_context.hpp"

namespace {

using ivo::MacStreamContext;
using ivo::StreamContext;
namespace streams = ivo::streams;

void streamt_fill(StreamContext &s, std::size_t n, std::uint8_t value) {
  std::uint8_t *area = s.acquireWriteArea(n);
  std::memset(area, value, n);
  s.commit(n);
}

std::shared_ptr<ivo::WUNP_in> streamt_request(std::uint32_t irp, bool autoIn = false) {
  auto r = std::make_shared<ivo::WUNP_in>();
  r->irp = irp;
  r->autoIn = autoIn;
  return r;
}

TEST(StreamContextTest, EmptyStreamHasNothingAndHoldsNoLock) {
  MacStreamContext s(nullptr, 1, 0, 0x81, 0x81, 2, 64, 5);
  EXPECT_EQ(s.unreadBytes(), 0u);
  auto p = s.peek();
  EXPECT_FALSE(p);
  EXPECT_TRUE(p.data().empty());
  // No lock is left held: the next call from another thread goes through.
  std::thread other([&] { streamt_fill(s, 4, 1); });
  other.join();
  EXPECT_EQ(s.unreadBytes(), 4u);
}

TEST(StreamContextTest, CommitConsumeAndChunkOrder) {
  MacStreamContext s(nullptr, 1, 0, 0x81, 0x81, 2, 100, 5);
  streamt_fill(s, 100, 0xA1);
  streamt_fill(s, 30, 0xB2);
  EXPECT_EQ(s.chunkCount(), 2u);
  {
    auto p = s.peek();
    ASSERT_TRUE(p);
    EXPECT_EQ(p.data().size(), 100u);
    EXPECT_EQ(p.consume(40), 40u);
  }
  EXPECT_EQ(s.unreadBytes(), 60u);
  {
    auto p = s.peek();
    ASSERT_TRUE(p);
    EXPECT_EQ(p.data()[0], 0xA1);
    EXPECT_EQ(p.consume(60), 100u);
  }
  // The first chunk is gone; the second is never merged into it.
  EXPECT_EQ(s.chunkCount(), 1u);
  EXPECT_EQ(s.unreadBytes(), 30u);
  auto p = s.peek();
  ASSERT_TRUE(p);
  EXPECT_EQ(p.data()[0], 0xB2);
  p.consume(30);
  EXPECT_EQ(s.chunkCount(), 0u);
}

TEST(StreamContextTest, UncommittedAndEmptyAreasAreReused) {
  MacStreamContext s(nullptr, 1, 0, 0x81, 0x81, 2, 64, 5);
  std::uint8_t *first = s.acquireWriteArea(64);
  // Acquired but not committed: the next acquire hands out the same chunk.
  EXPECT_EQ(s.acquireWriteArea(64), first);
  EXPECT_EQ(s.chunkCount(), 1u);
  EXPECT_EQ(s.unreadBytes(), 0u);
  // A read that brought nothing leaves the chunk free for the next one.
  s.commit(0);
  EXPECT_EQ(s.unreadBytes(), 0u);
  std::uint8_t *again = s.acquireWriteArea(16);
  EXPECT_EQ(s.chunkCount(), 1u);
  std::memset(again, 7, 16);
  s.commit(16);
  EXPECT_EQ(s.unreadBytes(), 16u);
  // Commit with no free chunk does nothing.
  s.commit(8);
  EXPECT_EQ(s.unreadBytes(), 16u);
  EXPECT_EQ(s.chunkCount(), 1u);
}

TEST(StreamContextTest, PostponeOnlyWhenWaitingOrEmpty) {
  MacStreamContext s(nullptr, 1, 0, 0x81, 0x81, 2, 64, 5);
  EXPECT_TRUE(s.postpone(streamt_request(1)));
  EXPECT_EQ(s.postponedCount(), 1u);
  streamt_fill(s, 10, 1);
  // Data is there, but a request already waits: this one queues behind it.
  EXPECT_TRUE(s.postpone(streamt_request(2)));
  EXPECT_EQ(s.postponedCount(), 2u);

  MacStreamContext withData(nullptr, 1, 0, 0x82, 0x82, 2, 64, 6);
  streamt_fill(withData, 10, 1);
  EXPECT_FALSE(withData.postpone(streamt_request(3)));
  EXPECT_EQ(withData.postponedCount(), 0u);
}

TEST(StreamContextTest, StandingAutoInRequestStaysAtTheHead) {
  MacStreamContext s(nullptr, 1, 0, 0x81, 0x81, 2, 64, 5);
  s.postpone(streamt_request(1, true));
  s.postpone(streamt_request(2));
  for (int i = 0; i < 3; ++i) {
    auto o = s.oldestPostponed();
    ASSERT_TRUE(o);
    EXPECT_EQ(o.request()->irp, 1u);
    o.dropOldestPostponed();
  }
  EXPECT_EQ(s.postponedCount(), 2u);

  MacStreamContext plain(nullptr, 1, 0, 0x81, 0x81, 2, 64, 5);
  plain.postpone(streamt_request(7));
  plain.postpone(streamt_request(8));
  plain.oldestPostponed().dropOldestPostponed();
  auto o = plain.oldestPostponed();
  ASSERT_TRUE(o);
  EXPECT_EQ(o.request()->irp, 8u);
  o.dropOldestPostponed();
  EXPECT_FALSE(plain.oldestPostponed());
}

TEST(StreamContextTest, PostponedTransfersInOrderAndDroppedUncompleted) {
  int completed = 0;
  {
    MacStreamContext s(nullptr, 1, 0, 0x81, 0x81, 3, 0, 5);
    for (std::uint8_t i = 1; i <= 3; ++i) {
      ivo::buffer b;
      b.bytes() = {i};
      s.postponeTransfer(b, [&](ivo::buffer) { ++completed; });
    }
    ivo::buffer b;
    MacStreamContext::Completion done;
    ASSERT_TRUE(s.takePostponedTransfer(b, done));
    EXPECT_EQ(b.bytes(), std::vector<std::uint8_t>{1});
    EXPECT_EQ(s.postponedTransferCount(), 2u);
  }
  // The stream went with two transfers waiting: neither was completed.
  EXPECT_EQ(completed, 0);
}

TEST(StreamContextTest, TableKeysOwnersAndRemoval) {
  int ownerA = 0, ownerB = 0;
  auto first = std::make_shared<MacStreamContext>(&ownerA, 1, 0, 0x81, 0x81, 2, 64, 1);
  auto second = std::make_shared<MacStreamContext>(&ownerA, 2, 0, 0x81, 0x81, 2, 64, 2);
  auto other = std::make_shared<MacStreamContext>(&ownerB, 1, 0, 0x81, 0x81, 2, 64, 3);
  streams::addStream(first);
  streams::addStream(second);
  streams::addStream(other);
  // Two devices streaming from interface 0, pipe 0x81 have their own
  // streams; so do two owners of one device id.
  EXPECT_EQ(streams::findStream(&ownerA, 1, 0, 0x81), first);
  EXPECT_EQ(streams::findStream(&ownerA, 2, 0, 0x81), second);
  EXPECT_EQ(streams::findStream(&ownerB, 1, 0, 0x81), other);
  EXPECT_FALSE(streams::findStream(&ownerA, 1, 1, 0x81));
  EXPECT_EQ(streams::findStreamByRef(first.get()), first);

  streams::removeStream(first.get());
  EXPECT_FALSE(streams::findStream(&ownerA, 1, 0, 0x81));
  EXPECT_FALSE(streams::findStreamByRef(first.get()));
  EXPECT_EQ(first.use_count(), 1);  // the table holds it no longer

  auto taken = streams::takeStreams(&ownerA);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], second);
  EXPECT_FALSE(streams::findStream(&ownerA, 2, 0, 0x81));
  EXPECT_EQ(streams::findStream(&ownerB, 1, 0, 0x81), other);
  streams::removeStream(other.get());
}

TEST(StreamContextTest, IsochInReductionLine) {
  ivousbd_engine_test::logPath();
  ivo::log::setLogLevel(ivo::log::kDebug);
  streams::logIsochInReduction(1000, 0, true);
  streams::logIsochInReduction(1000, 1000, false);
  EXPECT_EQ(ivousbd_engine_test::logText().find("Isoch IN data traffic reduction"), std::string::npos);
  streams::logIsochInReduction(4194304, 1048576, true);
  EXPECT_TRUE(ivousbd_engine_test::logHas("[C] Isoch IN data traffic reduction is 3.00MB or 75.0% of 4.00MB"));
}

}  // namespace
