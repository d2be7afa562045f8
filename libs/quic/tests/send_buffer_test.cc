// The data sender's send buffer: chunks held by reference, released from the
// front, and views that frames are written from without copying.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "quic/frame.h"
#include "quic/send_buffer.h"

namespace quic {
namespace {

using data_sender::buffer::Buffer;
using data_sender::buffer::OffsetRange;
using data_sender::buffer::View;

wuk::Bytes chunk_of(size_t n, uint8_t seed) {
  wuk::BytesMut m = wuk::BytesMut::with_capacity(n);
  for (size_t i = 0; i < n; ++i) m.put_u8(static_cast<uint8_t>(seed + i));
  return std::move(m).freeze();
}

std::string bytes_of(const View &v) {
  std::string out;
  v.for_each_piece([&](const wuk::Bytes &p) { out += p.view(); });
  return out;
}

TEST(SendBuffer, PushReleaseAndViews) {
  Buffer b;
  EXPECT_FALSE(b.push({}));  // an empty chunk changes nothing
  EXPECT_EQ(b.chunk_count(), 0u);
  const wuk::Bytes abc = wuk::Bytes::copy_from("abc");
  EXPECT_EQ(b.push(abc), (OffsetRange{0, 2}));
  EXPECT_EQ(b.push(wuk::Bytes::copy_from("defgh")), (OffsetRange{3, 7}));
  EXPECT_EQ(b.push(wuk::Bytes::copy_from("ij")), (OffsetRange{8, 9}));
  EXPECT_EQ(abc.use_count(), 2);  // held, not copied
  EXPECT_EQ(b.len(), 10u);
  EXPECT_EQ(b.debug(), "Buffer { len: 10 }");

  struct Case {
    uint64_t offset;
    size_t n;
    const char *bytes;
  };
  for (const Case &c : {Case{0, 10, "abcdefghij"}, Case{2, 3, "cde"}, Case{3, 5, "defgh"}, Case{9, 1, "j"},
                        Case{10, 0, ""}}) {
    EXPECT_EQ(bytes_of(b.view(c.offset, c.n)), c.bytes) << c.offset;
  }
  EXPECT_THROW(b.view(5, 6), wuk::Panic);

  b.release(0);  // at head: nothing
  EXPECT_EQ(b.len(), 10u);
  b.release(4);  // drops "abc", cuts "defgh" to "efgh"
  EXPECT_EQ(b.head(), 4u);
  EXPECT_EQ(b.len(), 6u);
  EXPECT_EQ(b.chunk_count(), 2u);
  EXPECT_EQ(abc.use_count(), 1);
  EXPECT_EQ(bytes_of(b.view(4, 6)), "efghij");
  EXPECT_THROW(b.view(3, 1), wuk::Panic);  // released
  b.release(2);                            // below head: nothing
  EXPECT_EQ(b.head(), 4u);

  b.release_all();
  EXPECT_EQ(b.head(), 10u);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.push(wuk::Bytes::copy_from("k")), (OffsetRange{10, 10}));
  b.clear();
  EXPECT_EQ(b.head(), 0u);
  EXPECT_EQ(b.len(), 0u);
}

// Many small chunks released one at a time: the buffer keeps only what is
// held (its consumed front is compacted away) and offsets stay right.
TEST(SendBuffer, ReleasingChunkByChunkKeepsOffsets) {
  Buffer b;
  for (int i = 0; i < 1000; ++i) b.push(chunk_of(7, static_cast<uint8_t>(i)));
  for (uint64_t at = 0; at < 7000; at += 5) {
    b.release(at);
    ASSERT_EQ(b.head(), at);
    const View v = b.view(at, 1);
    const std::string one = bytes_of(v);
    ASSERT_EQ(static_cast<uint8_t>(one[0]), static_cast<uint8_t>(at / 7 + at % 7));
    ASSERT_LE(b.chunk_count(), 1000 - at / 7);
  }
}

// A 64 KiB write sent as full-size STREAM frames, one per packet: each
// frame's data is the packet's last piece and stays uncopied, so only the
// frames whose data crosses a chunk boundary copy anything (the pieces before
// the last). Written as 16 chunks of 4 KiB.
TEST(SendBuffer, LargeWriteReachesPacketsWithoutCopies) {
  Buffer b;
  std::vector<wuk::Bytes> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(chunk_of(4096, static_cast<uint8_t>(i * 31)));
    b.push(held.back());
  }
  std::vector<uint8_t> packet(1200);
  std::string sent;
  size_t copied = 0, uncopied = 0, packets = 0, shared_packets = 0;
  for (uint64_t offset = 0; offset < b.end_offset(); ++packets) {
    EncoderBuffer out(packet.data(), packet.size());
    const size_t want = static_cast<size_t>(b.end_offset() - offset);
    frame::StreamViewOut f{VarInt::unchecked(4), VarInt::unchecked(offset), b.view(offset, want)};
    ASSERT_TRUE(f.try_fit(out.remaining_capacity()).is_ok());
    const size_t header = 1 + 1 + (offset ? VarInt::unchecked(offset).encoding_size() : 0) +
                          (f.is_last_frame ? 0 : VarInt::size_of(f.data.len));
    f.encode(out);
    const size_t inline_data = out.written().size() - header;
    copied += inline_data;
    uncopied += out.pending_segment().size();
    shared_packets += inline_data > 0;
    // The uncopied piece is a reference into one of the pushed chunks.
    ASSERT_TRUE(std::any_of(held.begin(), held.end(),
                            [&](const wuk::Bytes &c) { return out.pending_chunk().shares_storage_with(c); }));
    out.flush_pending();
    sent.append(reinterpret_cast<const char *>(packet.data()) + header, f.data.len);
    offset += f.data.len;
  }
  std::string expected;
  for (const auto &c : held) expected += c.view();
  EXPECT_TRUE(sent == expected);
  EXPECT_EQ(copied + uncopied, 65536u);
  // Copies happen only in packets where two chunks meet, and only for the
  // earlier chunk's tail.
  EXPECT_LE(shared_packets, 15u);
  EXPECT_LT(copied, shared_packets * 1200);
  EXPECT_GT(uncopied, 65536u - 15 * 1200);
  EXPECT_EQ(packets, 55u);  // about 1,195 data bytes a packet
}

}  // namespace
}  // namespace quic
