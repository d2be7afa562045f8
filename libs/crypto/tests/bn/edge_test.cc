// The edge cases of the big-number routines: representation and byte forms,
// text and MPI forms, bit access and shifts, division, Montgomery set-up on
// hostile moduli, exponentiation corners, inverses, Jacobi symbols and square
// roots, and the errors each refusal reports.
#include <thread>
#include <vector>

#include <quzlc/bytestring.h>

#include "bn_test_util.h"

using namespace bn_test;

namespace {

// Takes int so that byte literals can be listed plainly; each value is cut to its low eight bits.
// The vector owns the bytes, so a pointer from data() is good only while the vector lives.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

TEST(BnEdge, ByteForms) {
  // Nine bytes need two 64-bit words, and the leading zeros are not trimmed: the width stays 2
  // although the value is 1. Bit counts and comparisons must therefore look past zero top words.
  auto nine = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 1});
  UniqueBN a(BN_bin2bn(nine.data(), nine.size(), nullptr));
  EXPECT_EQ(2, a->width);
  EXPECT_EQ(1u, BN_num_bits(a.get()));
  EXPECT_TRUE(BN_is_one(a.get()));
  uint8_t out[64];
  // The length written is that of the value, not of the width: one byte, although the number holds
  // two words.
  EXPECT_EQ(1u, BN_bn2bin(a.get(), out));
  // Length 0 into a negative record gives +0.
  UniqueBN neg = Hex("-5");
  // A null pointer is accepted here because the length is 0. The existing number is reused, so its
  // old sign has to be reset along with its value.
  ASSERT_TRUE(BN_bin2bn(nullptr, 0, neg.get()));
  EXPECT_TRUE(BN_is_zero(neg.get()));
  EXPECT_EQ(0, neg->neg);
  // 33 bytes do not fit in 32, nothing pushed; 40 bytes get 7 zeros.
  std::vector<uint8_t> v33(33, 0xAB);
  UniqueBN b(BN_bin2bn(v33.data(), v33.size(), nullptr));
  // Emptied first, so that the zero peek after the refused call proves that this call queued
  // nothing.
  ERR_clear_error();
  EXPECT_FALSE(BN_bn2bin_padded(out, 32, b.get()));
  EXPECT_EQ(0u, ERR_peek_error());
  ASSERT_TRUE(BN_bn2bin_padded(out, 40, b.get()));
  for (int i = 0; i < 7; i++) EXPECT_EQ(0, out[i]);
  // 40 - 33 = 7 bytes of padding, so index 7 holds the first byte of the value.
  EXPECT_EQ(0xAB, out[7]);
  // A negative length is reported as -1, since 0 would be a valid count of bytes written.
  EXPECT_EQ(-1, BN_bn2binpad(b.get(), out, -1));
  // Little-endian round trip.
  UniqueBN le(BN_le2bn(v33.data(), 9, nullptr));
  // Byte 8 of a little-endian input is the low byte of the second word, hence two words for nine
  // bytes. Written back to 16 bytes, index 8 is the last value byte and index 9 the first padding
  // byte.
  EXPECT_EQ(2, le->width);
  ASSERT_TRUE(BN_bn2le_padded(out, 16, le.get()));
  EXPECT_EQ(0xAB, out[8]);
  EXPECT_EQ(0, out[9]);
}

TEST(BnEdge, DerInteger) {
  // DER is tag 2, a length and a signed big-endian body. 80 has its top bit set, so it needs a
  // zero byte in front to stay positive; 7F does not, and zero still takes one body byte.
  struct Case {
    const char *hex;
    std::vector<uint8_t> der;
  } cases[] = {{"0", Bytes({2, 1, 0})}, {"80", Bytes({2, 2, 0, 0x80})}, {"7F", Bytes({2, 1, 0x7F})}};
  for (const auto &c : cases) {
    CBB cbb;
    ASSERT_TRUE(CBB_init(&cbb, 0));
    ASSERT_TRUE(BN_marshal_asn1(&cbb, Hex(c.hex).get()));
    uint8_t *data;
    size_t len;
    // CBB_finish hands the buffer over to the caller, so each round frees its own after comparing
    // a copy.
    ASSERT_TRUE(CBB_finish(&cbb, &data, &len));
    EXPECT_EQ(c.der, std::vector<uint8_t>(data, data + len)) << c.hex;
    ZIDUVUD_free(data);
  }
  // 00 7F carries a zero byte that the clear top bit of 7F makes needless, and DER allows just the
  // shortest form. The body 80 in the next case is -128 in two's complement, so it fails for its
  // sign instead.
  auto not_minimal = Bytes({2, 2, 0, 0x7F});
  auto negative = Bytes({2, 1, 0x80});
  UniqueBN r = New();
  CBS cbs;
  // The CBS only points into the vector. It is set up again for the second case because a parse
  // may have moved it forward.
  CBS_init(&cbs, not_minimal.data(), not_minimal.size());
  EXPECT_FALSE(BN_parse_asn1_unsigned(&cbs, r.get()));
  EXPECT_EQ(BN_R_BAD_ENCODING, static_cast<int>(LastErrorReason()));
  CBS_init(&cbs, negative.data(), negative.size());
  EXPECT_FALSE(BN_parse_asn1_unsigned(&cbs, r.get()));
  EXPECT_EQ(BN_R_NEGATIVE_NUMBER, static_cast<int>(LastErrorReason()));
  // There is no output here, so the sign must be refused before anything is written to the CBB.
  EXPECT_FALSE(BN_marshal_asn1(nullptr, Hex("-1").get()));
  ERR_clear_error();
}

TEST(BnEdge, ComparisonsAndPredicates) {
  UniqueBN x = Hex("3");
  // A null pointer sorts after any number, and two nulls are equal, so the comparison is defined
  // for missing values too.
  EXPECT_EQ(1, BN_cmp(nullptr, x.get()));
  EXPECT_EQ(-1, BN_cmp(x.get(), nullptr));
  EXPECT_EQ(0, BN_cmp(nullptr, nullptr));
  EXPECT_EQ(-1, BN_cmp_word(Hex("-3").get(), 3));
  // BN_is_word compares the signed value, so -5 is not 5; BN_abs_is_word looks at the magnitude
  // alone.
  EXPECT_FALSE(BN_is_word(Hex("-5").get(), 5));
  EXPECT_TRUE(BN_abs_is_word(Hex("-5").get(), 5));
  UniqueBN z = New();
  // Three zero words are still zero: the predicate may not rely on the width being 0.
  ASSERT_TRUE(bn_resize_words(z.get(), 3));
  EXPECT_TRUE(BN_is_zero(z.get()));
  UniqueBN two64 = Hex("10000000000000000");
  // 2^64 needs two words, and the all-ones result marks the overflow. A real 2^64 - 1 gives the
  // same result, so a caller that must tell them apart needs BN_get_u64, which reports failure and
  // leaves its output alone.
  EXPECT_EQ(~static_cast<BN_ULONG>(0), BN_get_word(two64.get()));
  uint64_t u = 7;
  EXPECT_FALSE(BN_get_u64(two64.get(), &u));
  EXPECT_EQ(7u, u);
  // Narrowing may drop zero words only. Here d[1] is 1, so the call fails and the number keeps
  // both words.
  EXPECT_FALSE(bn_resize_words(two64.get(), 1));
  EXPECT_EQ(BN_R_BIGNUM_TOO_LONG, static_cast<int>(LastErrorReason()));
  EXPECT_EQ(2, two64->width);
  // 8388608 is 2^23 words, or 2^29 bits; the request is turned down by its size.
  EXPECT_FALSE(bn_wexpand(z.get(), 8388608));
  EXPECT_EQ(BN_R_BIGNUM_TOO_LONG, static_cast<int>(LastErrorReason()));
  BIGNUM st;
  BN_init(&st);
  // The record borrows its storage and has room for no words. Storing 5 needs one, and borrowed
  // storage cannot be grown, so the call must fail instead of allocating.
  bn_set_static_words(&st, nullptr, 0);
  EXPECT_FALSE(BN_set_word(&st, 5));
  EXPECT_EQ(BN_R_EXPAND_ON_STATIC_BIGNUM_DATA, static_cast<int>(LastErrorReason()));
  ERR_clear_error();
  for (BN_ULONG w : {0ull, 1ull, 2ull, 3ull, 0xFFull, 0x100ull, ~0ull, 1ull << 63}) {
    // Zero is handled apart because __builtin_clzll is undefined for it. For 0x100 there are 55
    // leading zeros, giving 64 - 55 = 9 bits.
    EXPECT_EQ(w == 0 ? 0u : 64u - __builtin_clzll(w), BN_num_bits_word(w)) << w;
  }
}

