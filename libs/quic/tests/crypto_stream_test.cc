// The CRYPTO stream of a packet-number space: reassembly bounds, finishing,
// and the Retry restart of the sender.
#include <gtest/gtest.h>

#include <vector>

#include "quic/crypto_stream.h"

namespace quic {
namespace {

frame::Crypto crypto_at(uint64_t offset, const std::vector<uint8_t> &data) {
  return frame::Crypto{VarInt::unchecked(offset), data};
}
uint64_t code_of(const Result<Ok, transport::Error> &r) { return r.error().code.value.value(); }

TEST(CryptoStream, ReceiveBounds) {
  CryptoStream s;
  std::vector<uint8_t> hello(1200, 0x16);
  ASSERT_TRUE(s.on_crypto_frame(crypto_at(0, hello)).is_ok());
  ASSERT_TRUE(s.on_crypto_frame(crypto_at(0, hello)).is_ok());  // a duplicate adds nothing
  EXPECT_EQ(s.rx.report(), 1200u);
  auto far = s.on_crypto_frame(crypto_at(200'000, {1}));
  ASSERT_TRUE(far.is_err());
  EXPECT_EQ(code_of(far), transport::error::CRYPTO_BUFFER_EXCEEDED);
  EXPECT_STREQ(far.error().reason, "");
  // Ending exactly 131,072 past the cursor is accepted; one more byte is not.
  EXPECT_TRUE(s.on_crypto_frame(crypto_at(0x20000 - 1, {1})).is_ok());
  EXPECT_EQ(code_of(s.on_crypto_frame(crypto_at(0x20000, {1}))), transport::error::CRYPTO_BUFFER_EXCEEDED);
  EXPECT_EQ(code_of(s.on_crypto_frame(crypto_at(VarInt::MAX, {1}))), transport::error::CRYPTO_BUFFER_EXCEEDED);
  // The bound moves with the cursor.
  auto chunk = s.rx.pop();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size(), 1200u);
  EXPECT_TRUE(s.on_crypto_frame(crypto_at(1200 + 0x20000 - 1, {1})).is_ok());
}

// Scattered one-byte frames cannot open more gaps than the cap allows.
TEST(CryptoStream, ScatteredFramesAreBounded) {
  CryptoStream s;
  Result<Ok, transport::Error> last = ok;
  size_t accepted = 0;
  for (uint64_t off = 1; off < 0x20000 && last.is_ok(); off += 500) {
    last = s.on_crypto_frame(crypto_at(off, {1}));
    accepted += last.is_ok();
  }
  ASSERT_TRUE(last.is_err());
  EXPECT_EQ(code_of(last), transport::error::INTERNAL_ERROR);
  EXPECT_EQ(accepted, CryptoStream::MAX_GAPS);
  EXPECT_LE(s.rx.slot_count(), CryptoStream::MAX_GAPS);
}

TEST(CryptoStream, Finishing) {
  CryptoStream s;
  std::vector<uint8_t> data(100, 7);
  ASSERT_TRUE(s.on_crypto_frame(crypto_at(0, data)).is_ok());
  // Unread data at the cursor: PROTOCOL_VIOLATION (the stream is finished anyway).
  auto r = s.finish();
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(code_of(r), transport::error::PROTOCOL_VIOLATION);
  EXPECT_TRUE(s.is_finished());

  CryptoStream t;
  ASSERT_TRUE(t.on_crypto_frame(crypto_at(0, data)).is_ok());
  while (t.rx.pop()) {
  }
  ASSERT_TRUE(t.finish().is_ok());
  // Retransmissions of bytes it has are accepted; one byte further is not.
  EXPECT_TRUE(t.on_crypto_frame(crypto_at(50, std::vector<uint8_t>(50, 7))).is_ok());
  EXPECT_EQ(code_of(t.on_crypto_frame(crypto_at(50, std::vector<uint8_t>(51, 7)))),
            transport::error::PROTOCOL_VIOLATION);
  // The sender had nothing: finished at once.
  EXPECT_EQ(t.tx.state(), CryptoStream::Sender::State::Finished);
}

}  // namespace
}  // namespace quic
