/*
 * Checks the runtime's byte containers: a chain of buffers, the reader that walks it, an
 * accumulator that queues buffers and hands out ranges, and a writable buffer that freezes, along
 * with a cache padding wrapper. Whole buffers are to be passed on without copying, which the tests
 * show by comparing data pointers. Containers that are moved from or taken from must end up empty,
 * and reading past the end must raise wuk::Panic.
 */
#include <gtest/gtest.h>

#include "wuk/runtime/memory.h"
#include "wuk/runtime/panic.h"

using wuk::Bytes;
using wuk::ChunksAccumulator;
using wuk::MemoryChunks;

namespace {
// Makes one buffer per part and keeps empty parts as buffers, so tests can place gaps in a chain.
MemoryChunks chain(std::initializer_list<const char *> parts) {
  std::vector<Bytes> v;
  for (auto p : parts) v.push_back(Bytes::copy_from(p));
  return MemoryChunks(std::move(v));
}
// The flattened temporary lives until the end of the full expression, long enough for the string
// to copy its view.
std::string str(const MemoryChunks &c) { return std::string(c.to_contiguous().view()); }
}  // namespace

TEST(MemoryChunks, ToContiguous) {
  EXPECT_TRUE(MemoryChunks().to_contiguous().empty());
  auto one = Bytes::copy_from("abc");
  auto c = MemoryChunks::single(one);
  auto flat = c.to_contiguous();
  // A chain of one buffer flattens to that same storage; only several buffers need joining into a
  // new one.
  EXPECT_TRUE(flat.shares_storage_with(one));
  EXPECT_EQ(flat.data(), one.data());
  EXPECT_EQ(str(chain({"ab", "", "cd"})), "abcd");
  EXPECT_EQ(chain({"ab", "", "cd"}).total_len(), 4u);
  auto moved = MemoryChunks::single(one);
  // Taken while moved still holds its reference. Consuming moved passes that reference to out, so
  // the count stays equal; one left behind would raise it.
  auto before = one.use_count();
  Bytes out = std::move(moved).make_contiguous();
  EXPECT_EQ(out.data(), one.data());
  EXPECT_EQ(one.use_count(), before);
}

TEST(MemoryChunks, IsSameContent) {
  struct Case {
    MemoryChunks a, b;
    bool same;
  } cases[] = {
      {chain({"ab", "c"}), chain({"a", "bc"}), true},
      {MemoryChunks(), MemoryChunks(), true},
      {chain({"abc"}), chain({"abd"}), false},
      {chain({"abc"}), chain({"ab"}), false},
      {chain({"", "a", "", "bc", ""}), chain({"abc"}), true},
  };
  // Only the joined bytes count: "ab"+"c" equals "a"+"bc", and empty buffers are ignored, while a
  // mere prefix such as "ab" of "abc" is different.
  for (auto &c : cases) EXPECT_EQ(c.a.is_same_content(c.b), c.same) << c.a.debug() << " vs " << c.b.debug();
}