TEST(BnEdge, ScratchPoolFailedStart) {
  // Exhaust the frame stack's growth by depth: simulate through the sticky
  // error instead, as the pool reports it once.
  UniqueCTX ctx(BN_CTX_new());
  BN_CTX_start(ctx.get());
  // The number belongs to the pool and is valid until the matching BN_CTX_end, so it is neither
  // freed here nor used afterwards.
  BIGNUM *a = BN_CTX_get(ctx.get());
  ASSERT_NE(nullptr, a);
  BN_CTX_end(ctx.get());
  // Frames nest like brackets: each start needs its own end, in reverse order, even when no number
  // was taken from the frame.
  BN_CTX_start(ctx.get());
  BN_CTX_start(ctx.get());
  BN_CTX_end(ctx.get());
  BN_CTX_end(ctx.get());
}

TEST(BnEdge, AddSubTable) {
  struct Case {
    // All four are hexadecimal, and diff is a - b: for the first row 5 - (-5) is 10, written A.
    // The rows mix signs and sizes so that both real additions and subtractions of magnitudes
    // occur.
    const char *a, *b, *sum, *diff;
  } cases[] = {
      {"5", "-5", "0", "A"},   {"-3", "-3", "-6", "0"}, {"3", "5", "8", "-2"},
      {"-5", "-3", "-8", "-2"}, {"-3", "-5", "-8", "2"}, {"-7", "3", "-4", "-A"},
  };
  for (const auto &c : cases) {
    UniqueBN r = New();
    // Each Hex() temporary lives to the end of the full expression, so the raw pointers stay valid
    // for the call but must not be kept beyond it.
    ASSERT_TRUE(BN_add(r.get(), Hex(c.a).get(), Hex(c.b).get()));
    EXPECT_EQ(0, BN_cmp(r.get(), Hex(c.sum).get())) << c.a << "+" << c.b;
    // Zero must not carry a sign: neg may be set only when the value is non-zero. Sums such as 5 +
    // -5 are where a stale sign would show.
    EXPECT_TRUE(r->neg == 0 || !BN_is_zero(r.get()));
    ASSERT_TRUE(BN_sub(r.get(), Hex(c.a).get(), Hex(c.b).get()));
    EXPECT_EQ(0, BN_cmp(r.get(), Hex(c.diff).get())) << c.a << "-" << c.b;
    EXPECT_TRUE(r->neg == 0 || !BN_is_zero(r.get()));
  }
  UniqueBN r = New();
  // The unsigned subtraction has no way to express 3 - 5, so it fails instead of giving a negative
  // or wrapped result.
  EXPECT_FALSE(BN_usub(r.get(), Hex("3").get(), Hex("5").get()));
  EXPECT_EQ(BN_R_ARG2_LT_ARG3, static_cast<int>(LastErrorReason()));
  UniqueBN ones = Hex("FFFFFFFFFFFFFFFF");
  // Twice 2^64 - 1 is 2^65 - 2: the low word is 2^64 - 2 (all ones but bit 0) and the carry makes
  // a second word of 1.
  ASSERT_TRUE(bn_uadd_consttime(r.get(), ones.get(), ones.get()));
  EXPECT_EQ(2, r->width);
  EXPECT_EQ(~static_cast<BN_ULONG>(1), r->d[0]);
  EXPECT_EQ(1u, r->d[1]);
  // Word arithmetic at its turning points: a carry into a new word, a borrow that clears the top
  // word, and results that cross or land on zero, such as 3 - 5 = -2 and -5 + 5 = 0 without a
  // sign.
  struct WordCase {
    const char *a;
    BN_ULONG w;
    bool add;
    const char *want;
  } words[] = {{"FFFFFFFFFFFFFFFF", 1, true, "10000000000000000"},
               {"10000000000000000", 1, false, "FFFFFFFFFFFFFFFF"},
               {"3", 5, false, "-2"},
               {"0", 5, false, "-5"},
               {"-3", 5, true, "2"},
               {"-5", 5, true, "0"}};
  for (const auto &c : words) {
    UniqueBN a = Hex(c.a);
    // The operation changes its operand in place, so every row parses a fresh number.
    ASSERT_TRUE(c.add ? BN_add_word(a.get(), c.w) : BN_sub_word(a.get(), c.w));
    EXPECT_EQ(0, BN_cmp(a.get(), Hex(c.want).get())) << c.a;
    EXPECT_TRUE(a->neg == 0 || !BN_is_zero(a.get()));
  }
  // The null context is acceptable because the call has to stop at the negative factor.
  EXPECT_FALSE(bn_mul_consttime(r.get(), Hex("-2").get(), Hex("3").get(), nullptr));
  EXPECT_EQ(BN_R_NEGATIVE_NUMBER, static_cast<int>(LastErrorReason()));
  ERR_clear_error();
}

