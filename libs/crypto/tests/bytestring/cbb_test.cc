// The byte-string builder: byte vectors of every writer, DER lengths and
// identifiers, children, the error state and its reasons.
#include <gtest/gtest.h>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "hex.h"

namespace {

using bs_test::Bytes;
using bs_test::finish;
using bs_test::H;
using bs_test::to_hex;

// Each test starts with an empty growable builder and an empty error queue, so the first error it
// fetches is one it caused itself. TearDown also runs after a test has finished or poisoned cbb_,
// which means cleanup has to cope with both states.
class CbbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    ASSERT_TRUE(CBB_init(&cbb_, 0));
  }
  void TearDown() override { CBB_cleanup(&cbb_); }
  CBB cbb_;
};

TEST_F(CbbTest, IntegersBigAndLittleEndian) {
  ASSERT_TRUE(CBB_add_u8(&cbb_, 1));
  ASSERT_TRUE(CBB_add_u16(&cbb_, 0x0203));
  ASSERT_TRUE(CBB_add_u24(&cbb_, 0x040506));
  ASSERT_TRUE(CBB_add_u32(&cbb_, 0x0708090a));
  ASSERT_TRUE(CBB_add_u64(&cbb_, 0x0b0c0d0e0f101112ull));
  // The little-endian writers get the same values as the big-endian ones above, so 0x0203 appears
  // once as 02 03 and once as 03 02.
  ASSERT_TRUE(CBB_add_u16le(&cbb_, 0x0203));
  ASSERT_TRUE(CBB_add_u32le(&cbb_, 0x0708090a));
  ASSERT_TRUE(CBB_add_u64le(&cbb_, 0x0b0c0d0e0f101112ull));
  ASSERT_TRUE(CBB_add_bytes(&cbb_, H("aa bb").data(), 2));
  ASSERT_TRUE(CBB_add_zeros(&cbb_, 2));
  EXPECT_EQ(to_hex(finish(&cbb_)),
            "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 03 02 0a 09 08 07 12 11 10 "
            "0f 0e 0d 0c 0b aa bb 00 00");
}

TEST_F(CbbTest, U24TooLargeWritesLowBytesThenPoisons) {
  EXPECT_FALSE(CBB_add_u24(&cbb_, 0x01020304));
  // Length and data stay readable after the failure. They show that the low three bytes were
  // stored although the call reported an error.
  EXPECT_EQ(CBB_len(&cbb_), 3u);
  EXPECT_EQ(to_hex(CBB_data(&cbb_), 3), "02 03 04");
  EXPECT_FALSE(CBB_add_u8(&cbb_, 1));
  uint8_t *out;
  size_t len;
  EXPECT_FALSE(CBB_finish(&cbb_, &out, &len));
}

TEST_F(CbbTest, LengthPrefixedChildren) {
  CBB a, b, c;
  ASSERT_TRUE(CBB_add_u8_length_prefixed(&cbb_, &a));
  ASSERT_TRUE(CBB_add_u8(&a, 0xaa));
  ASSERT_TRUE(CBB_add_u16_length_prefixed(&a, &b));
  ASSERT_TRUE(CBB_add_u8(&b, 0xbb));
  ASSERT_TRUE(CBB_add_u24_length_prefixed(&b, &c));
  ASSERT_TRUE(CBB_add_u8(&c, 0xcc));
  // Writing to the outermost builder closes the open chain.
  ASSERT_TRUE(CBB_add_u8(&cbb_, 0xdd));
  // Lengths are filled in from the inside out. The innermost child holds cc, giving 00 00 01 cc;
  // the middle one holds bb plus those 4 bytes, so 00 05; the outer one holds aa, a 2-byte prefix
  // and 5 bytes, so 08.
  EXPECT_EQ(to_hex(finish(&cbb_)), "08 aa 00 05 bb 00 00 01 cc dd");
}

TEST_F(CbbTest, OneChildRecordReusedForConsecutiveElements) {
  CBB child;
  for (int i = 0; i < 3; i++) {
    // Opening the next element on the parent first closes the previous child, and only then is the
    // record filled again. The reuse depends on that order.
    ASSERT_TRUE(CBB_add_asn1(&cbb_, &child, CBS_ASN1_OCTETSTRING));
    ASSERT_TRUE(CBB_add_u8(&child, static_cast<uint8_t>(i)));
  }
  ASSERT_TRUE(CBB_add_u8_length_prefixed(&cbb_, &child));
  ASSERT_TRUE(CBB_add_u8(&child, 9));
  // A child that receives no bytes still gets its prefix, which is the final 00 of the expected
  // output.
  ASSERT_TRUE(CBB_add_u8_length_prefixed(&cbb_, &child));
  EXPECT_EQ(to_hex(finish(&cbb_)), "04 01 00 04 01 01 04 01 02 01 09 00");
}

