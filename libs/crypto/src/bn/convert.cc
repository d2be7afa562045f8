// Text forms (hexadecimal, decimal) and the MPI byte form.
#include <limits.h>
#include <string.h>

#include "bn/internal.h"

using namespace quzlc;

namespace {

// BN_print writes single characters by pointing into this array, so it has to remain addressable
// storage indexed by a nibble from 0 to 15.
constexpr char kHexTable[] = "0123456789ABCDEF";
// Ten to the 19th is the largest power of ten that fits a 64-bit word, which is why decimal text
// is handled in 19-digit chunks in both directions.
constexpr BN_ULONG kTenPow19 = 0x8AC7230489E80000ull;

// Converts one run of hexadecimal digits into words, from the end.
int decode_hex(BIGNUM *bn, const char *in, int in_len) {
  if (in_len > INT_MAX / 4) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (!bn_expand(bn, static_cast<size_t>(in_len) * 4)) return 0;
  int i = 0;
  while (in_len > 0) {
    // Sixteen digits fill one 64-bit word. With 17 digits, the last 16 become d[0] and the leading
    // digit alone becomes d[1].
    int todo = 16;
    if (todo > in_len) todo = in_len;
    BN_ULONG word = 0;
    for (int j = todo; j > 0; j--) {
      uint8_t hex = 0;
      // bn_x2bn has already accepted each character with the matching digit test, so a failure
      // here is a broken invariant and not bad input.
      QUZLC_CHECK(ZIDUVUD_fromxdigit(&hex, in[in_len - j]));
      word = (word << 4) | hex;
    }
    bn->d[i++] = word;
    in_len -= todo;
  }
  QUZLC_CHECK(i <= bn->dmax);
  bn->width = i;
  return 1;
}

// Accumulates into bn, so bn must be zero on entry. For 20 digits j starts at 18: the first digit
// completes a chunk by itself, and the remaining 19 are added after bn is multiplied by 10^19. The
// last chunk ends on the last digit, so nothing is left over after the loop.
int decode_dec(BIGNUM *bn, const char *in, int in_len) {
  // Chunks of 19 digits; the first holds in_len mod 19 (or 19).
  int j = 19 - in_len % 19;
  // A length divisible by 19 starts with a full chunk. Left at 19, j would step to 20 and never
  // trigger the flush below.
  if (j == 19) j = 0;
  BN_ULONG l = 0;
  for (int i = 0; i < in_len; i++) {
    l *= 10;
    l += in[i] - '0';
    if (++j == 19) {
      if (!BN_mul_word(bn, kTenPow19) || !BN_add_word(bn, l)) return 0;
      l = 0;
      j = 0;
    }
  }
  return 1;
}

using decode_func = int (*)(BIGNUM *, const char *, int);
using char_test_func = int (*)(int);

// Parses an optional minus sign and the longest run of digits, and returns the number of
// characters used, sign included, or 0 on failure. Trailing text is not an error: decimal "12zz"
// returns 2.
int bn_x2bn(BIGNUM **outp, const char *in, decode_func decode, char_test_func want_char,
            bool hex) {
  if (in == nullptr || *in == '\0') return 0;
  int neg = 0;
  if (*in == '-') {
    neg = 1;
    in++;
  }
  int num;
  // The cast keeps characters above 0x7F from reaching the digit test as negative values, and the
  // bound keeps num + neg within int.
  for (num = 0; want_char(static_cast<unsigned char>(in[num])) && num + neg < INT_MAX; num++) {
  }
  if (num == 0) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_INVALID_INPUT);
    return 0;
  }
  int consumed = num + neg;
  // With no output pointer the text is only measured: hexadecimal "-1F" gives 3.
  if (outp == nullptr) return consumed;
  BIGNUM *ret = nullptr;
  if (*outp == nullptr) {
    ret = BN_new();
    if (ret == nullptr) return 0;
  } else {
    ret = *outp;
    BN_zero(ret);
  }
  if (hex && num > 0x1FFFFFFF) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
    if (*outp == nullptr) BN_free(ret);
    return 0;
  }
  if (!decode(ret, in, num)) {
    // *outp is assigned only on success, so a null here means ret was allocated above and must be
    // freed. A caller's own object is never freed.
    if (*outp == nullptr) {
      BN_free(ret);
    } else if (hex) {
      BN_zero(ret);
    }
    return 0;
  }
  bn_set_minimal_width(ret);
  // The test keeps "-0" from becoming a negative zero.
  if (!BN_is_zero(ret)) ret->neg = neg;
  *outp = ret;
  return consumed;
}

}  // namespace