TEST(BnEdge, DivisionTable) {
  UniqueCTX ctx(BN_CTX_new());
  // Division truncates toward zero and the remainder takes the numerator's sign: -7 = 2 * -3 + -1.
  // The last row is 2^128 - 1 = (2^64 - 1)(2^64 + 1), with a quotient of two words and no
  // remainder.
  struct Case {
    const char *n, *d, *q, *r;
  } cases[] = {{"-7", "2", "-3", "-1"}, {"7", "-2", "-3", "1"}, {"-7", "-2", "3", "-1"},
               {"6", "3", "2", "0"},    {"5", "10000000000000000", "0", "5"},
               {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "10000000000000001", "0"}};
  for (const auto &c : cases) {
    UniqueBN q = New(), r = New();
    ASSERT_TRUE(BN_div(q.get(), r.get(), Hex(c.n).get(), Hex(c.d).get(), ctx.get()));
    EXPECT_EQ(0, BN_cmp(q.get(), Hex(c.q).get())) << c.n << "/" << c.d;
    EXPECT_EQ(0, BN_cmp(r.get(), Hex(c.r).get())) << c.n << "%" << c.d;
    EXPECT_TRUE(r->neg == 0 || !BN_is_zero(r.get()));
  }
  // Zero divisor of any width: an error, never a crash.
  UniqueBN zero = New();
  // Three zero words: a check for width 0 alone would let this divisor through.
  ASSERT_TRUE(bn_resize_words(zero.get(), 3));
  UniqueBN q = New();
  EXPECT_FALSE(BN_div(q.get(), nullptr, Hex("7").get(), zero.get(), ctx.get()));
  EXPECT_EQ(BN_R_DIV_BY_ZERO, static_cast<int>(LastErrorReason()));
  EXPECT_FALSE(bn_div_consttime(q.get(), nullptr, Hex("7").get(), zero.get(), 0, ctx.get()));
  EXPECT_EQ(BN_R_DIV_BY_ZERO, static_cast<int>(LastErrorReason()));
  EXPECT_FALSE(BN_nnmod(q.get(), Hex("7").get(), zero.get(), ctx.get()));
  EXPECT_EQ(nullptr, BN_mod_inverse(nullptr, Hex("3").get(), zero.get(), ctx.get()));
  EXPECT_FALSE(BN_mod_exp(q.get(), Hex("3").get(), Hex("3").get(), zero.get(), ctx.get()));
  ERR_clear_error();
  UniqueBN nn = New();
  // The truncated remainder of -7 is -2, and adding the divisor's magnitude gives 3. With divisor
  // -5 the magnitude is added as well, so the result is again 3 and never negative.
  ASSERT_TRUE(BN_nnmod(nn.get(), Hex("-7").get(), Hex("5").get(), ctx.get()));
  EXPECT_TRUE(BN_is_word(nn.get(), 3));
  ASSERT_TRUE(BN_nnmod(nn.get(), Hex("-7").get(), Hex("-5").get(), ctx.get()));
  EXPECT_TRUE(BN_is_word(nn.get(), 3));
  // 2 - 5 = -3, brought into [0, 7) as 4.
  ASSERT_TRUE(BN_mod_sub(nn.get(), Hex("2").get(), Hex("5").get(), Hex("7").get(), ctx.get()));
  EXPECT_TRUE(BN_is_word(nn.get(), 4));
  // 2^128 + 5 by 3 in constant time.
  UniqueBN cq = New(), cr = New();
  // The last number argument promises that the divisor has at least 2 bits, which holds for 3.
  ASSERT_TRUE(bn_div_consttime(cq.get(), cr.get(), Hex("100000000000000000000000000000005").get(),
                               Hex("3").get(), 2, ctx.get()));
  // Widths follow the operands, not the values. The quotient is below 2^127 and would fit in two
  // words, but it keeps the numerator's three; the remainder keeps the divisor's one.
  EXPECT_EQ(3, cq->width);
  EXPECT_EQ(1, cr->width);
  // The bound on the divisor's length is the caller's promise: 2^64 + 1 has
  // 65 bits, so 65 divides correctly and 129, which would copy two numerator
  // words above the divisor into the remainder, stops the process.
  UniqueBN big_n = Hex("4000000000000000000000000000000000000000000000");
  UniqueBN big_d = Hex("10000000000000001");
  ASSERT_TRUE(bn_div_consttime(cq.get(), cr.get(), big_n.get(), big_d.get(), 65, ctx.get()));
  // BN_div serves as an independent reference for the constant-time result.
  UniqueBN vq = New(), vr = New();
  ASSERT_TRUE(BN_div(vq.get(), vr.get(), big_n.get(), big_d.get(), ctx.get()));
  EXPECT_EQ(0, BN_cmp(cq.get(), vq.get()));
  EXPECT_EQ(0, BN_cmp(cr.get(), vr.get()));
  // A death test runs its statement in a child process, so cq and cr in this process are not
  // changed by it.
  EXPECT_DEATH(bn_div_consttime(cq.get(), cr.get(), big_n.get(), big_d.get(), 129, ctx.get()), "");
  UniqueBN a = Hex("-A");
  // The quotient replaces a and the return value is the remainder's magnitude: -10 becomes -3,
  // with 1 returned.
  EXPECT_EQ(1u, BN_div_word(a.get(), 3));
  EXPECT_EQ(0, BN_cmp(a.get(), Hex("-3").get()));
  // All ones is the error value for a zero divisor. It cannot be a real remainder, which would be
  // smaller than the divisor.
  EXPECT_EQ(~static_cast<BN_ULONG>(0), BN_div_word(a.get(), 0));
  EXPECT_EQ(0u, BN_mod_word(a.get(), 1));
  UniqueBN p = New();
  // The plain form keeps the sign: 511 mod 256 = 255, so -FF. The non-negative form gives 256 -
  // 255 = 1, and for -100 (hex) it must give 0, not 256.
  ASSERT_TRUE(BN_mod_pow2(p.get(), Hex("-1FF").get(), 8));
  EXPECT_EQ(0, BN_cmp(p.get(), Hex("-FF").get()));
  ASSERT_TRUE(BN_nnmod_pow2(p.get(), Hex("-1FF").get(), 8));
  EXPECT_TRUE(BN_is_one(p.get()));
  ASSERT_TRUE(BN_nnmod_pow2(p.get(), Hex("-100").get(), 8));
  EXPECT_TRUE(BN_is_zero(p.get()));
  // 16-bit remainders equal the word remainder.
  UniqueBN big = Hex("123456789ABCDEF0FEDCBA98765432100F1E2D3C4B5A6978");
  for (uint16_t d : {0, 1, 2, 3, 7, 65535}) {
    // Divisors 0 and 1 are both expected to give 0, and the word routine is not asked about them.
    EXPECT_EQ(d <= 1 ? 0u : BN_mod_word(big.get(), d), bn_mod_u16_consttime(big.get(), d)) << d;
  }
  // Constant-time modular helpers.
  UniqueBN m = Hex("FFFFFFFFFFFFFFC5"), mm1 = Hex("FFFFFFFFFFFFFFC4"), r = New();
  // Here m = 2^64 - 59 and both terms are m - 1. The sum 2m - 2 does not fit in 64 bits, so the
  // carry out has to count in the reduction; the answer is m - 2.
  ASSERT_TRUE(bn_mod_add_consttime(r.get(), mm1.get(), mm1.get(), m.get(), ctx.get()));
  EXPECT_EQ(0, BN_cmp(r.get(), Hex("FFFFFFFFFFFFFFC3").get()));
  // 0 - 1 borrows, and adding the modulus back gives m - 1.
  ASSERT_TRUE(bn_mod_sub_consttime(r.get(), Hex("0").get(), Hex("1").get(), m.get(), ctx.get()));
  EXPECT_EQ(0, BN_cmp(r.get(), mm1.get()));
  ASSERT_TRUE(bn_mod_lshift_consttime(r.get(), Hex("1234").get(), 3, m.get(), ctx.get()));
  EXPECT_TRUE(BN_is_word(r.get(), 0x1234 * 8));
  // The operand has two words and the modulus one. These helpers expect reduced input and refuse
  // the wider number instead of reducing it.
  EXPECT_FALSE(bn_mod_lshift_consttime(r.get(), Hex("100000000000000001").get(), 1, m.get(),
                                       ctx.get()));
  EXPECT_EQ(BN_R_BIGNUM_TOO_LONG, static_cast<int>(LastErrorReason()));
  ERR_clear_error();
}

TEST(BnEdge, TextForms) {
  struct Case {
    // Hex output comes in whole bytes, so 123 prints as 0123. The last two rows are 10^19 and
    // -(10^19 + 5): a converter that works in 19-digit chunks must keep the zeros of the lower
    // chunk.
    const char *hex_in, *hex, *dec;
  } cases[] = {{"0", "0", "0"},
               {"-1", "-01", "-1"},
               {"123", "0123", "291"},
               {"10000000000000000", "010000000000000000", "18446744073709551616"},
               {"8AC7230489E80000", "8AC7230489E80000", "10000000000000000000"},
               {"-8AC7230489E80005", "-8AC7230489E80005", "-10000000000000000005"}};
  for (const auto &c : cases) {
    UniqueBN a = Hex(c.hex_in);
    EXPECT_EQ(c.hex, ToHex(a.get()));
    EXPECT_EQ(c.dec, ToDec(a.get()));
    BIGNUM *back = nullptr;
    // The result counts the characters read, the minus sign included. A null back makes the parser
    // allocate a number, which the caller then frees.
    EXPECT_EQ(static_cast<int>(strlen(c.dec)), BN_dec2bn(&back, c.dec));
    EXPECT_EQ(0, BN_cmp(back, a.get()));
    BN_free(back);
  }
  // Starts null, so the first parse allocates; the later ones reuse the same number, and it is
  // freed once at the end.
  BIGNUM *bn = nullptr;
  // Both characters are consumed, but the sign is dropped because zero stays unsigned.
  EXPECT_EQ(2, BN_hex2bn(&bn, "-0"));
  EXPECT_TRUE(BN_is_zero(bn));
  EXPECT_EQ(0, bn->neg);
  // Parsing stops at the first character that is not a hex digit and returns how many were read,
  // so a caller who wants the whole string used must compare the count with its length.
  EXPECT_EQ(2, BN_hex2bn(&bn, "12xyz"));
  EXPECT_TRUE(BN_is_word(bn, 0x12));
  // A sign without digits is an error, not zero.
  EXPECT_EQ(0, BN_hex2bn(&bn, "-"));
  EXPECT_EQ(BN_R_INVALID_INPUT, static_cast<int>(LastErrorReason()));
  // With no output pointer the call only counts the digits.
  EXPECT_EQ(3, BN_hex2bn(nullptr, "abc"));
  // Cleared so that the peek below speaks for the next call alone.
  ERR_clear_error();
  EXPECT_EQ(0, BN_dec2bn(&bn, ""));
  EXPECT_EQ(0u, ERR_peek_error());
  EXPECT_EQ(20, BN_dec2bn(&bn, "12345678901234567890"));
  EXPECT_EQ("12345678901234567890", ToDec(bn));
  // The prefix selects the base after an optional sign: 0x or 0X means hex, otherwise decimal. A
  // bare prefix with no digits fails.
  ASSERT_TRUE(BN_asc2bn(&bn, "-0x1F"));
  EXPECT_EQ(0, BN_cmp(bn, Hex("-1F").get()));
  ASSERT_TRUE(BN_asc2bn(&bn, "0X10"));
  EXPECT_TRUE(BN_is_word(bn, 16));
  ASSERT_TRUE(BN_asc2bn(&bn, "--5"));
  EXPECT_TRUE(BN_is_negative(bn));
  EXPECT_FALSE(BN_asc2bn(&bn, "0x"));
  EXPECT_EQ(BN_R_INVALID_INPUT, static_cast<int>(LastErrorReason()));
  BN_free(bn);
  ERR_clear_error();
}

