// XOR correction: the schedule, the builder and the receive-side blocks.
#include <gtest/gtest.h>

#include <random>

#include "test_util.h"
#include "datagram/binary.h"
#include "wuk/datagram/fec.h"

using namespace wuk::datagram;
using namespace wuk::datagram;

namespace {
// The production order as text: data indexes, then C<block> for corrections.
std::string order(const std::deque<FecBuildSchedule> &s) {
  // Interleaving shows up directly in this text: two blocks of three data datagrams read
  // "0,3,1,4,2,5,C0,C1".
  std::string out;
  for (const auto &e : s) {
    if (!out.empty()) out += ",";
    // Corrections print their block number instead of idx, so the expected strings pin which block
    // each one closes.
    out += e.pkt == FecDgramType::Data ? std::to_string(e.idx) : "C" + std::to_string(e.block);
  }
  return out;
}
}  // namespace

// The block count is n / s rounded up, and the lengths differ by at most one with the shorter
// blocks first: 11 datagrams at size 5 give 3 blocks of 3, 4 and 4. Data goes out one datagram per
// block in turn, so with 12 datagrams any three neighbours belong to three different blocks and a
// burst of three losses costs each block only one.
TEST(FecSchedule, Table) {
  struct Case {
    // n is the number of data datagrams and s the desired block size, which is an upper bound: 6
    // datagrams at size 5 become 3 and 3, not 5 and 1.
    std::size_t n;
    std::uint8_t s;
    std::string order;
    std::vector<std::size_t> lens;
  } cases[] = {
      {0, 5, "", {}},
      {1, 5, "0,C0", {1}},
      {5, 5, "0,1,2,3,4,C0", {5}},
      {6, 5, "0,3,1,4,2,5,C0,C1", {3, 3}},
      {7, 5, "0,3,1,4,2,5,6,C0,C1", {3, 4}},
      {10, 5, "0,5,1,6,2,7,3,8,4,9,C0,C1", {5, 5}},
      {12, 5, "0,4,8,1,5,9,2,6,10,3,7,11,C0,C1,C2", {4, 4, 4}},
      {11, 5, "0,3,7,1,4,8,2,5,9,6,10,C0,C1,C2", {3, 4, 4}},
      {3, 1, "0,1,2,C0,C1,C2", {1, 1, 1}},
  };
  for (const auto &c : cases) {
    XorFecBuilder b(c.s, c.n, 100);
    auto sched = b.schedule_datagrams();
    EXPECT_EQ(order(sched), c.order) << c.n;
    EXPECT_EQ(b.num_blocks(), c.lens.size());
    // Every entry of a block carries that block's length and base.
    std::size_t base = 0;
    for (std::size_t blk = 0; blk < c.lens.size(); ++blk) {
      for (const auto &e : sched)
        if (e.block == blk) {
          EXPECT_EQ(e.len, c.lens[blk]);
          EXPECT_EQ(e.base, base);
        }
      // Blocks cover consecutive index ranges, so each base is the sum of the lengths before it:
      // 0, 3 and 7 for lengths 3, 4 and 4.
      base += c.lens[blk];
    }
  }
  // idx counts from the start of the message, not of the block: block 1 covers 3 to 6 here, so idx
  // 4 is its second datagram.
  EXPECT_EQ((FecBuildSchedule{4, 1, 3, 4, FecDgramType::Data}.debug()), "Block 1 pkt=Data idx=4 (base=3, len=4)");
}

TEST(FecSchedule, PlainBuilder) {
  auto b = FecBuilder::create(false, 5, 3, 100);
  EXPECT_EQ(b->num_blocks(), 0u);
  EXPECT_EQ(order(b->schedule_datagrams()), "0,1,2");
  std::vector<std::uint8_t> area(100);
  // The plain builder schedules no corrections, so it refuses to produce one whatever entry it is
  // given.
  auto r = b->pop_fec({}, area);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(), "FEC packet requested over data only send");
  auto &log = dgtest::LogCapture::get();
  log.clear();
  // A desired block size of 0 cannot divide a message into blocks, so create falls back to a
  // builder without corrections and warns instead of failing.
  auto fallback = FecBuilder::create(true, 0, 3, 100);
  EXPECT_EQ(fallback->num_blocks(), 0u);
  EXPECT_TRUE(log.has(wuk::log::Level::Warn, "Specified a Xor algorithm without a valid desired_block_size"));
}