TEST_F(CbbTest, ChildReadBack) {
  CBB child;
  ASSERT_TRUE(CBB_add_u16_length_prefixed(&cbb_, &child));
  ASSERT_TRUE(CBB_add_bytes(&child, H("01 02 03").data(), 3));
  EXPECT_EQ(CBB_len(&child), 3u);
  EXPECT_EQ(to_hex(CBB_data(&child), 3), "01 02 03");
  // The child's own length leaves out its prefix. Once flushed, the parent counts both: 2 prefix
  // bytes and 3 of contents make 5.
  ASSERT_TRUE(CBB_flush(&cbb_));
  EXPECT_EQ(CBB_len(&cbb_), 5u);
}

TEST_F(CbbTest, U8PrefixOverflowPoisonsBuilder) {
  CBB child;
  ASSERT_TRUE(CBB_add_u8_length_prefixed(&cbb_, &child));
  // The write itself succeeds, since a child does not check its size against the prefix. 256 is
  // one more than a single length byte can hold, and this comes to light only when the flush
  // closes the child.
  ASSERT_TRUE(CBB_add_zeros(&child, 256));
  EXPECT_FALSE(CBB_flush(&cbb_));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(14, 69));
  // The failure is sticky: from here on every write, flush, child and finish on this builder must
  // fail, so a caller may check only the last call.
  EXPECT_FALSE(CBB_add_u8(&cbb_, 1));
  EXPECT_FALSE(CBB_flush(&cbb_));
  CBB other, element;
  EXPECT_FALSE(CBB_add_u8_length_prefixed(&cbb_, &other));
  EXPECT_FALSE(CBB_add_asn1(&cbb_, &element, CBS_ASN1_SEQUENCE));
  // A child whose opening failed is inert, not uninitialised.
  EXPECT_FALSE(CBB_add_u8(&other, 1));
  EXPECT_FALSE(CBB_add_u8(&element, 1));
  uint8_t *out;
  size_t len;
  EXPECT_FALSE(CBB_finish(&cbb_, &out, &len));
}

TEST_F(CbbTest, U16PrefixAcceptsMaximum) {
  CBB child;
  ASSERT_TRUE(CBB_add_u16_length_prefixed(&cbb_, &child));
  // 0xffff is the largest length that two prefix bytes can express.
  ASSERT_TRUE(CBB_add_zeros(&child, 0xffff));
  ASSERT_TRUE(CBB_flush(&cbb_));
  EXPECT_EQ(to_hex(CBB_data(&cbb_), 2), "ff ff");
}

TEST_F(CbbTest, DiscardChildRestoresParent) {
  ASSERT_TRUE(CBB_add_u8(&cbb_, 0x11));
  CBB child, grandchild;
  ASSERT_TRUE(CBB_add_u16_length_prefixed(&cbb_, &child));
  ASSERT_TRUE(CBB_add_bytes(&child, H("01 02 03").data(), 3));
  ASSERT_TRUE(CBB_add_u8_length_prefixed(&child, &grandchild));
  ASSERT_TRUE(CBB_add_u8(&grandchild, 9));
  // Discarding removes the child's prefix, its contents and the open grandchild together, which
  // leaves just the 0x11 written before.
  CBB_discard_child(&cbb_);
  EXPECT_EQ(CBB_len(&cbb_), 1u);
  CBB_discard_child(&cbb_);  // nothing open: nothing happens
  ASSERT_TRUE(CBB_add_u8(&cbb_, 0x22));
  EXPECT_EQ(to_hex(finish(&cbb_)), "11 22");
}