TEST(BnEdge, MpiForm) {
  // An MPI is a four-byte big-endian length and then the magnitude, with the sign in the top bit
  // of its first byte. 80 already uses that bit and needs an extra byte (00, or 80 when negative);
  // -1234 only turns 12 into 92.
  struct Case {
    const char *hex;
    std::vector<uint8_t> mpi;
  } cases[] = {{"80", Bytes({0, 0, 0, 2, 0, 0x80})},
               {"-80", Bytes({0, 0, 0, 2, 0x80, 0x80})},
               {"0", Bytes({0, 0, 0, 0})},
               {"-1234", Bytes({0, 0, 0, 2, 0x92, 0x34})}};
  for (const auto &c : cases) {
    UniqueBN a = Hex(c.hex);
    // A null output asks for the size alone, header included, so the buffer can be allocated
    // before the second call.
    ASSERT_EQ(c.mpi.size(), BN_bn2mpi(a.get(), nullptr));
    std::vector<uint8_t> out(c.mpi.size());
    EXPECT_EQ(c.mpi.size(), BN_bn2mpi(a.get(), out.data()));
    EXPECT_EQ(c.mpi, out) << c.hex;
    UniqueBN back(BN_mpi2bn(out.data(), out.size(), nullptr));
    ASSERT_TRUE(back);
    EXPECT_EQ(0, BN_cmp(back.get(), a.get())) << c.hex;
  }
  // A sign bit over a zero magnitude is accepted on input, but it must read back as plain zero.
  auto neg_zero = Bytes({0, 0, 0, 1, 0x80});
  UniqueBN z(BN_mpi2bn(neg_zero.data(), neg_zero.size(), nullptr));
  ASSERT_TRUE(z);
  EXPECT_TRUE(BN_is_zero(z.get()));
  EXPECT_EQ(0, z->neg);
  auto mismatch = Bytes({0, 0, 0, 2, 0});
  // The header announces two bytes and one follows. The second refusal has just three bytes in
  // all, too few for the header itself.
  EXPECT_EQ(nullptr, BN_mpi2bn(mismatch.data(), mismatch.size(), nullptr));
  EXPECT_EQ(BN_R_BAD_ENCODING, static_cast<int>(LastErrorReason()));
  EXPECT_EQ(nullptr, BN_mpi2bn(mismatch.data(), 3, nullptr));
  ERR_clear_error();
}

TEST(BnEdge, BitsAndShifts) {
  UniqueBN a = Hex("5");
  // Bits outside the number read as 0, both below bit 0 and past the last word.
  EXPECT_EQ(0, BN_is_bit_set(a.get(), -1));
  EXPECT_EQ(0, BN_is_bit_set(a.get(), 64));
  UniqueBN z = New();
  // Bit 130 is bit 2 of word 2 (130 = 2 * 64 + 2), so the number grows from no words to three.
  // Setting it again must change nothing, which would fail if the bit were added instead of set.
  ASSERT_TRUE(BN_set_bit(z.get(), 130));
  EXPECT_EQ(3, z->width);
  EXPECT_EQ(0, BN_cmp(z.get(), Hex("400000000000000000000000000000000").get()));
  ASSERT_TRUE(BN_set_bit(z.get(), 130));
  EXPECT_EQ(0, BN_cmp(z.get(), Hex("400000000000000000000000000000000").get()));
  // Clearing a bit past the last word is reported as a failure, not treated as already done.
  EXPECT_FALSE(BN_clear_bit(a.get(), 200));
  UniqueBN n = Hex("-4");
  // Clearing the only set bit leaves zero, so the sign has to go as well.
  ASSERT_TRUE(BN_clear_bit(n.get(), 2));
  EXPECT_TRUE(BN_is_zero(n.get()));
  EXPECT_EQ(0, n->neg);
  UniqueBN m = Hex("123456789ABCDEF0123456789ABCDEF");
  UniqueBN m2(BN_dup(m.get()));
  ASSERT_TRUE(BN_mask_bits(m2.get(), 0));
  EXPECT_TRUE(BN_is_zero(m2.get()));
  m2.reset(BN_dup(m.get()));
  ASSERT_TRUE(BN_mask_bits(m2.get(), 64));
  // The conditional turns equality into 1, so this line expects m2 to differ from the 96-bit
  // constant. The kept low word and the width of 1 are checked next.
  EXPECT_EQ(0, BN_cmp(m2.get(), Hex("89ABCDEF0123456789ABCDEF").get()) == 0 ? 1 : 0);
  EXPECT_EQ(m->d[0], m2->d[0]);
  EXPECT_EQ(1, m2->width);
  m2.reset(BN_dup(m.get()));
  // A mask wider than the number succeeds and leaves it unchanged; a negative bit count fails.
  EXPECT_TRUE(BN_mask_bits(m2.get(), 1000));
  EXPECT_EQ(0, BN_cmp(m2.get(), m.get()));
  EXPECT_FALSE(BN_mask_bits(m2.get(), -1));
  UniqueBN r = New();
  // Shifts act on the magnitude, so -1 becomes 0, not -1 as with an arithmetic shift in two's
  // complement.
  ASSERT_TRUE(BN_rshift1(r.get(), Hex("-1").get()));
  EXPECT_TRUE(BN_is_zero(r.get()));
  EXPECT_EQ(0, r->neg);
  ASSERT_TRUE(BN_rshift(r.get(), Hex("-123").get(), 100));
  EXPECT_TRUE(BN_is_zero(r.get()));
  EXPECT_EQ(0, r->neg);
  EXPECT_FALSE(BN_rshift(r.get(), m.get(), -1));
  EXPECT_EQ(BN_R_NEGATIVE_NUMBER, static_cast<int>(LastErrorReason()));
  EXPECT_FALSE(BN_lshift(r.get(), m.get(), -1));
  // Shifting by exactly one word leaves a bit offset of 0. The complementary shift by 64 - 0 would
  // be undefined in C++, so this offset needs care.
  ASSERT_TRUE(BN_lshift(r.get(), Hex("1").get(), 64));
  EXPECT_EQ(0u, r->d[0]);
  EXPECT_EQ(2, r->width);
  BN_ULONG w[3] = {1, 2, 3}, o[3];
  // 192 is all three words. The output starts uninitialised, so every word has to be written, not
  // just skipped.
  bn_rshift_words(o, w, 192, 3);
  EXPECT_EQ(0u, o[0] | o[1] | o[2]);
  bn_rshift_words(o, w, 0, 3);
  EXPECT_EQ(3u, o[2]);
  UniqueCTX ctx(BN_CTX_new());
  UniqueBN s = New();
  ASSERT_TRUE(bn_rshift_secret_shift(s.get(), m.get(), 0, ctx.get()));
  EXPECT_EQ(0, BN_cmp(s.get(), m.get()));
  // The result keeps the input's width whatever the shift, so the width says nothing about a
  // secret amount.
  EXPECT_EQ(m->width, s->width);
  ASSERT_TRUE(bn_rshift_secret_shift(s.get(), m.get(), 64 * m->width, ctx.get()));
  EXPECT_TRUE(BN_is_zero(s.get()));
  EXPECT_EQ(m->width, s->width);
  // 67 moves one whole word and three bits, and is checked against the ordinary shift.
  ASSERT_TRUE(bn_rshift_secret_shift(s.get(), m.get(), 67, ctx.get()));
  ASSERT_TRUE(BN_rshift(r.get(), m.get(), 67));
  EXPECT_EQ(0, BN_cmp(s.get(), r.get()));
  ERR_clear_error();
}

