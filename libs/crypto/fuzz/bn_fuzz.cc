// Fuzz target over every way outside bytes reach the big-number code: the
// byte parsers (big- and little-endian, DER INTEGER), the text parsers
// (hexadecimal, decimal, either base), the MPI form, and Montgomery set-up
// on hostile moduli (even, zero, one, negative, huge) followed by products,
// conversions, the fixed-width routines and exponentiations. Any abort
// (a width contract reached with unchecked input) or sanitizer report is a
// finding.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <quzlc/bn.h>
#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "bn/internal.h"

namespace {

struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  size_t take(size_t want, const uint8_t **out) {
    if (want > n) want = n;
    *out = p;
    p += want;
    n -= want;
    return want;
  }
};

void RoundTripText(const uint8_t *data, size_t len) {
  std::string text(reinterpret_cast<const char *>(data), len);
  BIGNUM *bn = nullptr;
  if (BN_hex2bn(&bn, text.c_str())) {
    char *hex = BN_bn2hex(bn);
    char *dec = BN_bn2dec(bn);
    BIGNUM *back = nullptr;
    if (hex != nullptr && BN_hex2bn(&back, hex) && BN_cmp(back, bn) != 0) abort();
    if (dec != nullptr && BN_dec2bn(&back, dec) && BN_cmp(back, bn) != 0) abort();
    BN_free(back);
    ZIDUVUD_free(hex);
    ZIDUVUD_free(dec);
  }
  if (BN_dec2bn(&bn, text.c_str())) {
    char *dec = BN_bn2dec(bn);
    ZIDUVUD_free(dec);
  }
  if (bn != nullptr) BN_asc2bn(&bn, text.c_str());
  BN_free(bn);
}

void Bytes(const uint8_t *data, size_t len) {
  BIGNUM *be = BN_bin2bn(data, len, nullptr);
  BIGNUM *le = BN_le2bn(data, len, nullptr);
  if (be == nullptr || le == nullptr) abort();
  std::string out(len + 8, '\0');
  uint8_t *o = reinterpret_cast<uint8_t *>(&out[0]);
  size_t n = BN_bn2bin(be, o);
  if (n > len) abort();
  for (size_t pad : {size_t{0}, size_t{1}, len / 2, len, len + 8}) {
    BN_bn2bin_padded(o, pad, be);
    BN_bn2le_padded(o, pad, le);
  }
  size_t mpi_len = BN_bn2mpi(be, nullptr);
  std::string mpi(mpi_len, '\0');
  BN_bn2mpi(be, reinterpret_cast<uint8_t *>(&mpi[0]));
  BIGNUM *back = BN_mpi2bn(reinterpret_cast<const uint8_t *>(mpi.data()), mpi.size(), nullptr);
  if (back == nullptr || BN_cmp(back, be) != 0) abort();
  BN_free(back);
  // The input itself as an MPI and as a DER INTEGER.
  BN_free(BN_mpi2bn(data, len, nullptr));
  CBS cbs;
  CBS_init(&cbs, data, len);
  BIGNUM *der = BN_new();
  if (BN_parse_asn1_unsigned(&cbs, der)) {
    CBB cbb;
    if (CBB_init(&cbb, 0)) {
      BN_marshal_asn1(&cbb, der);
      CBB_cleanup(&cbb);
    }
  }
  BN_free(der);
  BN_free(be);
  BN_free(le);
}

void Montgomery(Reader &r) {
  // Modulus: hostile shapes chosen by the first byte, then raw bytes.
  const uint8_t shape = r.byte();
  const uint8_t *mb;
  size_t mlen = r.take(r.byte() * 16 + r.byte(), &mb);
  BIGNUM *m = BN_bin2bn(mb, mlen, nullptr);
  BN_CTX *ctx = BN_CTX_new();
  if (m == nullptr || ctx == nullptr) abort();
  if (shape & 1) BN_set_negative(m, 1);
  if (shape & 2) bn_resize_words(m, m->width + (shape >> 4));  // leading zero words
  if (shape & 4) BN_set_word(m, shape >> 7);                   // zero or one
  if (shape & 8) {
    // Past the Montgomery limit (a non-zero word at index 1024).
    BN_set_bit(m, 64 * 1024 + (shape >> 4));
  }
  BN_MONT_CTX *mont = BN_MONT_CTX_new_for_modulus(m, ctx);
  BN_MONT_CTX *ct = BN_MONT_CTX_new_consttime(m, ctx);
  if ((mont == nullptr) != (ct == nullptr)) abort();
  const uint8_t *ab;
  size_t alen = r.take(r.byte() * 4, &ab);
  BIGNUM *a = BN_bin2bn(ab, alen, nullptr);
  BIGNUM *p = BN_bin2bn(ab, alen / 2, nullptr);
  BIGNUM *out = BN_new();
  if (mont != nullptr) {
    if (BN_cmp(&mont->RR, &ct->RR) != 0) abort();
    // Products take any non-negative operands below N R.
    BN_mod_mul_montgomery(out, a, a, mont, ctx);
    BN_to_montgomery(out, a, mont, ctx);
    BN_from_montgomery(out, a, mont, ctx);
    BN_nnmod(a, a, m, ctx);
    BN_mod_exp_mont(out, a, p, m, ctx, mont);
    BN_mod_exp_mont_consttime(out, a, p, m, ctx, mont);
    BN_mod_exp_mont_consttime_x2(out, a, p, m, mont, out, a, p, m, mont, ctx);
    BN_mod_inverse(out, a, m, ctx);
    int no_inverse;
    bn_mod_inverse_consttime(out, &no_inverse, a, m, ctx);
    bn_jacobi(a, m, ctx);
    // The fixed-width family, only at widths its contract allows.
    const size_t w = static_cast<size_t>(mont->N.width);
    if (w >= 1 && w <= 9 && bn_fits_in_words(a, w)) {
      BN_ULONG x[9] = {0}, y[9];
      bn_copy_words(x, w, a);
      bn_to_montgomery_small(y, x, w, mont);
      bn_mod_mul_montgomery_small(y, y, y, w, mont);
      bn_from_montgomery_small(x, w, y, w, mont);
      bn_mod_inverse0_prime_mont_small(x, y, w, mont);
    }
  }
  // Whatever the modulus: errors, never crashes. Past the Montgomery limit
  // an exponentiation is only slow (a 4,080-bit exponent over a 65,536-bit
  // modulus took over 30 s an input under the sanitizers), so there the
  // exponent, and the square root's exponentiations, stay short.
  const bool huge = BN_num_bits(m) > 8192;
  if (!huge || BN_num_bits(p) <= 64) BN_mod_exp(out, a, p, m, ctx);
  BN_div(out, nullptr, a, m, ctx);
  if (!huge) BN_free(BN_mod_sqrt(nullptr, a, m, ctx));
  BN_free(out);
  BN_free(a);
  BN_free(p);
  BN_MONT_CTX_free(mont);
  BN_MONT_CTX_free(ct);
  BN_free(m);
  BN_CTX_free(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len) {
  if (len == 0) return 0;
  Reader r{data + 1, len - 1};
  switch (data[0] % 3) {
    case 0:
      RoundTripText(data + 1, len - 1);
      break;
    case 1:
      Bytes(data + 1, len - 1);
      break;
    default:
      Montgomery(r);
      break;
  }
  ERR_clear_error();
  return 0;
}