TEST(CbbFixedTest, FixedBufferBounds) {
  ERR_clear_error();
  uint8_t buf[4];
  CBB cbb;
  ASSERT_TRUE(CBB_init_fixed(&cbb, buf, sizeof(buf)));
  // Four bytes fill the buffer exactly. The fifth has to fail, since a fixed builder cannot grow.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(CBB_add_u8(&cbb, static_cast<uint8_t>(i + 1)));
  EXPECT_FALSE(CBB_add_u8(&cbb, 5));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(14, 69));
  uint8_t *out;
  size_t len;
  EXPECT_FALSE(CBB_finish(&cbb, &out, &len));
  CBB_cleanup(&cbb);
  // The buffer belongs to the caller, so it is still readable after cleanup and holds the bytes
  // that fitted.
  EXPECT_EQ(to_hex(buf, 4), "01 02 03 04");

  // A fixed builder accepts missing outputs.
  ASSERT_TRUE(CBB_init_fixed(&cbb, buf, sizeof(buf)));
  ASSERT_TRUE(CBB_add_u16(&cbb, 0xabcd));
  ASSERT_TRUE(CBB_finish(&cbb, nullptr, nullptr));
  ASSERT_TRUE(CBB_init_fixed(&cbb, buf, sizeof(buf)));
  ASSERT_TRUE(CBB_add_u8(&cbb, 7));
  ASSERT_TRUE(CBB_finish(&cbb, &out, &len));
  // Finishing a fixed builder hands back the caller's own buffer, not a copy, so there is nothing
  // to free.
  EXPECT_EQ(out, buf);
  EXPECT_EQ(len, 1u);
}

TEST_F(CbbTest, FinishNeedsBothOutputsForGrowableBuilder) {
  ASSERT_TRUE(CBB_add_u8(&cbb_, 1));
  uint8_t *out = nullptr;
  size_t len = 0;
  // A growable builder passes ownership of a heap buffer to the caller, who needs both the pointer
  // and the length. Refusing the call does not poison the builder, as the successful finish below
  // shows.
  EXPECT_FALSE(CBB_finish(&cbb_, &out, nullptr));
  EXPECT_FALSE(CBB_finish(&cbb_, nullptr, &len));
  // The buffer was kept.
  EXPECT_EQ(to_hex(finish(&cbb_)), "01");
}

TEST_F(CbbTest, FinishOnChildIsRefused) {
  CBB child;
  ASSERT_TRUE(CBB_add_u8_length_prefixed(&cbb_, &child));
  uint8_t *out;
  size_t len;
  // A child only writes into its parent's buffer, so the outermost builder alone can hand that
  // buffer over.
  EXPECT_FALSE(CBB_finish(&child, &out, &len));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(14, 66));
}

TEST(CbbZeroTest, ZeroedBuilderIsHarmless) {
  CBB cbb;
  CBB_zero(&cbb);
  // Cleanup is allowed on a builder that was zeroed but never initialised, and again after that.
  // Error paths can therefore call it without tracking how far they got.
  CBB_cleanup(&cbb);
  CBB_cleanup(&cbb);
}

TEST_F(CbbTest, ReserveAndDidWrite) {
  uint8_t *p;
  // Reserving gives room without counting it: the length stays 0 until CBB_did_write commits the 2
  // bytes really stored. The pointer should be used before the next write, which may move the
  // buffer.
  ASSERT_TRUE(CBB_reserve(&cbb_, &p, 10));
  p[0] = 0xaa;
  p[1] = 0xbb;
  EXPECT_EQ(CBB_len(&cbb_), 0u);
  ASSERT_TRUE(CBB_did_write(&cbb_, 2));
  EXPECT_FALSE(CBB_did_write(&cbb_, 100));  // beyond the capacity
  // Here 2 + SIZE_MAX wraps round to 1, which would pass a plain comparison with the capacity, so
  // the overflow itself has to be noticed.
  EXPECT_FALSE(CBB_did_write(&cbb_, SIZE_MAX));
  CBB child;
  ASSERT_TRUE(CBB_add_u8_length_prefixed(&cbb_, &child));
  EXPECT_FALSE(CBB_did_write(&cbb_, 1));  // a child is open; not an error
  ASSERT_TRUE(CBB_add_u8(&child, 0xcc));
  EXPECT_EQ(to_hex(finish(&cbb_)), "aa bb 01 cc");
}

TEST_F(CbbTest, SpaceOverflowPoisons) {
  ASSERT_TRUE(CBB_add_u8(&cbb_, 1));
  uint8_t *p;
  // The new length would wrap to 0. Unlike a refused CBB_did_write, this failure poisons the
  // builder, as the next write shows.
  EXPECT_FALSE(CBB_add_space(&cbb_, &p, SIZE_MAX));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(14, 69));
  EXPECT_FALSE(CBB_add_u8(&cbb_, 1));
}