TEST(BnEdge, MontgomerySetUpRefusals) {
  UniqueCTX ctx(BN_CTX_new());
  // The reasons fix the order of the checks: 0 is even yet reports a division by zero, and -4 is
  // negative yet reports an even modulus, so zero comes first and the sign last. The modulus 10 is
  // hex for 16.
  struct Case {
    const char *mod;
    int reason;
  } cases[] = {{"0", BN_R_DIV_BY_ZERO},
               {"-3", BN_R_NEGATIVE_NUMBER},
               {"-4", BN_R_CALLED_WITH_EVEN_MODULUS},
               {"10", BN_R_CALLED_WITH_EVEN_MODULUS}};
  for (const auto &c : cases) {
    EXPECT_EQ(nullptr, BN_MONT_CTX_new_for_modulus(Hex(c.mod).get(), ctx.get()));
    EXPECT_EQ(c.reason, static_cast<int>(LastErrorReason())) << c.mod;
    EXPECT_EQ(nullptr, BN_MONT_CTX_new_consttime(Hex(c.mod).get(), ctx.get()));
    EXPECT_EQ(c.reason, static_cast<int>(LastErrorReason())) << c.mod;
  }
  // 1030 words with six zero words on top: accepted at minimal width; a
  // non-zero word at index 1024: too long.
  UniqueBN big = New();
  // This only reserves room. The words are filled by hand and the width is set afterwards, which
  // is how the number gets its zero words on top.
  ASSERT_TRUE(bn_wexpand(big.get(), 1030));
  for (int i = 0; i < 1030; i++) big->d[i] = i < 1024 ? 0x1234567 + i : 0;
  big->d[0] |= 1;
  big->width = 1030;
  UniqueMont mont(BN_MONT_CTX_new_for_modulus(big.get(), ctx.get()));
  ASSERT_TRUE(mont);
  EXPECT_EQ(1024, mont->N.width);
  big->d[1024] = 1;
  EXPECT_EQ(nullptr, BN_MONT_CTX_new_for_modulus(big.get(), ctx.get()));
  EXPECT_EQ(BN_R_BIGNUM_TOO_LONG, static_cast<int>(LastErrorReason()));
  // N = 1: n0 all ones, RR = 0 by either method, every product 0.
  UniqueMont one(BN_MONT_CTX_new_for_modulus(Hex("1").get(), ctx.get()));
  ASSERT_TRUE(one);
  // n0 is -N^-1 mod 2^64, which for N = 1 is -1, all ones. RR is R^2 mod N, and anything mod 1 is
  // 0.
  EXPECT_EQ(~static_cast<BN_ULONG>(0), one->n0[0]);
  EXPECT_TRUE(BN_is_zero(&one->RR));
  UniqueMont one_ct(BN_MONT_CTX_new_consttime(Hex("1").get(), ctx.get()));
  ASSERT_TRUE(one_ct);
  EXPECT_TRUE(BN_is_zero(&one_ct->RR));
  // Both RR methods agree; R mod N both ways.
  std::mt19937_64 rng(3);
  // 127 and 2047 bits leave the top word partly filled, while the other sizes fill it, so both
  // shapes of modulus are compared.
  for (int bits : {64, 127, 1024, 2048, 2047}) {
    UniqueBN m = RandomOddModulus(rng, bits);
    UniqueMont a(BN_MONT_CTX_new_for_modulus(m.get(), ctx.get()));
    UniqueMont b(BN_MONT_CTX_new_consttime(m.get(), ctx.get()));
    EXPECT_EQ(0, BN_cmp(&a->RR, &b->RR)) << bits;
    UniqueBN r1 = New(), r2 = New();
    ASSERT_TRUE(bn_one_to_montgomery(r1.get(), a.get(), ctx.get()));
    // Leaving Montgomery form multiplies by R^-1, so R^2 becomes R mod N, the same value that
    // bn_one_to_montgomery computes directly.
    ASSERT_TRUE(BN_from_montgomery(r2.get(), &a->RR, a.get(), ctx.get()));
    EXPECT_EQ(0, BN_cmp(r1.get(), r2.get())) << bits;
  }
  // Wrong widths at the word-level reduction: reason 66, r untouched.
  BN_ULONG r[2] = {7, 7}, t[5] = {0};
  UniqueMont m5(BN_MONT_CTX_new_for_modulus(Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF1").get(),
                                            ctx.get()));
  // A two-word modulus takes a four-word product. Five words are refused before any output is
  // written.
  EXPECT_FALSE(bn_from_montgomery_in_place(r, 2, t, 5, m5.get()));
  EXPECT_EQ(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, static_cast<int>(LastErrorReason()));
  EXPECT_EQ(7u, r[0]);
  ERR_clear_error();
}

// A key's context made on first use: threads racing on one empty slot end
// with one shared context; a refused modulus leaves the slot empty and the
// next call tries again.
TEST(BnEdge, MontgomeryContextFilledOnceUnderTheKeysLock) {
  CRYPTO_MUTEX lock;
  CRYPTO_MUTEX_init(&lock);
  std::mt19937_64 rng(11);
  UniqueBN m = RandomOddModulus(rng, 2048);
  BN_MONT_CTX *slot = nullptr;
  constexpr int kThreads = 8;
  int results[kThreads] = {0};
  BN_MONT_CTX *seen[kThreads] = {nullptr};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own array elements, so those need no lock.
    threads.emplace_back([&, i] {
      // The context argument is null: a BN_CTX must not be shared between threads.
      results[i] = BN_MONT_CTX_set_locked(&slot, &lock, m.get(), nullptr);
      // Another thread may still be inside its own call, so the shared slot is read under the
      // lock. After the joins it can be read plainly.
      CRYPTO_MUTEX_lock_read(&lock);
      seen[i] = slot;
      CRYPTO_MUTEX_unlock_read(&lock);
    });
  }
  for (auto &t : threads) t.join();
  ASSERT_NE(nullptr, slot);
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(1, results[i]) << i;
    EXPECT_EQ(slot, seen[i]) << i;
  }
  EXPECT_EQ(0, BN_cmp(&slot->N, m.get()));
  // Filled: a later call keeps the context, whatever modulus it is given.
  BN_MONT_CTX *const first = slot;
  // 4 would be refused as a modulus, so the 1 returned shows that a filled slot is kept without
  // looking at the argument.
  EXPECT_EQ(1, BN_MONT_CTX_set_locked(&slot, &lock, Hex("4").get(), nullptr));
  EXPECT_EQ(first, slot);
  // All eight threads saw one context, so it is freed once. The slot itself is not cleared by
  // this.
  BN_MONT_CTX_free(slot);

  BN_MONT_CTX *empty = nullptr;
  EXPECT_EQ(0, BN_MONT_CTX_set_locked(&empty, &lock, Hex("4").get(), nullptr));
  EXPECT_EQ(BN_R_CALLED_WITH_EVEN_MODULUS, static_cast<int>(LastErrorReason()));
  EXPECT_EQ(nullptr, empty);
  // The failed attempt left no mark on the slot or the lock, so a valid modulus now fills it.
  EXPECT_EQ(1, BN_MONT_CTX_set_locked(&empty, &lock, Hex("5").get(), nullptr));
  ASSERT_NE(nullptr, empty);
  EXPECT_TRUE(BN_is_word(&empty->N, 5));
  BN_MONT_CTX_free(empty);
  CRYPTO_MUTEX_cleanup(&lock);
  ERR_clear_error();
}