extern "C" {

// Whole bytes are written once the first nonzero byte is found, so the digits of a nonzero value
// come in pairs: 5 gives "05" and 256 gives "0100". The caller owns the returned string.
char *BN_bn2hex(const BIGNUM *bn) {
  int width = bn_minimal_width(bn);
  char *buf = static_cast<char *>(ZIDUVUD_malloc(1 /* sign */ + 1 /* zero */ + 1 /* NUL */ +
                                                 width * 8 * 2));
  if (buf == nullptr) return nullptr;
  char *p = buf;
  if (bn->neg) *(p++) = '-';
  if (BN_is_zero(bn)) *(p++) = '0';
  int z = 0;
  for (int i = width - 1; i >= 0; i--) {
    for (int j = 64 - 8; j >= 0; j -= 8) {
      int v = static_cast<int>((bn->d[i] >> j) & 0xff);
      if (z || v != 0) {
        *(p++) = kHexTable[v >> 4];
        *(p++) = kHexTable[v & 0x0f];
        z = 1;
      }
    }
  }
  *p = '\0';
  return buf;
}

int BN_hex2bn(BIGNUM **outp, const char *in) {
  return bn_x2bn(outp, in, decode_hex, ZIDUVUD_isxdigit, true);
}

int BN_dec2bn(BIGNUM **outp, const char *in) {
  return bn_x2bn(outp, in, decode_dec, ZIDUVUD_isdigit, false);
}

// Returns 1 on success, not a character count. The sign is removed before the prefix test and
// applied again at the end, so "-0x1F" gives -31.
int BN_asc2bn(BIGNUM **outp, const char *in) {
  const char *const orig_in = in;
  if (*in == '-') in++;
  if (in[0] == '0' && (in[1] == 'X' || in[1] == 'x')) {
    // A prefix without digits is refused with a reason, like a sign
    // without digits (the hexadecimal parser alone is silent on "").
    if (in[2] == '\0') {
      ZIDUVUD_PUT_ERROR(BN, BN_R_INVALID_INPUT);
      return 0;
    }
    if (!BN_hex2bn(outp, in + 2)) return 0;
  } else {
    if (!BN_dec2bn(outp, in)) return 0;
  }
  if (*orig_in == '-' && !BN_is_zero(*outp)) (*outp)->neg = 1;
  return 1;
}

char *BN_bn2dec(const BIGNUM *a) {
  // Built backwards, then reversed.
  BIGNUM *copy = nullptr;
  CBB cbb;
  // The terminator goes in first because the whole buffer is reversed at the end.
  if (!CBB_init(&cbb, 16) || !CBB_add_u8(&cbb, 0 /* NUL */)) goto cbb_err;
  if (BN_is_zero(a)) {
    if (!CBB_add_u8(&cbb, '0')) goto cbb_err;
  } else {
    // BN_div_word divides in place, so the work is done on a copy.
    copy = BN_dup(a);
    if (copy == nullptr) goto cbb_err;
    while (!BN_is_zero(copy)) {
      BN_ULONG word = BN_div_word(copy, kTenPow19);
      // All ones is the error value of BN_div_word. A real remainder is below 10^19 and cannot be
      // mistaken for it.
      if (word == ~static_cast<BN_ULONG>(0)) goto cbb_err;
      // Only the most significant chunk may drop its leading zeros. For 10^19 + 5 the first
      // remainder is 5 and must yield all 19 digits, because the quotient 1 still follows.
      const bool add_leading_zeros = !BN_is_zero(copy);
      for (int i = 0; i < 19 && (add_leading_zeros || word != 0); i++) {
        if (!CBB_add_u8(&cbb, '0' + word % 10)) goto cbb_err;
        word /= 10;
      }
      QUZLC_CHECK(word == 0);
    }
  }
  if (BN_is_negative(a) && !CBB_add_u8(&cbb, '-')) goto cbb_err;
  {
    uint8_t *data;
    size_t len;
    if (!CBB_finish(&cbb, &data, &len)) goto cbb_err;
    for (size_t i = 0; i < len / 2; i++) {
      uint8_t tmp = data[i];
      data[i] = data[len - 1 - i];
      data[len - 1 - i] = tmp;
    }
    BN_free(copy);
    return reinterpret_cast<char *>(data);
  }
cbb_err:
  BN_free(copy);
  CBB_cleanup(&cbb);
  return nullptr;
}

int BN_print(BIO *bio, const BIGNUM *a) {
  // Sign, then upper-case hexadecimal digits without leading zeros ("0" for
  // zero), one character per write.
  if (a->neg && BIO_write(bio, "-", 1) != 1) return 0;
  if (BN_is_zero(a) && BIO_write(bio, "0", 1) != 1) return 0;
  int z = 0;
  for (int i = a->width - 1; i >= 0; i--) {
    for (int j = 60; j >= 0; j -= 4) {
      // Working by nibble gives "5" for the value 5, where BN_bn2hex gives "05".
      const int v = static_cast<int>((a->d[i] >> j) & 0x0f);
      if (z || v != 0) {
        if (BIO_write(bio, &kHexTable[v], 1) != 1) return 0;
        z = 1;
      }
    }
  }
  return 1;
}

int BN_print_fp(FILE *fp, const BIGNUM *a) {
  // BIO_NOCLOSE leaves fp open when the BIO is freed.
  BIO *bio = BIO_new_fp(fp, BIO_NOCLOSE);
  if (bio == nullptr) return 0;
  const int ret = BN_print(bio, a);
  BIO_free(bio);
  return ret;
}

size_t BN_bn2mpi(const BIGNUM *in, uint8_t *out) {
  const size_t bits = BN_num_bits(in);
  const size_t bytes = (bits + 7) / 8;
  // The sign uses the top bit of the first body byte. When the magnitude fills that byte, an extra
  // byte is put in front: 127 is 00 00 00 01 7F, 255 is 00 00 00 02 00 FF, and -255 is 00 00 00 02
  // 80 FF.
  const int extend = (bits != 0) && (bits % 8 == 0);
  const size_t len = bytes + extend;
  if (len < bytes || 4 + len < len || (len & 0xffffffff) != len) {
    // Cannot be represented; never happens within BN_MAX_WORDS.
    return 0;
  }
  if (out == nullptr) return 4 + len;
  out[0] = static_cast<uint8_t>(len >> 24);
  out[1] = static_cast<uint8_t>(len >> 16);
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
  if (extend) out[4] = 0;
  BN_bn2bin(in, out + 4 + extend);
  if (in->neg && len > 0) out[4] |= 0x80;
  return len + 4;
}

BIGNUM *BN_mpi2bn(const uint8_t *in, size_t len, BIGNUM *out) {
  if (len < 4) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_BAD_ENCODING);
    return nullptr;
  }
  const size_t in_len = (static_cast<size_t>(in[0]) << 24) | (static_cast<size_t>(in[1]) << 16) |
                        (static_cast<size_t>(in[2]) << 8) | static_cast<size_t>(in[3]);
  // The length prefix must match the input exactly, so trailing bytes are refused as well as
  // missing ones.
  if (in_len != len - 4) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_BAD_ENCODING);
    return nullptr;
  }
  int out_is_alloced = 0;
  if (out == nullptr) {
    out = BN_new();
    if (out == nullptr) return nullptr;
    out_is_alloced = 1;
  }
  // An empty body has no first byte to take a sign from, so it must return before the read below.
  if (in_len == 0) {
    BN_zero(out);
    return out;
  }
  in += 4;
  if (BN_bin2bn(in, in_len, out) == nullptr) {
    if (out_is_alloced) BN_free(out);
    return nullptr;
  }
  out->neg = ((*in) & 0x80) != 0;
  // BN_bin2bn took the sign bit as part of the magnitude. A first byte of 0x80 or more makes it
  // the highest bit set: 80 FF loads as 0x80FF, and clearing bit 15 leaves 0xFF.
  if (out->neg) BN_clear_bit(out, BN_num_bits(out) - 1);
  return out;
}

}  // extern "C"
