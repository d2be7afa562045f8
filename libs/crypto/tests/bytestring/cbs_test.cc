// The byte-string parser: readers, the DER/BER acceptance tables, contents
// checks and conversions, object identifiers and the two time forms.
#include <string.h>

#include <gtest/gtest.h>

#include <quzlc/bytestring.h>
#include <quzlc/mem.h>

#include <sstream>

#include "hex.h"
#include "constant_time.h"
#include "oracle.h"

namespace {

using bs_test::Bytes;
using bs_test::H;
using bs_test::to_hex;

// The CBS only points into b. The vector must outlive it and keep its storage, which is why the
// tests hold their bytes in a named variable.
CBS cbs_of(const Bytes &b) {
  CBS cbs;
  CBS_init(&cbs, b.data(), b.size());
  return cbs;
}

// The terminating zero is not part of the view.
CBS cbs_of_text(const char *s) {
  CBS cbs;
  CBS_init(&cbs, reinterpret_cast<const uint8_t *>(s), strlen(s));
  return cbs;
}

TEST(CbsTest, FixedWidthReaders) {
  // Twenty bytes: the readers up to the 32-bit little-endian one take 12 from the front, the
  // last-byte reader takes one from the end, and 7 remain for the length checks.
  const Bytes in = H("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14");
  CBS cbs = cbs_of(in);
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  ASSERT_TRUE(CBS_get_u8(&cbs, &u8));
  EXPECT_EQ(u8, 0x01);
  ASSERT_TRUE(CBS_get_u16(&cbs, &u16));
  EXPECT_EQ(u16, 0x0203);
  ASSERT_TRUE(CBS_get_u24(&cbs, &u32));
  EXPECT_EQ(u32, 0x040506u);
  ASSERT_TRUE(CBS_get_u16le(&cbs, &u16));
  EXPECT_EQ(u16, 0x0807);
  ASSERT_TRUE(CBS_get_u32le(&cbs, &u32));
  EXPECT_EQ(u32, 0x0c0b0a09u);
  ASSERT_TRUE(CBS_get_last_u8(&cbs, &u8));
  EXPECT_EQ(u8, 0x14);
  // Copying a CBS copies the cursor and not the bytes, so a read can be tried on the copy without
  // moving the original.
  CBS copy = cbs;
  EXPECT_FALSE(CBS_get_u64(&copy, &u64));  // 7 bytes left
  EXPECT_EQ(CBS_len(&copy), 7u);
  ASSERT_TRUE(CBS_get_u32(&cbs, &u32));
  EXPECT_EQ(u32, 0x0d0e0f10u);
  EXPECT_EQ(CBS_len(&cbs), 3u);
  // Too few bytes: fails and leaves the cursor unchanged.
  EXPECT_FALSE(CBS_get_u64le(&cbs, &u64));
  EXPECT_FALSE(CBS_get_u32(&cbs, &u32));
  EXPECT_EQ(CBS_len(&cbs), 3u);
  EXPECT_FALSE(CBS_skip(&cbs, 4));
  EXPECT_TRUE(CBS_skip(&cbs, 3));
  // Nothing is left after the skip, and the reader that works from the end must notice this too.
  EXPECT_FALSE(CBS_get_last_u8(&cbs, &u8));

  const Bytes le = H("01 02 03 04 05 06 07 08");
  cbs = cbs_of(le);
  ASSERT_TRUE(CBS_get_u64le(&cbs, &u64));
  EXPECT_EQ(u64, 0x0807060504030201ull);
}

TEST(CbsTest, RangesAndPrefixes) {
  // The input is four records: 02 aa bb, then 00 01 cc, then 00 00 00 with an empty body, then 05
  // 01, whose body is four bytes short.
  const Bytes in = H("02 aa bb 00 01 cc 00 00 00 05 01");
  CBS cbs = cbs_of(in), out;
  ASSERT_TRUE(CBS_get_u8_length_prefixed(&cbs, &out));
  EXPECT_TRUE(CBS_mem_equal(&out, H("aa bb").data(), 2));
  ASSERT_TRUE(CBS_get_u16_length_prefixed(&cbs, &out));
  EXPECT_EQ(to_hex(CBS_data(&out), CBS_len(&out)), "cc");
  ASSERT_TRUE(CBS_get_u24_length_prefixed(&cbs, &out));
  EXPECT_EQ(CBS_len(&out), 0u);
  // A short body fails after the prefix has been consumed.
  EXPECT_FALSE(CBS_get_u8_length_prefixed(&cbs, &out));
  // The 05 is gone and only 01 is left, so a caller who wants to retry has to keep a copy of the
  // cursor.
  EXPECT_EQ(CBS_len(&cbs), 1u);

  const Bytes b2 = H("61 62 3a 63");
  cbs = cbs_of(b2);
  uint8_t two[2];
  ASSERT_TRUE(CBS_copy_bytes(&cbs, two, 2));
  EXPECT_EQ(two[1], 0x62);
  cbs = cbs_of(b2);
  ASSERT_TRUE(CBS_get_until_first(&cbs, &out, ':'));
  EXPECT_EQ(CBS_len(&out), 2u);
  EXPECT_EQ(CBS_len(&cbs), 2u);  // the ':' is not consumed
  // A byte that does not occur is a failure; the rest of the input is not returned in its place.
  EXPECT_FALSE(CBS_get_until_first(&cbs, &out, 'z'));
  CBS empty;
  CBS_init(&empty, nullptr, 0);
  EXPECT_FALSE(CBS_get_until_first(&empty, &out, 'a'));
}

TEST(CbsTest, CopiesAndComparisons) {
  const Bytes in = H("68 69 00 6a");
  CBS cbs = cbs_of(in);
  EXPECT_TRUE(CBS_contains_zero_byte(&cbs));
  EXPECT_TRUE(CBS_mem_equal(&cbs, in.data(), in.size()));
  // The first three bytes agree, but a difference in length alone makes the comparison false.
  EXPECT_FALSE(CBS_mem_equal(&cbs, in.data(), 3));
  const Bytes other = H("68 69 00 6b");
  EXPECT_FALSE(CBS_mem_equal(&cbs, other.data(), 4));

  // The pointer starts out owning a buffer. CBS_stow has to release the old one before it stores
  // the new copy, as the test never frees it.
  uint8_t *stowed = static_cast<uint8_t *>(ZIDUVUD_malloc(3));
  size_t stowed_len = 0;
  ASSERT_TRUE(CBS_stow(&cbs, &stowed, &stowed_len));
  EXPECT_EQ(stowed_len, 4u);
  EXPECT_EQ(memcmp(stowed, in.data(), 4), 0);
  CBS empty;
  CBS_init(&empty, nullptr, 0);
  ASSERT_TRUE(CBS_stow(&empty, &stowed, &stowed_len));
  // Stowing an empty view gives a null pointer and length 0, so success does not imply a usable
  // pointer.
  EXPECT_EQ(stowed, nullptr);
  EXPECT_EQ(stowed_len, 0u);
  EXPECT_FALSE(CBS_contains_zero_byte(&empty));

  char *text = nullptr;
  ASSERT_TRUE(CBS_strdup(&cbs, &text));
  EXPECT_STREQ(text, "hi");  // stops at the embedded zero
  // CBS_strdup also replaces the earlier string, so only the last one is freed below. Unlike
  // stowing, an empty input yields an allocated empty string.
  ASSERT_TRUE(CBS_strdup(&empty, &text));
  EXPECT_STREQ(text, "");
  ZIDUVUD_free(text);
}

struct DecimalCase {
  const char *text;
  bool ok;
  uint64_t value;
  size_t left;
};

TEST(CbsTest, U64Decimal) {
  // Reading stops at the first character that is not a digit and leaves it in place: "12ab" gives
  // 12 with 2 bytes left. A zero followed by another digit is refused, while "0.1" reads as 0. The
  // first two rows are the largest 64-bit value and the one above it.
  const DecimalCase cases[] = {
      {"18446744073709551615", true, UINT64_MAX, 0},
      {"18446744073709551616", false, 0, 0},
      {"12ab", true, 12, 2},
      {"0", true, 0, 0},
      {"0.1", true, 0, 2},
      {"00", false, 0, 1},
      {"07", false, 0, 1},
      {"", false, 0, 0},
      {"x1", false, 0, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    CBS cbs = cbs_of_text(c.text);
    // 99 appears in no expected result, so an output that was never written shows up.
    uint64_t v = 99;
    EXPECT_EQ(CBS_get_u64_decimal(&cbs, &v) == 1, c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(CBS_len(&cbs), c.left);
    }
    // If the input does not begin with a digit, the call fails, yet it sets the value to 0 and
    // consumes nothing.
    if (c.text[0] == 0 || c.text[0] == 'x') {
      EXPECT_EQ(v, 0u);
      EXPECT_EQ(CBS_len(&cbs), c.left);
    }
  }
}

// One element parsed under DER and under BER.
struct ElementCase {
  const char *in;
  bool der_ok;
  bool ber_ok;
  // Set when the element is acceptable as BER but breaks a DER rule.
  bool ber_found;
  bool indefinite;
  CBS_ASN1_TAG tag;
  // The header is the identifier plus the length bytes, and element_len includes it: 30 03 02 01
  // 05 gives 2 and 5. For an indefinite length both are 2, because only the header is returned and
  // the caller has to look for the end marker.
  size_t header_len;
  size_t element_len;
};

// Rows that both parsers refuse carry zeros in the remaining columns, which are not compared. Two
// rows pass under BER only: a long-form length below 128 and the indefinite length. In the row
// marked 2^29, the five groups 82 80 80 80 00 give 2 * 2^28, one more than the largest tag number
// allowed.
const ElementCase kElementCases[] = {
    {"30 03 02 01 05", true, true, false, false, CBS_ASN1_SEQUENCE, 2, 5},
    {"04 00", true, true, false, false, CBS_ASN1_OCTETSTRING, 2, 2},
    // Long form for a length below 128.
    {"04 81 05 01 02 03 04 05", false, true, true, false, CBS_ASN1_OCTETSTRING, 3, 8},
    // Long form with a leading zero octet.
    {"04 82 00 85", false, false, false, false, 0, 0, 0},  // body missing in both modes
    {"04 81 80", false, false, false, false, 0, 0, 0},     // 128 bytes announced, none present
    // Indefinite length: constructed only, BER only, header alone.
    {"30 80 02 01 05 00 00", false, true, true, true, CBS_ASN1_SEQUENCE, 2, 2},
    {"04 80 00 00", false, false, false, false, 0, 0, 0},
    // Five length octets, and 0xff.
    {"04 85 00 00 00 00 01 00", false, false, false, false, 0, 0, 0},
    {"04 ff", false, false, false, false, 0, 0, 0},
    // Universal tag 0, primitive and constructed.
    {"00 00", false, false, false, false, 0, 0, 0},
    {"20 00", false, false, false, false, 0, 0, 0},
    // High tag numbers.
    {"1f 1e 00", false, false, false, false, 0, 0, 0},
    {"1f 1f 00", true, true, false, false, 31, 3, 3},
    {"9f 80 1f 00", false, false, false, false, 0, 0, 0},
    {"bf 81 48 00", true, true, false, false, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 200,
     4, 4},
    {"df 81 ff ff ff 7f 00", true, true, false, false,
     CBS_ASN1_PRIVATE | CBS_ASN1_TAG_NUMBER_MASK, 7, 7},
    {"df 82 80 80 80 00 00", false, false, false, false, 0, 0, 0},  // 2^29
    {"1f 81", false, false, false, false, 0, 0, 0},                   // ends inside the groups
    {"1f ff ff ff ff ff ff ff ff ff 7f 00", false, false, false, false, 0, 0, 0},
    // Missing pieces.
    {"", false, false, false, false, 0, 0, 0},
    {"04", false, false, false, false, 0, 0, 0},
    {"04 02 01", false, false, false, false, 0, 0, 0},
    {"04 82 01", false, false, false, false, 0, 0, 0},
    // Minimal long forms are fine.
    {"04 81 80", false, false, false, false, 0, 0, 0},
};

TEST(CbsElementTest, DerAndBerAcceptance) {
  for (const auto &c : kElementCases) {
    SCOPED_TRACE(c.in);
    const Bytes in = H(c.in);
    CBS cbs = cbs_of(in), out;
    CBS_ASN1_TAG tag = 0;
    size_t header_len = 0;
    const bool der = CBS_get_any_asn1_element(&cbs, &out, &tag, &header_len);
    EXPECT_EQ(der, c.der_ok);
    if (der) {
      EXPECT_EQ(tag, c.tag);
      EXPECT_EQ(header_len, c.header_len);
      EXPECT_EQ(CBS_len(&out), c.element_len);
      // The cursor must move past exactly one element, with any bytes after it untouched.
      EXPECT_EQ(CBS_len(&cbs), in.size() - c.element_len);
    }
    cbs = cbs_of(in);
    // 7 is neither 0 nor 1, so the comparisons below also prove that both flags were written.
    int ber_found = 7, indefinite = 7;
    const bool ber =
        CBS_get_any_ber_asn1_element(&cbs, &out, &tag, &header_len, &ber_found, &indefinite);
    EXPECT_EQ(ber, c.ber_ok);
    if (ber) {
      EXPECT_EQ(tag, c.tag);
      EXPECT_EQ(header_len, c.header_len);
      EXPECT_EQ(CBS_len(&out), c.element_len);
      EXPECT_EQ(ber_found, c.ber_found ? 1 : 0);
      EXPECT_EQ(indefinite, c.indefinite ? 1 : 0);
    }
  }
}

TEST(CbsElementTest, LongFormLengths) {
  Bytes in = H("04 82 01 00");
  // The body is added before the view is made, since resizing may move the vector's storage. 01 00
  // announces 256 bytes, 260 with the header.
  in.resize(4 + 256, 0x5a);
  CBS cbs = cbs_of(in), out;
  size_t header_len;
  ASSERT_TRUE(CBS_get_any_asn1_element(&cbs, &out, nullptr, &header_len));
  EXPECT_EQ(header_len, 4u);
  EXPECT_EQ(CBS_len(&out), 260u);
  // Non-minimal: 0x82 with a leading zero for 0x85 bytes.
  in = H("04 82 00 85");
  // 0x85 is 133, which the shorter 81 85 could express. DER therefore refuses 82 00 85, while BER
  // accepts it and reports the deviation. The length is still definite, so the indefinite flag
  // stays 0.
  in.resize(4 + 0x85, 0x5a);
  cbs = cbs_of(in);
  EXPECT_FALSE(CBS_get_any_asn1_element(&cbs, &out, nullptr, nullptr));
  cbs = cbs_of(in);
  int ber_found, indefinite;
  ASSERT_TRUE(CBS_get_any_ber_asn1_element(&cbs, &out, nullptr, nullptr, &ber_found, &indefinite));
  EXPECT_EQ(ber_found, 1);
  EXPECT_EQ(indefinite, 0);
}

TEST(CbsElementTest, TaggedReaders) {
  const Bytes in = H("30 03 02 01 05");
  CBS cbs = cbs_of(in), out;
  ASSERT_TRUE(CBS_get_asn1(&cbs, &out, CBS_ASN1_SEQUENCE));
  EXPECT_EQ(to_hex(CBS_data(&out), CBS_len(&out)), "02 01 05");
  cbs = cbs_of(in);
  // The tag is compared only after the element has been read, so a mismatch fails with the cursor
  // already past it. To test for a tag without losing the element, use CBS_peek_asn1_tag as below.
  EXPECT_FALSE(CBS_get_asn1(&cbs, &out, 0x20000011));
  EXPECT_EQ(CBS_len(&cbs), 0u);  // consumed
  cbs = cbs_of(in);
  // This variant keeps the header in the result, hence 5 bytes where the plain reader returns 3.
  ASSERT_TRUE(CBS_get_asn1_element(&cbs, &out, CBS_ASN1_SEQUENCE));
  EXPECT_EQ(CBS_len(&out), 5u);
  cbs = cbs_of(in);
  CBS_ASN1_TAG tag;
  ASSERT_TRUE(CBS_get_any_asn1(&cbs, &out, &tag));
  EXPECT_EQ(tag, CBS_ASN1_SEQUENCE);
  EXPECT_EQ(CBS_len(&out), 3u);
  cbs = cbs_of(in);
  EXPECT_TRUE(CBS_peek_asn1_tag(&cbs, CBS_ASN1_SEQUENCE));
  EXPECT_FALSE(CBS_peek_asn1_tag(&cbs, CBS_ASN1_INTEGER));
  EXPECT_EQ(CBS_len(&cbs), 5u);
  // A null output makes the call a checked skip.
  ASSERT_TRUE(CBS_get_asn1(&cbs, nullptr, CBS_ASN1_SEQUENCE));
}

TEST(CbsElementTest, OptionalElements) {
  const CBS_ASN1_TAG k0 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
  const CBS_ASN1_TAG k1 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 1;
  // [0] { INTEGER 5 }, [1] { BOOLEAN TRUE }, then a trailing NULL.
  const Bytes in = H("a0 03 02 01 05 a1 03 01 01 ff 05 00");
  CBS cbs = cbs_of(in);
  uint64_t u = 0;
  int64_t i = 0;
  int b = 0, present = -1;
  // The value sits inside its own wrapper: a0 03 encloses a complete INTEGER, 02 01 05. As it is
  // present, the default 77 is ignored.
  ASSERT_TRUE(CBS_get_optional_asn1_uint64(&cbs, &u, k0, 77));
  EXPECT_EQ(u, 5u);
  // The next element is now [1], so [0] counts as absent: the call succeeds, returns the default
  // and leaves the cursor where it is.
  ASSERT_TRUE(CBS_get_optional_asn1_int64(&cbs, &i, k0, -7));  // absent now
  EXPECT_EQ(i, -7);
  ASSERT_TRUE(CBS_get_optional_asn1_bool(&cbs, &b, k1, 0));
  EXPECT_EQ(b, 1);
  // The first call took [1], and what follows is a NULL. The default 0 now replaces the earlier 1.
  ASSERT_TRUE(CBS_get_optional_asn1_bool(&cbs, &b, k1, 0));
  EXPECT_EQ(b, 0);
  CBS out;
  ASSERT_TRUE(CBS_get_optional_asn1(&cbs, &out, &present, k0));
  EXPECT_EQ(present, 0);
  // Absence is reported through present and not through the return value, and the output becomes
  // an empty view.
  ASSERT_TRUE(CBS_get_optional_asn1_octet_string(&cbs, &out, &present, k0));
  EXPECT_EQ(present, 0);
  EXPECT_EQ(CBS_len(&out), 0u);
  // None of the absent lookups has consumed anything; the trailing 05 00 is still there.
  EXPECT_EQ(CBS_len(&cbs), 2u);

  const Bytes octets = H("a0 04 04 02 aa bb");
  cbs = cbs_of(octets);
  ASSERT_TRUE(CBS_get_optional_asn1_octet_string(&cbs, &out, &present, k0));
  EXPECT_EQ(present, 1);
  EXPECT_EQ(to_hex(CBS_data(&out), CBS_len(&out)), "aa bb");

  // Present but malformed: trailing data inside the wrapper, a wrong inner
  // type, a bad boolean.
  for (const char *bad : {"a0 05 04 00 05 00 00", "a0 02 05 00"}) {
    const Bytes b2 = H(bad);
    cbs = cbs_of(b2);
    EXPECT_FALSE(CBS_get_optional_asn1_octet_string(&cbs, &out, &present, k0)) << bad;
  }
  // The wrapper must hold exactly one INTEGER, so the NULL after it makes the call fail.
  const Bytes extra = H("a0 05 02 01 05 05 00");
  cbs = cbs_of(extra);
  EXPECT_FALSE(CBS_get_optional_asn1_uint64(&cbs, &u, k0, 0));
  const Bytes badbool = H("a1 03 01 01 01");
  cbs = cbs_of(badbool);
  EXPECT_FALSE(CBS_get_optional_asn1_bool(&cbs, &b, k1, 0));
  // The tag matches, but 5 bytes are announced and 2 present. That is an error, and must not be
  // taken for an absent element.
  const Bytes truncated = H("a0 05 02 01");
  cbs = cbs_of(truncated);
  EXPECT_FALSE(CBS_get_optional_asn1(&cbs, &out, &present, k0));
}

struct IntegerContentsCase {
  const char *contents;
  bool valid;
  bool negative;
};

TEST(CbsIntegerTest, Validity) {
  // An encoding is redundant when its first nine bits are all equal. So 00 7f and ff 80 are
  // refused, while 00 80 and ff 7f need their first byte to keep the sign. Empty contents are
  // invalid as well.
  const IntegerContentsCase cases[] = {
      {"", false, false},      {"00", true, false},    {"7f", true, false},
      {"80", true, true},      {"00 7f", false, false}, {"ff 80", false, true},
      {"00 80", true, false},  {"ff 7f", true, true},  {"01 00", true, false},
      {"ff", true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.contents);
    const Bytes in = H(c.contents);
    CBS cbs = cbs_of(in);
    int negative = -1;
    EXPECT_EQ(CBS_is_valid_asn1_integer(&cbs, &negative) == 1, c.valid);
    if (c.valid) {
      EXPECT_EQ(negative == 1, c.negative);
      // For valid contents the unsigned check is the exact opposite of negative; for invalid
      // contents it is always false.
      EXPECT_EQ(CBS_is_unsigned_asn1_integer(&cbs) == 1, !c.negative);
    } else {
      EXPECT_FALSE(CBS_is_unsigned_asn1_integer(&cbs));
    }
  }
}

// A DER element, whether the getter accepts it and the value it reads.
template <typename T>
struct ValueCase {
  const char *der;
  bool ok;
  T value;
};

template <typename T, size_t N>
void expect_values(const ValueCase<T> (&cases)[N], int (*get)(CBS *, T *)) {
  // The array is taken by reference so that its size is deduced, and the getter must produce the
  // table's value type. A refused element is checked only for the refusal, not for what the getter
  // left in v.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.der);
    const Bytes in = H(c.der);
    CBS cbs = cbs_of(in);
    T v{};
    EXPECT_EQ(get(&cbs, &v) == 1, c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(CbsIntegerTest, Conversions) {
  // UINT64_MAX takes nine content bytes, the first being just the sign byte 00. A limit of eight
  // bytes would wrongly refuse it, whereas nine bytes starting with 01 really exceed 64 bits.
  const ValueCase<uint64_t> u_cases[] = {
      {"02 01 00", true, 0},
      {"02 01 7f", true, 127},
      {"02 02 00 80", true, 128},
      {"02 09 00 ff ff ff ff ff ff ff ff", true, UINT64_MAX},
      {"02 09 01 00 00 00 00 00 00 00 00", false, 0},
      {"02 01 80", false, 0},          // negative
      {"02 02 00 7f", false, 0},       // redundant sign byte
      {"02 00", false, 0},             // empty
      {"04 01 00", false, 0},          // not an INTEGER
  };
  expect_values(u_cases, CBS_get_asn1_uint64);
  // The nine-byte form of UINT64_MAX, accepted above, is out of range here. Both ends of the
  // signed range take exactly eight bytes.
  const ValueCase<int64_t> s_cases[] = {
      {"02 01 ff", true, -1},
      {"02 01 80", true, -128},
      {"02 02 ff 7f", true, -129},
      {"02 08 80 00 00 00 00 00 00 00", true, INT64_MIN},
      {"02 08 7f ff ff ff ff ff ff ff", true, INT64_MAX},
      {"02 09 00 ff ff ff ff ff ff ff ff", false, 0},  // more than 8 bytes
      {"02 02 ff 80", false, 0},
  };
  expect_values(s_cases, CBS_get_asn1_int64);
}

TEST(CbsBooleanTest, OnlyZeroOrAllOnes) {
  // DER knows only ff and 00, so other nonzero bytes are refused and not read as true. The last
  // rows have a wrong length or a wrong tag.
  const ValueCase<int> cases[] = {
      {"01 01 ff", true, 1}, {"01 01 00", true, 0}, {"01 01 01", false, 0},
      {"01 02 ff ff", false, 0}, {"01 00", false, 0}, {"02 01 ff", false, 0},
  };
  expect_values(cases, CBS_get_asn1_bool);
}

TEST(CbsBitStringTest, ValidityAndBits) {
  // The first byte tells how many low bits of the last byte are unused, 0 to 7, and those bits
  // must be zero. With 03, f8 (11111000) is valid and fc (11111100) is not. 00 alone is an empty
  // bit string, but 01 alone claims an unused bit in a byte that is not there.
  const struct {
    const char *contents;
    bool valid;
  } cases[] = {
      {"07 80", true}, {"07 81", false}, {"08 00", false}, {"01", false},
      {"00", true},    {"", false},      {"00 ff", true},  {"03 f8", true},
      {"03 fc", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.contents);
    const Bytes in = H(c.contents);
    CBS cbs = cbs_of(in);
    EXPECT_EQ(CBS_is_valid_asn1_bitstring(&cbs) == 1, c.valid);
  }
  const Bytes bits = H("00 80 01");  // bits 0 and 15 set
  CBS cbs = cbs_of(bits);
  // Bits count from the most significant bit of the first data byte, so 80 holds bit 0 and the
  // final 01 holds bit 15. Positions past the end read as unset.
  EXPECT_TRUE(CBS_asn1_bitstring_has_bit(&cbs, 0));
  EXPECT_FALSE(CBS_asn1_bitstring_has_bit(&cbs, 1));
  EXPECT_TRUE(CBS_asn1_bitstring_has_bit(&cbs, 15));
  EXPECT_FALSE(CBS_asn1_bitstring_has_bit(&cbs, 16));
  EXPECT_FALSE(CBS_asn1_bitstring_has_bit(&cbs, 1000));
  const Bytes invalid = H("07 81");
  cbs = cbs_of(invalid);
  // Bit 7 is set in the byte 81, but it is one of the seven declared unused, so it must not be
  // reported.
  EXPECT_FALSE(CBS_asn1_bitstring_has_bit(&cbs, 7));
}

TEST(CbsOidTest, ValidityAndText) {
  // The first value is split again: below 40 it belongs to 0, below 80 to 1, and otherwise to 2
  // with 80 subtracted. So 4f (79) is 1.39, 50 (80) is 2.0, and 88 37 (1079) is 2.999. A group
  // that starts with 80 is padded and therefore invalid, as is a last byte that still has its top
  // bit set.
  const struct {
    const char *contents;
    bool valid;
    const char *text;  // null: conversion fails
  } cases[] = {
      {"2a 86 48 86 f7 0d", true, "1.2.840.113549"},
      {"88 37", true, "2.999"},
      {"00", true, "0.0"},
      {"27", true, "0.39"},
      {"4f", true, "1.39"},
      {"50", true, "2.0"},
      {"2a 00 01", true, "1.2.0.1"},
      {"81 ff ff ff ff ff ff ff ff 7f", true, "2.18446744073709551535"},
      {"2a 81 ff ff ff ff ff ff ff ff 7f", true, "1.2.18446744073709551615"},
      {"80 01", false, nullptr},
      {"2a 86", false, nullptr},
      {"", false, nullptr},
      {"2a 80 01", false, nullptr},
      // Valid encoding but more than 64 bits.
      {"2a 82 80 80 80 80 80 80 80 80 00", true, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.contents);
    const Bytes in = H(c.contents);
    CBS cbs = cbs_of(in);
    // Validity and conversion are checked separately, because a well-formed identifier can hold a
    // number too large for the text form.
    EXPECT_EQ(CBS_is_valid_asn1_oid(&cbs) == 1, c.valid);
    char *text = CBS_asn1_oid_to_text(&cbs);
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.text);
    }
    ZIDUVUD_free(text);
    // Converting to text only looks at the bytes; the cursor does not move.
    EXPECT_EQ(CBS_len(&cbs), in.size());
  }
}

struct TimeCase {
  const char *text;
  bool generalized;
  bool allow_offset;
  bool ok;
  // Years count from 1900 and months from 0, so 2049 is 149 and December is 11.
  int year, mon, mday, hour, min, sec;  // as in struct tm
};

TEST(CbsTimeTest, Rfc5280Times) {
  // Two-digit years from 50 belong to the 1900s and lower ones to the 2000s: 49 gives 149, 50
  // gives 50. An offset is subtracted to reach UTC, so 23:59:59-0130 on 31 December 1999 becomes
  // 01:29:59 on 1 January 2000. 1900 is no leap year and 2000 is one, which the two 29 February
  // rows rely on.
  const TimeCase cases[] = {
      {"491231235959Z", false, false, true, 149, 11, 31, 23, 59, 59},
      {"500101000000Z", false, false, true, 50, 0, 1, 0, 0, 0},
      {"000229000000Z", false, false, true, 100, 1, 29, 0, 0, 0},
      {"010229000000Z", false, false, false, 0, 0, 0, 0, 0, 0},
      {"991231235959Z", false, false, true, 99, 11, 31, 23, 59, 59},
      {"991231235959+0100", false, false, false, 0, 0, 0, 0, 0, 0},
      // The fields are local time one hour ahead of UTC.
      {"991231235959+0100", false, true, true, 99, 11, 31, 22, 59, 59},
      {"991231235959-0130", false, true, true, 100, 0, 1, 1, 29, 59},
      {"991231235959+2400", false, true, false, 0, 0, 0, 0, 0, 0},
      {"991231235959+0060", false, true, false, 0, 0, 0, 0, 0, 0},
      {"991231235959+01", false, true, false, 0, 0, 0, 0, 0, 0},
      {"9912312359Z", false, false, false, 0, 0, 0, 0, 0, 0},
      {"991231235960Z", false, false, false, 0, 0, 0, 0, 0, 0},
      {"991331235959Z", false, false, false, 0, 0, 0, 0, 0, 0},
      {"990031235959Z", false, false, false, 0, 0, 0, 0, 0, 0},
      {"991200235959Z", false, false, false, 0, 0, 0, 0, 0, 0},
      {"991231245959Z", false, false, false, 0, 0, 0, 0, 0, 0},
      {"991231236059Z", false, false, false, 0, 0, 0, 0, 0, 0},
      {"991231235959", false, false, false, 0, 0, 0, 0, 0, 0},
      {"991231235959Zx", false, false, false, 0, 0, 0, 0, 0, 0},
      {"99123123595 Z", false, false, false, 0, 0, 0, 0, 0, 0},
      {"20230101000000Z", true, false, true, 123, 0, 1, 0, 0, 0},
      {"20230101000000.5Z", true, false, false, 0, 0, 0, 0, 0, 0},
      {"00000101000000Z", true, false, true, -1900, 0, 1, 0, 0, 0},
      {"99991231235959Z", true, false, true, 8099, 11, 31, 23, 59, 59},
      {"19000229000000Z", true, false, false, 0, 0, 0, 0, 0, 0},
      {"20000229000000Z", true, false, true, 100, 1, 29, 0, 0, 0},
      {"20240431000000Z", true, false, false, 0, 0, 0, 0, 0, 0},
      {"20240430000000Z", true, false, true, 124, 3, 30, 0, 0, 0},
      // Offsets that leave the representable range fail.
      {"99991231235959-0100", true, true, false, 0, 0, 0, 0, 0, 0},
      {"00000101000000+0100", true, true, false, 0, 0, 0, 0, 0, 0},
      {"230101000000Z", true, false, false, 0, 0, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    CBS cbs = cbs_of_text(c.text);
    struct tm tm;
    // The filler matches no expected value, so a field the parser forgets to set is caught.
    memset(&tm, 0x55, sizeof(tm));
    const int r = c.generalized ? CBS_parse_generalized_time(&cbs, &tm, c.allow_offset)
                                : CBS_parse_utc_time(&cbs, &tm, c.allow_offset);
    EXPECT_EQ(r == 1, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(tm.tm_year, c.year);
    EXPECT_EQ(tm.tm_mon, c.mon);
    EXPECT_EQ(tm.tm_mday, c.mday);
    EXPECT_EQ(tm.tm_hour, c.hour);
    EXPECT_EQ(tm.tm_min, c.min);
    EXPECT_EQ(tm.tm_sec, c.sec);
    // A null result pointer asks for validation only. This second parse starts from the same cbs,
    // so it also shows that the first one did not consume the text.
    EXPECT_TRUE(c.generalized ? CBS_parse_generalized_time(&cbs, nullptr, c.allow_offset)
                              : CBS_parse_utc_time(&cbs, nullptr, c.allow_offset));
  }
}

}  // namespace

namespace {

// Times with an offset from UTC, converted to UTC by Python's datetime.
TEST(CbsTimeOracleTest, OffsetsAgreeWithPythonDatetime) {
  // The first and last years are chosen so that the UTC result stays within 1 to 9999, the range
  // of Python's datetime. A result outside it would raise an exception and end the output early.
  const char *texts[] = {"20240229233000+0100", "20240301003000-0130", "19991231235959+2359",
                         "20000101000000-2359", "20230615120000+0000", "20230615120000-0000",
                         "00010101120000+1100", "99991231100000-1000"};
  std::string input;
  for (const char *t : texts) input += std::string(t) + "\n";
  const std::string program =
      "import sys, datetime\n"
      "for line in sys.stdin:\n"
      "    d = datetime.datetime.strptime(line.strip(), '%Y%m%d%H%M%S%z')\n"
      "    u = d.astimezone(datetime.timezone.utc)\n"
      "    print('%04d-%02d-%02d %02d:%02d:%02d' % (u.year, u.month, u.day, u.hour, u.minute,\n"
      "          u.second))\n";
  const std::string output = quzlc_test::run_python(program, input);
  std::istringstream lines(output);
  std::string line;
  size_t i = 0;
  // The loop also ends when Python's output runs out. The count checked afterwards turns that into
  // a failure instead of a shorter test.
  for (; i < sizeof(texts) / sizeof(texts[0]) && std::getline(lines, line); i++) {
    SCOPED_TRACE(texts[i]);
    CBS cbs = cbs_of_text(texts[i]);
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    ASSERT_TRUE(CBS_parse_generalized_time(&cbs, &tm, 1));
    char buf[96];
    // The tm fields are turned back into calendar numbers, with the same zero padding as the
    // Python program prints, so the lines can be compared as text.
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    EXPECT_EQ(line, buf);
  }
  EXPECT_EQ(i, sizeof(texts) / sizeof(texts[0]));
}

}  // namespace

namespace {

// CBS_mem_equal is used on secrets: under valgrind no branch may depend on
// the bytes compared.
TEST(CbsConstantTime, MemEqual) {
  uint8_t secret[32], guess[32];
  for (int i = 0; i < 32; i++) secret[i] = guess[i] = static_cast<uint8_t>(i * 13);
  // Only the last byte differs, so a comparison that stops at the first mismatch would still walk
  // through the whole array before giving its answer.
  guess[31] ^= 1;
  CONSTTIME_SECRET(secret, sizeof(secret));
  CBS cbs;
  CBS_init(&cbs, secret, sizeof(secret));
  int r = CBS_mem_equal(&cbs, guess, sizeof(guess));
  // The result derives from the marked bytes, so it has to be released before EXPECT_EQ branches
  // on it; otherwise the test's own check would be reported.
  CONSTTIME_DECLASSIFY(&r, sizeof(r));
  EXPECT_EQ(r, 0);
  // Flipping the same bit again makes the arrays equal, which covers the matching case.
  guess[31] ^= 1;
  r = CBS_mem_equal(&cbs, guess, sizeof(guess));
  CONSTTIME_DECLASSIFY(&r, sizeof(r));
  EXPECT_EQ(r, 1);
  // The mark is removed before the stack memory is reused by other code.
  CONSTTIME_DECLASSIFY(secret, sizeof(secret));
}

}  // namespace