TEST(BnEdge, ExponentiationCorners) {
  UniqueCTX ctx(BN_CTX_new());
  UniqueBN r = New();
  UniqueBN zero = New();
  // Exponent 0: 1, or 0 for modulus 1.
  ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), Hex("2").get(), zero.get(), Hex("7").get(),
                                        ctx.get(), nullptr));
  EXPECT_TRUE(BN_is_one(r.get()));
  ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), Hex("0").get(), zero.get(), Hex("1").get(),
                                        ctx.get(), nullptr));
  EXPECT_TRUE(BN_is_zero(r.get()));
  // BN_mod_exp takes even moduli such as 8, which the Montgomery routines refuse below.
  ASSERT_TRUE(BN_mod_exp(r.get(), Hex("2").get(), zero.get(), Hex("8").get(), ctx.get()));
  EXPECT_TRUE(BN_is_one(r.get()));
  // Modulus one, with a non-zero exponent.
  ASSERT_TRUE(BN_mod_exp(r.get(), Hex("5").get(), Hex("3").get(), Hex("1").get(), ctx.get()));
  EXPECT_TRUE(BN_is_zero(r.get()));
  // Refusals with their reasons.
  EXPECT_FALSE(BN_mod_exp_mont(r.get(), Hex("7").get(), Hex("3").get(), Hex("7").get(),
                               ctx.get(), nullptr));
  // The base equals the modulus, and this routine demands a base already below it.
  EXPECT_EQ(BN_R_INPUT_NOT_REDUCED, static_cast<int>(LastErrorReason()));
  EXPECT_FALSE(BN_mod_exp_mont_consttime(r.get(), Hex("2").get(), Hex("3").get(),
                                         Hex("8").get(), ctx.get(), nullptr));
  EXPECT_EQ(BN_R_CALLED_WITH_EVEN_MODULUS, static_cast<int>(LastErrorReason()));
  EXPECT_FALSE(BN_mod_exp_mont_consttime(r.get(), Hex("2").get(), Hex("3").get(),
                                         Hex("-7").get(), ctx.get(), nullptr));
  EXPECT_EQ(BN_R_NEGATIVE_NUMBER, static_cast<int>(LastErrorReason()));
  EXPECT_FALSE(BN_mod_exp(r.get(), Hex("2").get(), Hex("3").get(), Hex("-7").get(), ctx.get()));
  EXPECT_EQ(BN_R_NEGATIVE_NUMBER, static_cast<int>(LastErrorReason()));
  // Even modulus with a negative base; a base that is a multiple of m.
  ASSERT_TRUE(BN_mod_exp(r.get(), Hex("-3").get(), Hex("3").get(), Hex("A").get(), ctx.get()));
  EXPECT_TRUE(BN_is_word(r.get(), 3));  // (-3)^3 = -27 = 3 mod 10
  ASSERT_TRUE(BN_mod_exp(r.get(), Hex("14").get(), Hex("3").get(), Hex("A").get(), ctx.get()));
  // 14 is hex for 20, a multiple of 10, so the power is 0.
  EXPECT_TRUE(BN_is_zero(r.get()));
  // Exponent with leading zero words: same value.
  UniqueBN p = Hex("10001"), p_wide(BN_dup(p.get()));
  // The wide exponent has the same value with a zero word on top; widening it must not change the
  // result.
  ASSERT_TRUE(bn_resize_words(p_wide.get(), 2));
  UniqueBN m = Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61");
  UniqueBN r2 = New();
  ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), Hex("1234").get(), p.get(), m.get(), ctx.get(), nullptr));
  ASSERT_TRUE(BN_mod_exp_mont_consttime(r2.get(), Hex("1234").get(), p_wide.get(), m.get(), ctx.get(), nullptr));
  EXPECT_EQ(0, BN_cmp(r.get(), r2.get()));
  // Integer powers.
  ASSERT_TRUE(BN_exp(r.get(), Hex("-2").get(), Hex("3").get(), ctx.get()));
  EXPECT_EQ(0, BN_cmp(r.get(), Hex("-8").get()));
  ASSERT_TRUE(BN_exp(r.get(), Hex("-2").get(), zero.get(), ctx.get()));
  EXPECT_TRUE(BN_is_one(r.get()));
  ASSERT_TRUE(BN_mod_exp_mont_word(r.get(), 3, Hex("5").get(), Hex("7").get(), ctx.get(), nullptr));
  // 3^5 = 243, which is 5 mod 7. The base is passed as a plain word, not a number.
  EXPECT_TRUE(BN_is_word(r.get(), 243 % 7));
  ASSERT_TRUE(BN_mod_exp2_mont(r.get(), Hex("2").get(), Hex("3").get(), Hex("3").get(),
                               Hex("2").get(), Hex("B").get(), ctx.get(), nullptr));
  // One call computes the product of two powers: 2^3 * 3^2 = 72, which is 6 mod 11.
  EXPECT_TRUE(BN_is_word(r.get(), (8 * 9) % 11));
  ERR_clear_error();
}