TEST_F(CbbTest, FinishI2d) {
  ASSERT_TRUE(CBB_add_u16(&cbb_, 0x0102));
  uint8_t storage[8] = {0};
  uint8_t *p = storage;
  // With a buffer supplied, the bytes are copied into it, the pointer moves past them and the
  // length is returned.
  EXPECT_EQ(CBB_finish_i2d(&cbb_, &p), 2);
  EXPECT_EQ(p, storage + 2);
  EXPECT_EQ(to_hex(storage, 2), "01 02");

  // The finish call has consumed the builder, so each further case needs a new CBB_init.
  ASSERT_TRUE(CBB_init(&cbb_, 0));
  ASSERT_TRUE(CBB_add_u8(&cbb_, 9));
  // With a null pointer behind the argument, a buffer is allocated for the caller to free. The
  // pointer then stays at its start instead of moving past the data.
  uint8_t *fresh = nullptr;
  EXPECT_EQ(CBB_finish_i2d(&cbb_, &fresh), 1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh[0], 9);
  ZIDUVUD_free(fresh);

  ASSERT_TRUE(CBB_init(&cbb_, 0));
  ASSERT_TRUE(CBB_add_u24(&cbb_, 1));
  // With no output argument at all, only the length is reported.
  EXPECT_EQ(CBB_finish_i2d(&cbb_, nullptr), 3);

  ASSERT_TRUE(CBB_init(&cbb_, 0));
  // 1 << 24 is the first value that does not fit in three bytes, so the builder is poisoned and
  // the finish returns -1.
  EXPECT_FALSE(CBB_add_u24(&cbb_, 1u << 24));
  EXPECT_EQ(CBB_finish_i2d(&cbb_, nullptr), -1);
  ASSERT_TRUE(CBB_init(&cbb_, 0));
}

struct LengthCase {
  size_t contents;
  const char *header;
};