TEST(FecBuilder, CorrectionOfOneDatagramIsItsCopyAndLengthsAreChecked) {
  // One datagram gives one block of length 1. The XOR starts from zeros, so the correction equals
  // the only datagram pushed into it.
  XorFecBuilder b(5, 1, 4);
  auto sched = b.schedule_datagrams();
  std::vector<std::uint8_t> data = {1, 2, 3, 4}, fec(4);
  ASSERT_TRUE(b.push_data(sched[0], data).is_ok());
  ASSERT_TRUE(b.pop_fec(sched[1], fec).is_ok());
  EXPECT_EQ(fec, data);
  // Five bytes against the 4-byte area given to the constructor: both push_data and pop_fec must
  // reject the size rather than cut or pad it.
  std::vector<std::uint8_t> big(5);
  auto r = b.push_data(sched[0], big);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(), "FEC length mismatch in add_to_block: data is 5, fec is 4");
  r = b.pop_fec(sched[1], big);
  EXPECT_EQ(r.error().message(), "FEC length mismatch in fill_fec_data: data is 5, fec is 4");
}

namespace {
DgramHeader block_header(FecDgramType type, std::uint16_t index, std::uint16_t base, std::uint8_t len) {
  DgramHeader h;
  h.protocol_id = 1;
  h.version = DgramVersion::DataAndFec;
  h.id = 1;
  h.message_body_size = 5000;
  // The size stays 4 even when the loss test further down uses 13-byte areas; the block takes its
  // area length from its own constructor.
  h.dgram_size = 4;
  h.index = index;
  h.fec = FecHeader{DgramFecAlgorithm::Xor, type, len, base, 0, 1};
  return h;
}
}  // namespace

TEST(XorFecBlock, AccumulateRules) {
  // The block is created with only the area length. It learns how many datagrams it covers from
  // the first header it accepts, so until then len is 0 and recover has nothing to work on.
  XorFecBlock blk(4);
  EXPECT_EQ(blk.len(), 0u);
  std::vector<std::uint8_t> out_a(20), out_b;
  auto &log = dgtest::LogCapture::get();
  log.clear();
  EXPECT_FALSE(blk.recover(0, out_a, out_b, 0));
  EXPECT_TRUE(log.has(wuk::log::Level::Warn, "Xor recover called with block not initialized"));

  std::vector<std::uint8_t> d = {1, 1, 1, 1};
  DgramHeader no_fec = block_header(FecDgramType::Data, 0, 0, 5);
  no_fec.fec.reset();
  EXPECT_EQ(blk.accumulate(no_fec, d).error().message(), "Received empty FEC header in a XorFecBlock");
  auto none = block_header(FecDgramType::Data, 0, 0, 5);
  none.fec->algorithm = DgramFecAlgorithm::None;
  EXPECT_EQ(blk.accumulate(none, d).error().message(), "Received FEC header with wrong algorithm (None) in a XorFecBlock");
  EXPECT_EQ(blk.accumulate(block_header(FecDgramType::ErrorCorrection2, 0, 0, 5), d).error().message(),
            "Received FEC header with type (ErrorCorrection2) in a XorFecBlock");
  // With base 0 and len 5 only indexes 0 to 4 belong to the block.
  EXPECT_EQ(blk.accumulate(block_header(FecDgramType::Data, 9, 0, 5), d).error().message(),
            "Received FEC header with out of range index (9) in a XorFecBlock");
  // The position is index minus base in unsigned 64-bit arithmetic: 0 - 3 wraps to 2^64 - 3, so
  // one upper-bound check also catches indexes below the base.
  auto below = blk.accumulate(block_header(FecDgramType::Data, 0, 3, 5), d);
  EXPECT_EQ(below.error().message(), "Received FEC header with out of range index (18446744073709551613) in a XorFecBlock");
  EXPECT_EQ(blk.len(), 0u);  // failures leave the block as it was

  // Four of the five data datagrams are not enough: a block of len 5 has six members counting the
  // correction, and any five of them determine the sixth.
  for (std::uint16_t i = 0; i < 4; ++i) {
    auto r = blk.accumulate(block_header(FecDgramType::Data, i, 0, 5), d);
    ASSERT_TRUE(r.is_ok());
    EXPECT_FALSE(r.value());
  }
  EXPECT_FALSE(blk.accumulate(block_header(FecDgramType::Data, 1, 0, 5), d).value());  // duplicate
  EXPECT_EQ(blk.len(), 5u);
  // True is returned only by the call that brings the count of distinct members to len. Duplicates
  // before or after it return false, and so does the sixth member, since then nothing is left to
  // rebuild.
  EXPECT_TRUE(blk.accumulate(block_header(FecDgramType::ErrorCorrection1, 0, 0, 5), d).value());  // fifth distinct
  EXPECT_FALSE(blk.accumulate(block_header(FecDgramType::ErrorCorrection1, 0, 0, 5), d).value());  // duplicate
  EXPECT_FALSE(blk.accumulate(block_header(FecDgramType::Data, 4, 0, 5), d).value());              // sixth distinct
  log.clear();
  // Position 0 has already been received, so it is not the missing one and recover must not write
  // over it.
  EXPECT_FALSE(blk.recover(0, out_a, out_b, 0));
  EXPECT_TRUE(log.has(wuk::log::Level::Warn, "Xor recover called with wrong index"));
  // Positions run from 0 to 4 for data, so 5 lies just past the end.
  EXPECT_FALSE(blk.recover(5, out_a, out_b, 0));
  EXPECT_TRUE(log.has(wuk::log::Level::Warn, "Invalid index 5 to block_index when recovering a xor fec block (len is 5)"));
}