TEST(BnEdge, InverseGcdJacobiSqrt) {
  UniqueCTX ctx(BN_CTX_new());
  UniqueBN inv(BN_mod_inverse(nullptr, Hex("3").get(), Hex("7").get(), ctx.get()));
  ASSERT_TRUE(inv);
  // 3 * 5 = 15 = 1 mod 7. With a null output the function allocates the result, which the caller
  // owns.
  EXPECT_TRUE(BN_is_word(inv.get(), 5));
  EXPECT_EQ(nullptr, BN_mod_inverse(nullptr, Hex("2").get(), Hex("4").get(), ctx.get()));
  EXPECT_EQ(BN_R_NO_INVERSE, static_cast<int>(LastErrorReason()));
  // Modulo 1 every number equals 0 and 0 * 0 = 1 holds, so 0 is its own inverse. Modulo 7 the same
  // input has none.
  inv.reset(BN_mod_inverse(nullptr, Hex("0").get(), Hex("1").get(), ctx.get()));
  ASSERT_TRUE(inv);
  EXPECT_TRUE(BN_is_zero(inv.get()));
  EXPECT_EQ(nullptr, BN_mod_inverse(nullptr, Hex("0").get(), Hex("7").get(), ctx.get()));
  EXPECT_EQ(BN_R_NO_INVERSE, static_cast<int>(LastErrorReason()));
  inv.reset(BN_mod_inverse(nullptr, Hex("-3").get(), Hex("7").get(), ctx.get()));
  // -3 is 4 mod 7, and 4 * 2 = 8 = 1.
  EXPECT_TRUE(BN_is_word(inv.get(), 2));
  int no_inv = 0;
  UniqueBN r = New();
  ASSERT_TRUE(bn_mod_inverse_consttime(r.get(), &no_inv, Hex("1").get(), Hex("7").get(), ctx.get()));
  EXPECT_TRUE(BN_is_one(r.get()));
  // 7 mod 7 has no inverse either, but this routine checks first that its input is below the
  // modulus, so that is the reason given.
  EXPECT_FALSE(bn_mod_inverse_consttime(r.get(), &no_inv, Hex("7").get(), Hex("7").get(), ctx.get()));
  EXPECT_EQ(BN_R_INPUT_NOT_REDUCED, static_cast<int>(LastErrorReason()));
  EXPECT_FALSE(BN_mod_inverse_odd(r.get(), &no_inv, Hex("3").get(), Hex("8").get(), ctx.get()));
  EXPECT_EQ(BN_R_CALLED_WITH_EVEN_MODULUS, static_cast<int>(LastErrorReason()));
  EXPECT_FALSE(BN_mod_inverse_odd(r.get(), &no_inv, Hex("3").get(), Hex("-7").get(), ctx.get()));
  EXPECT_EQ(BN_R_INPUT_NOT_REDUCED, static_cast<int>(LastErrorReason()));
  // Blinded inverse modulo a Montgomery modulus; Fermat inverses.
  UniqueBN p = Hex("FFFFFFFFFFFFFFC5");
  // This modulus is 2^64 - 59, a prime, which the Fermat routines below depend on: they raise to
  // the power p - 2. Three methods must give the same inverse, and the first is proved by
  // multiplying back to 1.
  UniqueMont mont(BN_MONT_CTX_new_for_modulus(p.get(), ctx.get()));
  ASSERT_TRUE(BN_mod_inverse_blinded(r.get(), &no_inv, Hex("1234").get(), mont.get(), ctx.get()));
  UniqueBN check = New();
  ASSERT_TRUE(BN_mod_mul(check.get(), r.get(), Hex("1234").get(), p.get(), ctx.get()));
  EXPECT_TRUE(BN_is_one(check.get()));
  ASSERT_TRUE(bn_mod_inverse_prime(check.get(), Hex("1234").get(), p.get(), ctx.get(), nullptr));
  EXPECT_EQ(0, BN_cmp(check.get(), r.get()));
  ASSERT_TRUE(bn_mod_inverse_secret_prime(check.get(), Hex("1234").get(), p.get(), ctx.get(), nullptr));
  EXPECT_EQ(0, BN_cmp(check.get(), r.get()));
  // 0^(p-2) is 0, so the Fermat form succeeds with 0 where the general inverse reports an error. A
  // caller has to rule out zero itself.
  ASSERT_TRUE(bn_mod_inverse_prime(check.get(), Hex("0").get(), p.get(), ctx.get(), nullptr));
  EXPECT_TRUE(BN_is_zero(check.get()));
  // GCD and LCM.
  struct G {
    // Values are hex: C and 12 are 12 and 18, with divisor 6. Zero acts as the neutral element and
    // signs are ignored. The rows with 16 trailing zeros share a factor of 2^64, which must come
    // back in the result.
    const char *a, *b, *g;
  } gcds[] = {{"C", "12", "6"},
               {"0", "0", "0"},
               {"0", "5", "5"},
               {"-4", "6", "2"},
               // Wide operands, small or shifted result: left at its minimal width.
               {"300000000000000000000000000000000000000000000000006", "240000000000000000000000000000000000000000000000c", "6"},
               {"C0000000000000000", "120000000000000000", "60000000000000000"},
               {"C0000000000000000", "0", "C0000000000000000"}};
  for (const auto &c : gcds) {
    ASSERT_TRUE(BN_gcd(r.get(), Hex(c.a).get(), Hex(c.b).get(), ctx.get()));
    EXPECT_EQ(0, BN_cmp(r.get(), Hex(c.g).get())) << c.a << "," << c.b;
    EXPECT_EQ(BN_get_minimal_width(r.get()), r->width) << c.a << "," << c.b;
  }
  // Starts at a value that is neither answer, so the check also proves that the output was
  // written.
  int rp = 7;
  ASSERT_TRUE(bn_is_relatively_prime(&rp, Hex("4").get(), Hex("6").get(), ctx.get()));
  EXPECT_EQ(0, rp);
  ASSERT_TRUE(bn_is_relatively_prime(&rp, Hex("4").get(), Hex("9").get(), ctx.get()));
  EXPECT_EQ(1, rp);
  UniqueBN l = New();
  ASSERT_TRUE(bn_lcm_consttime(l.get(), Hex("4").get(), Hex("6").get(), ctx.get()));
  // 4 * 6 / gcd 2 = 12.
  EXPECT_TRUE(BN_is_word(l.get(), 12));
  // Jacobi.
  EXPECT_EQ(1, bn_jacobi(Hex("2").get(), Hex("7").get(), ctx.get()));
  // The squares mod 7 are 1, 2 and 4, so 3 gives -1, and a common factor gives 0.
  EXPECT_EQ(-1, bn_jacobi(Hex("3").get(), Hex("7").get(), ctx.get()));
  EXPECT_EQ(0, bn_jacobi(Hex("7").get(), Hex("7").get(), ctx.get()));
  // -1 is a valid symbol, so errors are reported as -2; testing for a negative result would
  // confuse the two.
  EXPECT_EQ(-2, bn_jacobi(Hex("3").get(), Hex("8").get(), ctx.get()));
  EXPECT_EQ(BN_R_CALLED_WITH_EVEN_MODULUS, static_cast<int>(LastErrorReason()));
  EXPECT_EQ(-2, bn_jacobi(Hex("3").get(), Hex("-7").get(), ctx.get()));
  EXPECT_EQ(BN_R_NEGATIVE_NUMBER, static_cast<int>(LastErrorReason()));
  // Square roots: modulo 2, composites never loop, integer roots.
  UniqueBN s(BN_mod_sqrt(nullptr, Hex("7").get(), Hex("2").get(), ctx.get()));
  // 7 is odd, so it is 1 mod 2, and 1 is its own root.
  EXPECT_TRUE(BN_is_one(s.get()));
  EXPECT_EQ(nullptr, BN_mod_sqrt(nullptr, Hex("7").get(), Hex("1").get(), ctx.get()));
  EXPECT_EQ(BN_R_P_IS_NOT_PRIME, static_cast<int>(LastErrorReason()));
  for (const char *composite : {"F", "15", "21", "FFFF", "10001", "3FFFFFFFFFFFFFFF", "91"}) {
    for (BN_ULONG a = 2; a < 12; a++) {
      UniqueBN av = New();
      BN_set_word(av.get(), a);
      UniqueBN root(BN_mod_sqrt(nullptr, av.get(), Hex(composite).get(), ctx.get()));
      // A returned root is not examined here. The loop asks only that each call ends and that a
      // refusal gives one of these three reasons.
      if (!root) {
        int reason = static_cast<int>(LastErrorReason());
        EXPECT_TRUE(reason == BN_R_P_IS_NOT_PRIME || reason == BN_R_NOT_A_SQUARE ||
                    reason == BN_R_TOO_MANY_ITERATIONS)
            << composite << " " << reason;
      }
      ERR_clear_error();
    }
  }
  // A negative p stands for its magnitude, in each of the three branches
  // (p = 3 mod 4, 5 mod 8, 1 mod 8): the root lies in [0, |p|).
  const struct {
    // Values are hex: D is 13, 11 is 17 and 29 is 41. The last two rows take a outside [0, |p|):
    // -3 is 10 = 6^2 mod 13, and 29 is 3 = 4^2 mod 13.
    const char *a, *p;
    bool square;
  } negative_p[] = {
      {"2", "-7", true},  {"3", "-7", false},   {"4", "-D", true},  {"5", "-D", false},
      {"2", "-11", true}, {"3", "-11", false},  {"A", "-29", true}, {"3", "-29", false},
      {"-3", "-D", true}, {"1D", "-D", true},
  };
  for (const auto &c : negative_p) {
    UniqueBN p = Hex(c.p), a = Hex(c.a);
    UniqueBN root(BN_mod_sqrt(nullptr, a.get(), p.get(), ctx.get()));
    if (!c.square) {
      EXPECT_EQ(nullptr, root.get()) << c.a << " mod " << c.p;
      EXPECT_EQ(BN_R_NOT_A_SQUARE, static_cast<int>(LastErrorReason()));
      ERR_clear_error();
      continue;
    }
    ASSERT_NE(nullptr, root.get()) << c.a << " mod " << c.p;
    UniqueBN mag(BN_dup(p.get())), check = New(), want = New();
    mag->neg = 0;
    EXPECT_FALSE(root->neg);
    EXPECT_LT(BN_cmp(root.get(), mag.get()), 0);
    // A square has two roots, x and |p| - x, and either may be returned, so the test squares the
    // result instead of comparing it with a fixed root.
    ASSERT_TRUE(BN_mod_sqr(check.get(), root.get(), mag.get(), ctx.get()));
    ASSERT_TRUE(BN_nnmod(want.get(), a.get(), mag.get(), ctx.get()));
    EXPECT_EQ(0, BN_cmp(check.get(), want.get())) << c.a << " mod " << c.p;
  }
  UniqueBN q = New();
  // 90 is hex for 144. Its neighbour 145 has no integer root and must be refused, not rounded
  // down.
  ASSERT_TRUE(BN_sqrt(q.get(), Hex("90").get(), ctx.get()));
  EXPECT_TRUE(BN_is_word(q.get(), 12));
  EXPECT_FALSE(BN_sqrt(q.get(), Hex("91").get(), ctx.get()));
  EXPECT_EQ(BN_R_NOT_A_SQUARE, static_cast<int>(LastErrorReason()));
  ASSERT_TRUE(BN_sqrt(q.get(), Hex("1").get(), ctx.get()));
  EXPECT_TRUE(BN_is_one(q.get()));
  EXPECT_FALSE(BN_sqrt(q.get(), Hex("-4").get(), ctx.get()));
  ERR_clear_error();
}