// A chain of one buffer is held in place however it is made; copies share
// the buffers, and a chain moved from is empty (one buffer or many), so
// that nothing reads the view it gave away.
TEST(MemoryChunks, OneBufferOrManyKeepTheirBytesThroughCopiesAndMoves) {
  auto ab = Bytes::copy_from("ab");
  auto one_slot = [&] {
    // A fresh vector each time, because takes_from_bytes empties the slots it is given; ab itself
    // stays intact for the pointer checks.
    std::vector<Bytes> v{ab};
    return MemoryChunks::takes_from_bytes(v);
  };
  auto taken = [&] {
    ChunksAccumulator acc;
    acc.accumulate(ab);
    return std::move(acc).take();
  };
  struct Case {
    const char *how;
    MemoryChunks c;
    std::size_t chunks;
    std::string bytes;
  } cases[] = {
      {"single", MemoryChunks::single(ab), 1, "ab"},
      {"vector of one", MemoryChunks(std::vector<Bytes>{ab}), 1, "ab"},
      {"one slot taken", one_slot(), 1, "ab"},
      {"accumulator taken", taken(), 1, "ab"},
      {"an empty buffer", MemoryChunks::single(Bytes()), 1, ""},
      {"two buffers", MemoryChunks(std::vector<Bytes>{ab, Bytes::copy_from("cd")}), 2, "abcd"},
      {"none", MemoryChunks(std::vector<Bytes>{}), 0, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_EQ(c.c.chunks().size(), c.chunks);
    // With no chunk there is nothing to index, and an empty buffer has no bytes whose address
    // could matter.
    if (c.chunks && !c.bytes.empty()) {
      EXPECT_EQ(c.c.chunks()[0].data(), ab.data()) << "no copy";
    }
    // Copied before the moves below, so it also shows that a copy keeps its bytes when the source
    // is emptied.
    const MemoryChunks copy = c.c;
    EXPECT_EQ(str(copy), c.bytes);
    EXPECT_EQ(copy.total_len(), c.bytes.size());
    MemoryChunks moved = std::move(c.c);
    EXPECT_EQ(str(moved), c.bytes);
    EXPECT_EQ(moved.chunks().size(), c.chunks);
    // Reading the moved-from chain is intended: the class promises that it is empty, which is more
    // than the usual valid but unspecified state.
    EXPECT_TRUE(c.c.chunks().empty());
    EXPECT_EQ(c.c.total_len(), 0u);
    // Starts with two buffers, so the assignment has to replace existing content, also when the
    // new chain has one buffer or none.
    MemoryChunks assigned = chain({"x", "y"});
    assigned = std::move(moved);
    EXPECT_EQ(str(assigned), c.bytes);
    EXPECT_TRUE(moved.chunks().empty());
    assigned = copy;
    EXPECT_TRUE(assigned.is_same_content(copy));
    EXPECT_EQ(std::move(assigned).make_contiguous().view(), c.bytes);
    EXPECT_TRUE(assigned.chunks().empty());
  }
}

TEST(MemoryChunks, DebugText) {
  EXPECT_EQ(MemoryChunks().debug(), "b\"\"");
  EXPECT_EQ(chain({"a\n"}).debug(), "b\"a\\n\"");
  // Zero buffers or one print as a plain byte string; the brackets appear only from two buffers
  // on.
  EXPECT_EQ(chain({"a", "b"}).debug(), "[b\"a\", b\"b\"]");
}

TEST(MemoryChunks, TakesFromBytesLeavesEmptySlots) {
  std::vector<Bytes> src{Bytes::copy_from("ab"), Bytes(), Bytes::copy_from("c")};
  auto c = MemoryChunks::takes_from_bytes(src);
  // The empty slot counts as a chunk here, though it adds nothing to the length: 2 + 0 + 1 = 3.
  EXPECT_EQ(c.chunks().size(), 3u);
  EXPECT_EQ(c.total_len(), 3u);
  for (auto &b : src) EXPECT_TRUE(b.empty());
}

TEST(MemoryChunksReader, SkipsEmptyAndAdvancesAcrossChunks) {
  auto r = chain({"", "ab", "", "cde"}).into_reader();
  EXPECT_EQ(r.remaining(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.chunk().data()), r.chunk().size()), "ab");
  r.advance(0);
  EXPECT_EQ(r.remaining(), 5u);
  // Uses up "ab", passes the empty buffer and takes "c" from "cde", which leaves "de".
  r.advance(3);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.chunk().data()), r.chunk().size()), "de");
  // Two bytes remain, so this panics. It must not move the position, as the next advance(2) still
  // has to reach the end exactly.
  EXPECT_THROW(r.advance(3), wuk::Panic);
  r.advance(2);
  EXPECT_FALSE(r.has_remaining());
  EXPECT_TRUE(r.chunk().empty());
}

TEST(ChunksAccumulator, AccumulateAndAdvance) {
  ChunksAccumulator acc;
  // Unlike a chain, the accumulator does not queue empty buffers, so the count stays zero; of the
  // three slots given below it keeps two.
  acc.accumulate(Bytes());
  EXPECT_EQ(acc.remaining(), 0u);
  EXPECT_EQ(acc.chunk_count(), 0u);
  std::vector<Bytes> in{Bytes::copy_from("ab"), Bytes(), Bytes::copy_from("cde")};
  acc.accumulate_chunks(in);
  for (auto &b : in) EXPECT_TRUE(b.empty());
  EXPECT_EQ(acc.remaining(), 5u);
  EXPECT_EQ(acc.chunk_count(), 2u);
  acc.advance(0);
  EXPECT_EQ(acc.remaining(), 5u);
  // Drops "ab" whole and one byte of "cde": 5 - 3 = 2 bytes remain, in one buffer.
  acc.advance(3);
  EXPECT_EQ(acc.remaining(), 2u);
  EXPECT_EQ(acc.chunk_count(), 1u);
  try {
    acc.advance(3);
    FAIL();
  } catch (const wuk::Panic &p) {
    EXPECT_STREQ(p.what(), "assertion failed: cnt <= self.remaining()");
  }
}