// Lengths up to 127 take one byte. Longer ones start with 0x80 plus the number of length bytes
// that follow, so 65536 becomes 83 01 00 00. The rows sit on both sides of the points where the
// header grows.
TEST_F(CbbTest, DerLengthForms) {
  const LengthCase cases[] = {
      {0, "04 00"},           {127, "04 7f"},          {128, "04 81 80"},
      {255, "04 81 ff"},      {256, "04 82 01 00"},    {65535, "04 82 ff ff"},
      {65536, "04 83 01 00 00"}, {0x1000000, "04 84 01 00 00 00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.contents);
    CBB cbb, child;
    ASSERT_TRUE(CBB_init(&cbb, 0));
    ASSERT_TRUE(CBB_add_asn1(&cbb, &child, CBS_ASN1_OCTETSTRING));
    uint8_t *p;
    ASSERT_TRUE(CBB_add_space(&child, &p, c.contents));
    // The contents are written while the final header size is still open, so a long length has to
    // shift them. The position-dependent pattern reveals a wrong shift.
    for (size_t i = 0; i < c.contents; i++) p[i] = static_cast<uint8_t>(i);
    Bytes out = finish(&cbb);
    const Bytes header = H(c.header);
    ASSERT_EQ(out.size(), header.size() + c.contents);
    EXPECT_EQ(to_hex(out.data(), header.size()), to_hex(header));
    // The contents moved intact behind a long-form length.
    for (size_t i = 0; i < c.contents; i += 4099) {
      ASSERT_EQ(out[header.size() + i], static_cast<uint8_t>(i));
    }
    if (c.contents > 0) {
      EXPECT_EQ(out.back(), static_cast<uint8_t>(c.contents - 1));
    }
  }
}

TEST_F(CbbTest, NestedElementsCloseInnermostFirst) {
  CBB seq, inner, octets;
  ASSERT_TRUE(CBB_add_asn1(&cbb_, &seq, CBS_ASN1_SEQUENCE));
  ASSERT_TRUE(CBB_add_asn1(&seq, &inner, CBS_ASN1_SEQUENCE));
  ASSERT_TRUE(CBB_add_asn1(&inner, &octets, CBS_ASN1_OCTETSTRING));
  ASSERT_TRUE(CBB_add_zeros(&octets, 200));
  ASSERT_TRUE(CBB_add_asn1_bool(&seq, 1));  // closes inner and octets first
  Bytes out = finish(&cbb_);
  // Counted from the inside: 200 zeros with a 3-byte header are 203 bytes (cb), the inner
  // sequence's header makes 206, and the 3-byte boolean brings the outer contents to 209 (d1). The
  // boolean starts at offset 3 + 206 = 209.
  ASSERT_EQ(out.size(), 3u + 3 + 3 + 200 + 3);
  EXPECT_EQ(to_hex(out.data(), 9), "30 81 d1 30 81 cb 04 81 c8");
  EXPECT_EQ(to_hex(out.data() + 209, 3), "01 01 ff");
}

struct TagCase {
  CBS_ASN1_TAG tag;
  const char *identifier;
};

// Tag numbers up to 30 fit in the low five bits of the first byte. From 31 on, those bits are all
// ones and the number follows in groups of seven bits: 200 is 1 * 128 + 72, hence 81 48. The 00
// appended to each expected string is the length of the empty element.
TEST_F(CbbTest, IdentifierOctets) {
  const TagCase cases[] = {
      {CBS_ASN1_INTEGER, "02"},
      {CBS_ASN1_SEQUENCE, "30"},
      {CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0, "a0"},
      {CBS_ASN1_CONTEXT_SPECIFIC | 30, "9e"},
      {CBS_ASN1_CONTEXT_SPECIFIC | 31, "9f 1f"},
      {CBS_ASN1_APPLICATION | CBS_ASN1_CONSTRUCTED | 200, "7f 81 48"},
      {CBS_ASN1_PRIVATE | CBS_ASN1_TAG_NUMBER_MASK, "df 81 ff ff ff 7f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.identifier);
    CBB cbb, child;
    ASSERT_TRUE(CBB_init(&cbb, 0));
    ASSERT_TRUE(CBB_add_asn1(&cbb, &child, c.tag));
    EXPECT_EQ(to_hex(finish(&cbb)), std::string(c.identifier) + " 00");
  }
}

struct IntCase {
  int64_t value;
  const char *der;
};

// DER wants the shortest two's complement form that keeps the sign. 128 needs a leading 00, since
// 80 alone means -128, and -129 takes two bytes, ff 7f. For the same reason UINT64_MAX needs nine
// bytes.
TEST(CbbIntegerTest, SignedAndUnsigned) {
  const IntCase signed_cases[] = {
      {0, "02 01 00"},       {127, "02 01 7f"},          {128, "02 02 00 80"},
      {256, "02 02 01 00"},  {-1, "02 01 ff"},           {-128, "02 01 80"},
      {-129, "02 02 ff 7f"}, {-256, "02 02 ff 00"},      {-32768, "02 02 80 00"},
      {INT64_MIN, "02 08 80 00 00 00 00 00 00 00"},
      {INT64_MAX, "02 08 7f ff ff ff ff ff ff ff"},
  };
  for (const auto &c : signed_cases) {
    SCOPED_TRACE(c.value);
    CBB cbb;
    ASSERT_TRUE(CBB_init(&cbb, 0));
    ASSERT_TRUE(CBB_add_asn1_int64(&cbb, c.value));
    EXPECT_EQ(to_hex(finish(&cbb)), c.der);
  }
  const struct {
    uint64_t value;
    const char *der;
  } unsigned_cases[] = {
      {0, "02 01 00"},
      {127, "02 01 7f"},
      {128, "02 02 00 80"},
      {0x0100, "02 02 01 00"},
      {UINT64_MAX, "02 09 00 ff ff ff ff ff ff ff ff"},
  };
  for (const auto &c : unsigned_cases) {
    SCOPED_TRACE(c.value);
    CBB cbb;
    ASSERT_TRUE(CBB_init(&cbb, 0));
    ASSERT_TRUE(CBB_add_asn1_uint64(&cbb, c.value));
    EXPECT_EQ(to_hex(finish(&cbb)), c.der);
  }
  CBB cbb;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  // Another tag replaces only the identifier byte; the contents are encoded as for a plain
  // INTEGER.
  ASSERT_TRUE(CBB_add_asn1_uint64_with_tag(&cbb, 5, CBS_ASN1_CONTEXT_SPECIFIC | 1));
  ASSERT_TRUE(CBB_add_asn1_int64_with_tag(&cbb, -2, CBS_ASN1_ENUMERATED));
  EXPECT_EQ(to_hex(finish(&cbb)), "81 01 05 0a 01 fe");
}

TEST_F(CbbTest, BooleanAndOctetString) {
  // Any nonzero argument is written as ff, the one DER encoding of true, so 5 does not reach the
  // output.
  ASSERT_TRUE(CBB_add_asn1_bool(&cbb_, 5));
  ASSERT_TRUE(CBB_add_asn1_bool(&cbb_, 0));
  ASSERT_TRUE(CBB_add_asn1_octet_string(&cbb_, H("de ad").data(), 2));
  EXPECT_EQ(to_hex(finish(&cbb_)), "01 01 ff 01 01 00 04 02 de ad");
}

struct OidCase {
  const char *text;
  const char *contents;  // null: must fail
};

// The first two numbers share one value, 40 * first + second. For 2.999 that is 1079, or 8 * 128 +
// 55, hence 88 37. After 0 or 1 the second number may not exceed 39. After 2 the sum must fit in
// 64 bits, so 18446744073709551535 + 80 just fits and one more fails.
const OidCase kOidCases[] = {
    {"1.2.840.113549", "2a 86 48 86 f7 0d"},
    {"2.999", "88 37"},
    {"0.0", "00"},
    {"0.39", "27"},
    {"1.39", "4f"},
    {"2.0", "50"},
    {"2.40", "78"},
    {"1.2.840.113549.1.1.11", "2a 86 48 86 f7 0d 01 01 0b"},
    {"2.5.4.3", "55 04 03"},
    {"1.2.0.1", "2a 00 01"},
    {"1.2.18446744073709551615", "2a 81 ff ff ff ff ff ff ff ff 7f"},
    {"2.18446744073709551535", "81 ff ff ff ff ff ff ff ff 7f"},
    {"2.18446744073709551536", nullptr},
    {"1.40", nullptr},
    {"3.1", nullptr},
    {"1", nullptr},
    {"1..2", nullptr},
    {"1.2.", nullptr},
    {".1.2", nullptr},
    {"01.2", nullptr},
    {"1.02", nullptr},
    {"", nullptr},
    {"1.2.a", nullptr},
    {"1.2 ", nullptr},
    {"1.2.18446744073709551616", nullptr},
};

TEST(CbbOidTest, FromText) {
  for (const auto &c : kOidCases) {
    SCOPED_TRACE(c.text);
    CBB cbb;
    ASSERT_TRUE(CBB_init(&cbb, 0));
    // Only the contents are written, without tag or length, which is why the expected bytes have
    // no 06 in front.
    const int ok = CBB_add_asn1_oid_from_text(&cbb, c.text, strlen(c.text));
    if (c.contents == nullptr) {
      EXPECT_FALSE(ok);
      CBB_cleanup(&cbb);
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(to_hex(finish(&cbb)), c.contents);
    }
  }
}

TEST(CbbOidTest, TooLongTextOverflows) {
  ERR_clear_error();
  std::string text = "1.2";
  while (text.size() < 32768) text += ".1";
  CBB cbb;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  // Every number in the text is valid, so it is the size that gets refused. The text grows by two
  // from 3 characters and stops at 32769.
  EXPECT_FALSE(CBB_add_asn1_oid_from_text(&cbb, text.c_str(), text.size()));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(14, 69));
  // The builder is not poisoned.
  EXPECT_TRUE(CBB_add_u8(&cbb, 1));
  CBB_cleanup(&cbb);
}

TEST_F(CbbTest, SetOfOrdering) {
  CBB set;
  ASSERT_TRUE(CBB_add_asn1(&cbb_, &set, CBS_ASN1_SET));
  const Bytes elements = H("04 01 02 04 01 01 02 01 05 04 02 01 00 04 00");
  ASSERT_TRUE(CBB_add_bytes(&set, elements.data(), elements.size()));
  // SET OF elements are put in the order of their encoded bytes, so this runs while the set is
  // still open and holds complete elements. 04 00 comes before 04 01 01 because the length byte is
  // compared before any contents.
  ASSERT_TRUE(CBB_flush_asn1_set_of(&set));
  EXPECT_EQ(to_hex(finish(&cbb_)), "31 0f 02 01 05 04 00 04 01 01 04 01 02 04 02 01 00");
}

TEST_F(CbbTest, SetOfFewElementsAndBadBytes) {
  CBB set;
  ASSERT_TRUE(CBB_add_asn1(&cbb_, &set, CBS_ASN1_SET));
  EXPECT_TRUE(CBB_flush_asn1_set_of(&set));  // empty
  ASSERT_TRUE(CBB_add_bytes(&set, H("04 01 02").data(), 3));
  EXPECT_TRUE(CBB_flush_asn1_set_of(&set));
  // This element announces 5 bytes but has 1. Sorting needs the element boundaries, so the call
  // fails instead of guessing them.
  ASSERT_TRUE(CBB_add_bytes(&set, H("04 05 01").data(), 3));  // truncated element
  EXPECT_FALSE(CBB_flush_asn1_set_of(&set));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(14, 66));
}

}  // namespace