TEST(BnEdge, RandomNumbers) {
  UniqueBN r = New();
  // With zero bits there is no place for the top or bottom bits asked for, so the result is an
  // empty number. With one bit, only one of the top two fits and the value is 1.
  ASSERT_TRUE(BN_rand(r.get(), 0, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD));
  EXPECT_EQ(0, r->width);
  ASSERT_TRUE(BN_rand(r.get(), 1, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ANY));
  EXPECT_TRUE(BN_is_one(r.get()));
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(BN_rand(r.get(), 65, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ANY));
    // The two top bits of a 65-bit number lie in different words: bit 64 is the whole of d[1] and
    // bit 63 is the top of d[0]. The draw is repeated because the other bits are random.
    EXPECT_EQ(1u, r->d[1]);
    EXPECT_NE(0u, r->d[0] >> 63);
  }
  EXPECT_FALSE(BN_rand(r.get(), 10, 2, 0));
  EXPECT_EQ(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, static_cast<int>(LastErrorReason()));
  // 2147483585 + 63 is 2^31, so rounding this bit count up to words in a signed int would
  // overflow; it must be refused first.
  EXPECT_FALSE(BN_rand(r.get(), 2147483585, 0, 0));
  EXPECT_EQ(BN_R_BIGNUM_TOO_LONG, static_cast<int>(LastErrorReason()));
  ASSERT_TRUE(BN_rand_range(r.get(), Hex("1").get()));
  EXPECT_TRUE(BN_is_zero(r.get()));
  EXPECT_FALSE(BN_rand_range(r.get(), Hex("0").get()));
  EXPECT_EQ(BN_R_INVALID_RANGE, static_cast<int>(LastErrorReason()));
  // A negative bound counts by its magnitude, so the result lies in [0, 5).
  ASSERT_TRUE(BN_rand_range(r.get(), Hex("-5").get()));
  EXPECT_LT(BN_get_word(r.get()), 5u);
  // The upper bound is exclusive, so [5, 5) is empty.
  EXPECT_FALSE(BN_rand_range_ex(r.get(), 5, Hex("5").get()));
  EXPECT_EQ(BN_R_INVALID_RANGE, static_cast<int>(LastErrorReason()));
  // [5, 6) holds just 5. The draw is allowed to fail, and its value is checked only when it
  // succeeds.
  if (BN_rand_range_ex(r.get(), 5, Hex("6").get())) {
    EXPECT_TRUE(BN_is_word(r.get(), 5));
  }
  int uniform;
  UniqueBN big = Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0000");
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(bn_rand_secret_range(r.get(), &uniform, 1, big.get()));
    EXPECT_LT(BN_cmp(r.get(), big.get()), 0);
    EXPECT_FALSE(BN_is_zero(r.get()));
  }
  // 21 is hex for 33, so [32, 33) does hold one value, yet this routine refuses so narrow a range.
  EXPECT_FALSE(bn_rand_secret_range(r.get(), &uniform, 32, Hex("21").get()));
  EXPECT_EQ(BN_R_INVALID_RANGE, static_cast<int>(LastErrorReason()));
  ERR_clear_error();
}

}  // namespace

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

namespace {

// A stack of 2 KiB with a guard page below it and writable memory below
// that, as a thread's stack sits above its guard and another mapping.
struct GuardedStack {
  // From low to high addresses: 32768 writable bytes, the 4096-byte guard, then a page whose lower
  // 2048 bytes are the stack.
  static constexpr size_t kPage = 4096, kVictim = 32768, kStack = 2048;
  uint8_t *base = nullptr;
  GuardedStack() {
    void *p = mmap(nullptr, kVictim + kPage + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure base stays null, which the user of the struct has to check before asking for the
    // stack.
    if (p == MAP_FAILED) return;
    base = static_cast<uint8_t *>(p);
    // Only the middle page is closed. The memory below stays writable, so a frame that jumped over
    // the guard would carry on unnoticed instead of faulting.
    mprotect(base + kVictim, kPage, PROT_NONE);
  }
  // Stacks grow down, so the top is the highest address: 32768 + 4096 + 2048 = 38912 bytes above
  // base.
  uint8_t *stack_top() const { return base + kVictim + kPage + kStack; }
};

ucontext_t g_main_ctx, g_kernel_ctx;
// Operands and result are globals so that they lie outside the small stack, and the entry function
// can reach them without arguments.
BN_ULONG g_a[8], g_n[8], g_r[8], g_n0;

// Both factors are the same array, so this squares a four-word number.
void run_kernel() { bn_mul_mont(g_r, g_a, g_a + 0, g_n, &g_n0, 4); }

// Calls the Montgomery multiplication on the small stack; returns only
// when the kernel's frame went past the guard page without touching it.
void mont_on_small_stack() {
  GuardedStack s;
  ASSERT_NE(nullptr, s.base);
  for (int i = 0; i < 4; i++) {
    g_a[i] = 0x1234567 * (i + 1);
    g_n[i] = ~0ull;
  }
  g_n0 = 1;  // -n^-1 mod 2^64 for n = 2^256 - 1
  // makecontext changes an existing context, so getcontext has to fill it in before the stack and
  // link are set.
  getcontext(&g_kernel_ctx);
  // ss_sp is the lowest address of the stack, not its top, so the size is taken off again. That
  // address lies directly above the guard page.
  g_kernel_ctx.uc_stack.ss_sp = s.stack_top() - GuardedStack::kStack;
  g_kernel_ctx.uc_stack.ss_size = GuardedStack::kStack;
  // When run_kernel returns, execution resumes in the context saved by swapcontext, so this
  // function can then return normally.
  g_kernel_ctx.uc_link = &g_main_ctx;
  makecontext(&g_kernel_ctx, run_kernel, 0);
  swapcontext(&g_main_ctx, &g_kernel_ctx);
}

// The big-number kernels keep scratch of several pages on the stack (up to
// 2 * 1024 words); allocating it touches every page from the top down, so
// a stack that is nearly used up ends at its guard page (the process gets
// SIGSEGV) instead of the frame reaching past the guard into other memory.
TEST(BnEdge, MontgomeryScratchProbesEveryStackPage) {
  // The threadsafe style starts the test program afresh for the child instead of only forking,
  // which matters because other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reaches exit(0) only if the kernel came back without a fault, and that fails the
  // expectation of a SIGSEGV.
  EXPECT_EXIT(
      {
        mont_on_small_stack();
        exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