TEST(ChunksAccumulator, GetBytesMovesWholeBuffersAndSplitsTheLast) {
  struct Case {
    std::uint64_t n;
    std::size_t out_chunks;
    std::string out;
    std::string rest_front;
  } cases[] = {
      {0, 0, "", "ab"},      // nothing changes
      {2, 1, "ab", "cde"},   // exactly the first buffer
      {5, 2, "abcde", "f"},  // exactly two buffers, none split
      {3, 2, "abc", "de"},   // middle of the second buffer
      {1, 1, "a", "b"},      // the first part of the first buffer
  };
  for (auto &c : cases) {
    ChunksAccumulator acc;
    auto ab = Bytes::copy_from("ab");
    acc.accumulate(ab);
    acc.accumulate(Bytes::copy_from("cde"));
    acc.accumulate(Bytes::copy_from("f"));
    // For n = 3 this moves "ab" out whole and splits "cde" after its first byte: the result has
    // two chunks, "ab" and "c", and "de" stays in front.
    auto got = acc.get_bytes(c.n);
    EXPECT_EQ(got.chunks().size(), c.out_chunks) << c.n;
    EXPECT_EQ(got.total_len(), c.n);
    EXPECT_EQ(str(got), c.out);
    auto front = acc.chunk();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(front.data()), front.size()), c.rest_front) << c.n;
    EXPECT_EQ(acc.remaining(), 6 - c.n);
    // Holds for n = 1 too: the split-off part "a" still points into the original storage.
    if (c.n >= 1) {
      EXPECT_EQ(got.chunks()[0].data(), ab.data()) << "no copy";
    }
  }
  ChunksAccumulator acc;
  acc.accumulate(Bytes::copy_from("ab"));
  EXPECT_THROW(acc.get_bytes(3), wuk::Panic);
}

TEST(ChunksAccumulator, GetU32AcrossBuffers) {
  ChunksAccumulator split;
  // Five bytes spread over three buffers, so the four-byte read has to be put together from
  // pieces; whole covers the case where one buffer holds them all.
  split.accumulate(Bytes::copy_from("\x01", 1));
  split.accumulate(Bytes::copy_from("\x02\x03", 2));
  split.accumulate(Bytes::copy_from("\x04\x05", 2));
  ChunksAccumulator whole;
  whole.accumulate(Bytes::copy_from("\x01\x02\x03\x04", 4));
  // Little endian: the first byte, 01, becomes the lowest.
  EXPECT_EQ(split.get_u32_le(), 0x04030201u);
  EXPECT_EQ(whole.get_u32_le(), 0x04030201u);
  EXPECT_EQ(split.remaining(), 1u);
  // One byte is left where four are needed. The failed read consumes nothing, as the take below
  // still finds that byte.
  EXPECT_THROW(split.get_u32_le(), wuk::Panic);
  auto rest = std::move(split).take();
  EXPECT_EQ(rest.total_len(), 1u);
}

TEST(CachePadded, OwnBlock) {
  wuk::CachePadded<std::atomic<std::uint64_t>> cells[2];
  // Neighbours in an array lie one element size apart, so each padded atomic takes up a full 128
  // bytes.
  EXPECT_EQ(reinterpret_cast<char *>(&cells[1]) - reinterpret_cast<char *>(&cells[0]), 128);
}

// A filled buffer freezes into the same bytes without a copy, however the
// compiler orders the arguments of the view it makes.
TEST(BytesMut, FreezesIntoTheBytesItHolds) {
  // Room for 16 bytes and only ten written, so the storage need not move while it is filled.
  auto b = wuk::BytesMut::with_capacity(16);
  for (std::uint8_t i = 0; i < 10; ++i) b.put_u8(i);
  // Noted before the freeze, because b gives up its storage there.
  const std::uint8_t *at = b.data();
  wuk::Bytes frozen = std::move(b).freeze();
  // The frozen size is the number of bytes written, 10, and not the capacity of 16.
  ASSERT_EQ(frozen.size(), 10u);
  EXPECT_EQ(frozen.data(), at);
  for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(frozen.data()[i], i);
  EXPECT_EQ(wuk::BytesMut().freeze().size(), 0u);
}