TEST(XorFecBlock, CreateFecBlocks) {
  auto h = block_header(FecDgramType::Data, 0, 0, 5);
  h.fec->blocks_in_message = 3;
  auto blocks = FecBlock::create_fec_blocks(h);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->size(), 3u);
  // Without usable correction data there are no blocks at all, which callers see as an empty
  // result rather than an empty list.
  h.fec->algorithm = DgramFecAlgorithm::None;
  EXPECT_FALSE(FecBlock::create_fec_blocks(h));
  h.fec.reset();
  EXPECT_FALSE(FecBlock::create_fec_blocks(h));
}

// Any one loss in each block is rebuilt byte for byte, for every message
// length up to 40 datagrams and every lost position, with a short last
// datagram.
TEST(XorFecBlock, AnySingleLossPerBlockIsRebuiltExactly) {
  // The fixed seed makes a failing length and position reproducible.
  std::mt19937 rng(7);
  const std::uint16_t ds = 13;
  for (std::size_t n = 1; n <= 40; ++n) {
    // At most 6 bytes are taken off, fewer than one area, so the message still needs exactly n
    // datagrams. For n = 9 it is 117 - 2 = 115 bytes and the last datagram carries 11.
    const std::size_t msg_len = n * ds - (n % 7);  // last datagram often short
    std::vector<std::uint8_t> message(msg_len);
    for (auto &b : message) b = static_cast<std::uint8_t>(rng());
    XorFecBuilder builder(5, n, ds);
    auto sched = builder.schedule_datagrams();
    // Areas start as zeros, so the unused tail of a short last datagram enters the XOR as zero
    // padding on both the sending and the receiving side.
    std::vector<std::vector<std::uint8_t>> areas(n, std::vector<std::uint8_t>(ds, 0));
    std::vector<std::vector<std::uint8_t>> fec(builder.num_blocks(), std::vector<std::uint8_t>(ds));
    std::vector<FecBuildSchedule> entry(n), fec_entry(builder.num_blocks());
    // The schedule puts corrections after the data, so by the time pop_fec runs for a block,
    // push_data has seen all of its datagrams.
    for (const auto &e : sched) {
      if (e.pkt == FecDgramType::Data) {
        binary::copy_split_slices_to_slice(message, {}, areas[e.idx], std::size_t{e.idx} * ds);
        ASSERT_TRUE(builder.push_data(e, areas[e.idx]).is_ok());
        entry[e.idx] = e;
      } else {
        ASSERT_TRUE(builder.pop_fec(e, fec[e.block]).is_ok());
        fec_entry[e.block] = e;
      }
    }
    for (std::size_t lost = 0; lost < n; ++lost) {
      const auto &le = entry[lost];
      XorFecBlock blk(ds);
      bool ready = false;
      // Only the lost datagram's own block is fed, because the other blocks hold nothing that
      // helps to rebuild it.
      for (std::size_t i = le.base; i < std::size_t{le.base} + le.len; ++i) {
        if (i == lost) continue;
        auto h = block_header(FecDgramType::Data, static_cast<std::uint16_t>(i), le.base, le.len);
        ready = blk.accumulate(h, areas[i]).value();
      }
      // The remaining data alone is one member short of len and must not report ready; the
      // correction below supplies that last member.
      EXPECT_FALSE(ready && le.len > 1);
      ready = blk.accumulate(block_header(FecDgramType::ErrorCorrection1, 0, le.base, le.len), fec[le.block]).value();
      ASSERT_TRUE(ready) << n << "/" << lost;
      // The 0xAA fill makes bytes that recover leaves untouched differ from zero padding, so a
      // skipped write is likely to show.
      std::vector<std::uint8_t> rebuilt(msg_len, 0xAA);
      // recover takes the position inside the block but writes at an offset in the whole message:
      // with base 3, lost datagram 4 is position 1 and lands at byte 52.
      ASSERT_TRUE(blk.recover(static_cast<std::uint16_t>(lost - le.base), rebuilt, {}, lost * ds));
      // The last datagram is compared only up to the message end; its padding has no place in the
      // output.
      std::size_t end = std::min(msg_len, (lost + 1) * ds);
      for (std::size_t k = lost * ds; k < end; ++k) ASSERT_EQ(rebuilt[k], message[k]) << n << "/" << lost << "@" << k;
    }
  }
}
