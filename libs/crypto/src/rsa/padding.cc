// RSA paddings: PKCS#1 v1.5 block types 1 and 2, none, MGF1, EMSA-PSS and
// EME-OAEP. The decoders of decrypted blocks (type 2 and OAEP) run in
// constant time; the signature decoders see public data.
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/rand.h>
#include <quzlc/rsa.h>

#include "rsa/internal.h"

using namespace quzlc;

namespace {

// The eight zero bytes that PSS hashes ahead of the message digest and salt.
const uint8_t kPSSZeroes[8] = {0};

// Aborts the process instead of returning an error, so no padding, salt or seed is ever built from
// bytes that were not random.
void random_or_die(uint8_t *out, size_t len) {
  if (len != 0 && !RAND_bytes(out, len)) abort();
}

size_t md_size(const EVP_MD *md) { return EVP_MD_size(md); }

// Hashes a, b and c as one concatenated message. PSS uses it for zeros, message digest and salt;
// an empty salt comes in as a null pointer with length 0.
int digest(const EVP_MD *md, const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len,
           const uint8_t *c, size_t c_len, uint8_t *out) {
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  const int ok = EVP_DigestInit_ex(&ctx, md, nullptr) && EVP_DigestUpdate(&ctx, a, a_len) &&
                 EVP_DigestUpdate(&ctx, b, b_len) && EVP_DigestUpdate(&ctx, c, c_len) &&
                 EVP_DigestFinal_ex(&ctx, out, nullptr);
  EVP_MD_CTX_cleanup(&ctx);
  return ok;
}

}  // namespace

namespace quzlc::rsa {

// Longest salt that fits beside the hash, the 0x01 marker and the 0xBC trailer, or -1 if not even
// an empty one does. For a 2048-bit key and a 32-byte hash: 256 - 32 - 2 = 222. If the bit length
// is one more than a multiple of 8, the first byte holds no message bits and is not counted, so
// 2049 bits also gives 222.
int rsa_pss_max_saltlen(const RSA *rsa, size_t hash_len) {
  size_t em_len = RSA_size(rsa);
  if (((BN_num_bits(rsa->n) - 1) & 7) == 0 && em_len > 0) em_len--;
  if (em_len < hash_len + 2) return -1;
  const size_t max = em_len - hash_len - 2;
  return max > INT32_MAX ? -1 : (int)max;
}

// Builds 00 02, nonzero random bytes, 00, message. With a 256-byte block and 32-byte message,
// ps_len is 221, the zero sits at index 223 and the message starts at 224. The limit of to_len -
// 11 guarantees at least 8 random bytes.
int rsa_padding_add_PKCS1_type_2(uint8_t *to, size_t to_len, const uint8_t *from,
                                 size_t from_len) {
  if (to_len < 11) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_KEY_SIZE_TOO_SMALL);
    return 0;
  }
  if (from_len > to_len - 11) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    return 0;
  }
  const size_t ps_len = to_len - from_len - 3;
  to[0] = 0;
  to[1] = 2;
  random_or_die(to + 2, ps_len);
  // A zero inside the padding would be taken for the separator when decoding, so each one is
  // redrawn until it is nonzero.
  for (size_t i = 0; i < ps_len; i++) {
    while (to[2 + i] == 0) random_or_die(to + 2 + i, 1);
  }
  to[2 + ps_len] = 0;
  if (from_len != 0) memcpy(to + 3 + ps_len, from, from_len);
  return 1;
}

// Finds the first zero after the two header bytes without branching on, or indexing by, the
// decrypted content, and reports bad header, missing zero and short padding as one error. Telling
// them apart, by error or by timing, would let a caller learn about the plaintext of chosen
// ciphertexts.
int rsa_padding_check_PKCS1_type_2(uint8_t *out, size_t *out_len, size_t max_out,
                                   const uint8_t *from, size_t from_len) {
  if (from_len == 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_EMPTY_PUBLIC_KEY);
    return 0;
  }
  if (from_len < 11) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_KEY_SIZE_TOO_SMALL);
    return 0;
  }
  const crypto_word_t first_byte_is_zero = constant_time_eq_w(from[0], 0);
  const crypto_word_t second_byte_is_two = constant_time_eq_w(from[1], 2);
  crypto_word_t zero_index = 0, looking_for_index = ~crypto_word_t(0);
  // Reads each byte even after the zero is found. looking_for_index is an all-ones mask until then
  // and 0 afterwards, so zero_index keeps the first hit and later zeros in the message do not move
  // it.
  for (size_t i = 2; i < from_len; i++) {
    const crypto_word_t equals0 = constant_time_is_zero_w(from[i]);
    zero_index = constant_time_select_w(looking_for_index & equals0, (crypto_word_t)i, zero_index);
    looking_for_index = constant_time_select_w(equals0, 0, looking_for_index);
  }
  // At least eight padding bytes: the zero at index 10 or later.
  crypto_word_t valid = first_byte_is_zero & second_byte_is_two & ~looking_for_index &
                        constant_time_ge_w(zero_index, 2 + 8);
  if (!constant_time_declassify_int((int)(valid & 1))) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_PKCS_DECODING_ERROR);
    return 0;
  }
  // A valid block's message length is the caller's to know.
  zero_index = (crypto_word_t)constant_time_declassify_int((int)zero_index);
  // For a zero at index 223 of a 256-byte block this gives 32. It cannot wrap, since zero_index is
  // below from_len.
  const size_t msg_len = from_len - (size_t)zero_index - 1;
  if (msg_len > max_out) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_PKCS_DECODING_ERROR);
    return 0;
  }
  if (msg_len != 0) memcpy(out, from + zero_index + 1, msg_len);
  *out_len = msg_len;
  return 1;
}

// Undoes the encoding of RSA_padding_add_PKCS1_PSS_mgf1 and recomputes the hash. EM must hold
// RSA_size(rsa) bytes. A nonnegative salt_len demands that exact length, while
// RSA_PSS_SALTLEN_AUTO accepts the length found. min_salt_len sets a floor in either case, and a
// negative value turns it off.
int rsa_verify_PKCS1_PSS_mgf1(const RSA *rsa, const uint8_t *m_hash, const EVP_MD *md,
                              const EVP_MD *mgf1_md, const uint8_t *EM, int salt_len,
                              int min_salt_len) {
  if (mgf1_md == nullptr) mgf1_md = md;
  const size_t h = md_size(md);
  if (salt_len == RSA_PSS_SALTLEN_DIGEST) {
    salt_len = (int)h;
  } else if (salt_len < RSA_PSS_SALTLEN_AUTO) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_SLEN_CHECK_FAILED);
    return 0;
  }
  // Number of message bits in the first byte: 7 for a 2048-bit modulus, so only its top bit must
  // be clear. With 0, the mask covers the whole byte, which must be zero and is then skipped.
  const unsigned ms_bits = (BN_num_bits(rsa->n) - 1) & 7;
  size_t em_len = RSA_size(rsa);
  if (em_len == 0 || (EM[0] & (0xFF << ms_bits))) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_FIRST_OCTET_INVALID);
    return 0;
  }
  if (ms_bits == 0) {
    EM++;
    em_len--;
  }
  // Must precede the reads below: it guarantees that db_len is at least 1, so neither em_len - h -
  // 1 nor db_len - 1 can wrap.
  if (em_len < h + 2 || (salt_len >= 0 && em_len < h + (size_t)salt_len + 2)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_TOO_LARGE);
    return 0;
  }
  if (EM[em_len - 1] != 0xBC) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_LAST_OCTET_INVALID);
    return 0;
  }
  // The block is masked DB, then H, then 0xBC. For 256 bytes and a 32-byte hash, DB takes 223
  // bytes, H starts at 223 and the trailer is at 255.
  const size_t db_len = em_len - h - 1;
  const uint8_t *H = EM + db_len;
  uint8_t *DB = static_cast<uint8_t *>(ZIDUVUD_malloc(db_len));
  if (DB == nullptr) return 0;
  int ret = 0;
  size_t i = 0;
  if (!PKCS1_MGF1(DB, db_len, H, h, mgf1_md)) goto err;
  for (size_t j = 0; j < db_len; j++) DB[j] ^= EM[j];
  // The encoder cleared these unused top bits after masking, so unmasking leaves mask bits there;
  // they must go before the zeros are counted.
  if (ms_bits != 0) DB[0] &= 0xFF >> (8 - ms_bits);
  while (i < db_len - 1 && DB[i] == 0) i++;
  // The scan stops at the last byte at the latest, so this read stays inside DB even if it is all
  // zeros. With a 223-byte DB and 32-byte salt, the marker is at index 190, and 223 - 190 - 1 = 32
  // bytes follow.
  if (DB[i] != 0x01) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_SLEN_RECOVERY_FAILED);
    goto err;
  }
  {
    const size_t found = db_len - i - 1;
    if ((salt_len >= 0 && found != (size_t)salt_len) ||
        (min_salt_len >= 0 && found < (size_t)min_salt_len)) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_SLEN_CHECK_FAILED);
      goto err;
    }
    uint8_t H_[EVP_MAX_MD_SIZE];
    if (!digest(md, kPSSZeroes, sizeof(kPSSZeroes), m_hash, h, DB + i + 1, found, H_)) goto err;
    if (ZIDUVUD_memcmp(H_, H, h) != 0) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_SIGNATURE);
      goto err;
    }
  }
  ret = 1;
err:
  ZIDUVUD_free(DB);
  return ret;
}

// Ties each accepted hash id to its digest length. The ids here, apart from 114, need a matching
// entry in kPKCS1SigPrefixes; RSA_add_pkcs1_prefix calls this first and then looks the id up
// there.
int rsa_check_digest_size(int hash_nid, size_t digest_len) {
  size_t want;
  switch (hash_nid) {
    case 4: want = 16; break;
    case 64: want = 20; break;
    case 114: want = 36; break;
    case 672: case 962: case 966: want = 32; break;
    case 673: case 967: want = 48; break;
    case 674: case 968: want = 64; break;
    case 675: case 965: case 978: want = 28; break;
    default:
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_UNKNOWN_ALGORITHM_TYPE);
      return 0;
  }
  if (digest_len != want) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_INVALID_MESSAGE_LENGTH);
    return 0;
  }
  return 1;
}

}  // namespace quzlc::rsa

using namespace quzlc::rsa;

namespace {

// One DigestInfo header. Only the first len entries of bytes are copied; hash_len must agree with
// rsa_check_digest_size.
struct Prefix {
  int nid;
  uint8_t hash_len;
  uint8_t len;
  uint8_t bytes[19];
};

// DigestInfo headers up to the OCTET STRING's length byte.
#define SHA2_PREFIX(last, hlen)                                                               \
  {0x30, (uint8_t)(0x11 + (hlen)), 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, \
   0x04, 0x02, (last), 0x05, 0x00, 0x04, (hlen)}
// In the SHA2_PREFIX rows the outer length is 0x11 + hlen, as 17 header bytes follow it before the
// digest: 0x31 for a 32-byte hash. The row with nid 0 ends the search and must stay last.
const Prefix kPKCS1SigPrefixes[] = {
    {4, 16, 18, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02,
                 0x05, 0x05, 0x00, 0x04, 0x10}},
    {64, 20, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00,
                  0x04, 0x14}},
    {675, 28, 19, SHA2_PREFIX(0x04, 28)},
    {672, 32, 19, SHA2_PREFIX(0x01, 32)},
    {673, 48, 19, SHA2_PREFIX(0x02, 48)},
    {674, 64, 19, SHA2_PREFIX(0x03, 64)},
    {978, 28, 19, SHA2_PREFIX(0x05, 28)},
    {962, 32, 19, SHA2_PREFIX(0x06, 32)},
    {965, 28, 19, SHA2_PREFIX(0x07, 28)},
    {966, 32, 19, SHA2_PREFIX(0x08, 32)},
    {967, 48, 19, SHA2_PREFIX(0x09, 48)},
    {968, 64, 19, SHA2_PREFIX(0x0a, 64)},
    {0, 0, 0, {0}},
};
#undef SHA2_PREFIX

}  // namespace

extern "C" {

// Builds 00 01, FF bytes, 00, data. A 51-byte input in a 256-byte block gets 202 FF bytes, the
// zero at index 204 and the data from 205. As with type 2, the limit leaves at least 8 padding
// bytes.
int RSA_padding_add_PKCS1_type_1(uint8_t *to, size_t to_len, const uint8_t *from,
                                 size_t from_len) {
  if (to_len < 11) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_KEY_SIZE_TOO_SMALL);
    return 0;
  }
  if (from_len > to_len - 11) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY);
    return 0;
  }
  to[0] = 0;
  to[1] = 1;
  memset(to + 2, 0xFF, to_len - from_len - 3);
  to[to_len - from_len - 1] = 0;
  if (from_len != 0) memcpy(to + to_len - from_len, from, from_len);
  return 1;
}

// Strips type 1 padding and may stop at the first wrong byte with a specific error, since a
// signature block is public. Once the loop ends, pad is the index of the separator.
int RSA_padding_check_PKCS1_type_1(uint8_t *out, size_t *out_len, size_t max_out,
                                   const uint8_t *from, size_t from_len) {
  if (from_len < 2) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_TOO_SMALL);
    return 0;
  }
  if (from[0] != 0 || from[1] != 1) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BLOCK_TYPE_IS_NOT_01);
    return 0;
  }
  size_t pad;
  for (pad = 2; pad < from_len; pad++) {
    if (from[pad] == 0xFF) continue;
    // Only FF bytes may come before the zero separator; any other value is refused.
    if (from[pad] != 0) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_FIXED_HEADER_DECRYPT);
      return 0;
    }
    break;
  }
  // Without this test, a block of FF bytes up to its end would make msg_len wrap below.
  if (pad == from_len) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_NULL_BEFORE_BLOCK_MISSING);
    return 0;
  }
  // The separator may come no earlier than index 10, which means 8 or more FF bytes.
  if (pad < 2 + 8) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_PAD_BYTE_COUNT);
    return 0;
  }
  const size_t msg_len = from_len - pad - 1;
  if (msg_len > max_out) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_TOO_LARGE);
    return 0;
  }
  if (msg_len != 0) memcpy(out, from + pad + 1, msg_len);
  *out_len = msg_len;
  return 1;
}

// Adds nothing, so the input must be exactly as long as the block: shorter input is refused, not
// filled up with zeros.
int RSA_padding_add_none(uint8_t *to, size_t to_len, const uint8_t *from, size_t from_len) {
  if (from_len > to_len) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    return 0;
  }
  if (from_len < to_len) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_TOO_SMALL);
    return 0;
  }
  if (from_len != 0) memcpy(to, from, from_len);
  return 1;
}

// Fills out with hash(seed, counter) blocks, the counter being four bytes, high byte first. For
// 223 bytes and a 32-byte hash that takes seven blocks, the last one giving 31 bytes. out must not
// overlap seed, which is read again for each block.
int PKCS1_MGF1(uint8_t *out, size_t len, const uint8_t *seed, size_t seed_len,
               const EVP_MD *md) {
  const size_t h = md_size(md);
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  int ok = 1;
  for (uint32_t counter = 0; len > 0 && ok; counter++) {
    const uint8_t cnt[4] = {(uint8_t)(counter >> 24), (uint8_t)(counter >> 16),
                            (uint8_t)(counter >> 8), (uint8_t)counter};
    // The digest goes to a local block first, because the last piece may be shorter than the hash
    // and writing it directly would run past the end of out.
    uint8_t block[EVP_MAX_MD_SIZE];
    ok = EVP_DigestInit_ex(&ctx, md, nullptr) && EVP_DigestUpdate(&ctx, seed, seed_len) &&
         EVP_DigestUpdate(&ctx, cnt, 4) && EVP_DigestFinal_ex(&ctx, block, nullptr);
    const size_t take = len < h ? len : h;
    if (ok) memcpy(out, block, take);
    out += take;
    len -= take;
  }
  EVP_MD_CTX_cleanup(&ctx);
  return ok;
}

// Writes RSA_size(rsa) bytes to EM. RSA_PSS_SALTLEN_DIGEST uses a salt as long as the hash, and
// RSA_PSS_SALTLEN_AUTO the longest that fits, unlike in verification, where it means any length.
int RSA_padding_add_PKCS1_PSS_mgf1(const RSA *rsa, uint8_t *EM, const uint8_t *m_hash,
                                   const EVP_MD *md, const EVP_MD *mgf1_md, int salt_len) {
  if (mgf1_md == nullptr) mgf1_md = md;
  const size_t h = md_size(md);
  if (BN_is_zero(rsa->n)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_EMPTY_PUBLIC_KEY);
    return 0;
  }
  const unsigned ms_bits = (BN_num_bits(rsa->n) - 1) & 7;
  size_t em_len = RSA_size(rsa);
  // The bits of the message then start at a byte boundary, so the first byte of the block is zero
  // and the encoding is one byte shorter.
  if (ms_bits == 0) {
    *EM++ = 0;
    em_len--;
  }
  // A nonnegative result also proves that em_len is at least h + 2, which the db_len subtraction
  // further down depends on.
  const int max = rsa_pss_max_saltlen(rsa, h);
  if (max < 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    return 0;
  }
  if (salt_len == RSA_PSS_SALTLEN_DIGEST) {
    salt_len = (int)h;
  } else if (salt_len == RSA_PSS_SALTLEN_AUTO) {
    salt_len = max;
  } else if (salt_len < 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_SLEN_CHECK_FAILED);
    return 0;
  }
  if (salt_len > max) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    return 0;
  }
  uint8_t *salt = nullptr;
  if (salt_len > 0) {
    salt = static_cast<uint8_t *>(ZIDUVUD_malloc((size_t)salt_len));
    if (salt == nullptr) return 0;
    random_or_die(salt, (size_t)salt_len);
  }
  const size_t db_len = em_len - h - 1;
  uint8_t *H = EM + db_len;
  // H is written at its final place and the mask straight into EM. DB would be zeros, 0x01 and the
  // salt, so the mask already is the masked form of the zeros, and only the marker and salt remain
  // to be XORed in.
  int ok = digest(md, kPSSZeroes, sizeof(kPSSZeroes), m_hash, h, salt, (size_t)salt_len, H) &&
           PKCS1_MGF1(EM, db_len, H, h, mgf1_md);
  if (ok) {
    // Index of the marker: 256 - 32 - 32 - 2 = 190 for a 32-byte salt and hash in a 256-byte
    // block.
    uint8_t *p = EM + (em_len - (size_t)salt_len - h - 2);
    *p++ ^= 0x01;
    for (int i = 0; i < salt_len; i++) *p++ ^= salt[i];
    // Clears the bits above the encoding's length, which keeps the block, read as a number, below
    // the modulus.
    if (ms_bits != 0) EM[0] &= 0xFF >> (8 - ms_bits);
    EM[em_len - 1] = 0xBC;
  }
  ZIDUVUD_free(salt);
  return ok;
}

// Passing -1 as the minimum turns the salt floor off.
int RSA_verify_PKCS1_PSS_mgf1(const RSA *rsa, const uint8_t *m_hash, const EVP_MD *md,
                              const EVP_MD *mgf1_md, const uint8_t *EM, int salt_len) {
  return rsa_verify_PKCS1_PSS_mgf1(rsa, m_hash, md, mgf1_md, EM, salt_len, -1);
}

// Builds 00, masked seed, masked DB, where DB is the label hash, zeros, 01 and the message. With
// SHA-1 and a 256-byte block, at most 256 - 40 - 2 = 214 message bytes fit. A null md means SHA-1,
// and a null mgf1_md means the same hash as md.
int RSA_padding_add_PKCS1_OAEP_mgf1(uint8_t *to, size_t to_len, const uint8_t *from,
                                    size_t from_len, const uint8_t *label, size_t label_len,
                                    const EVP_MD *md, const EVP_MD *mgf1_md) {
  if (md == nullptr) md = EVP_sha1();
  if (mgf1_md == nullptr) mgf1_md = md;
  const size_t h = md_size(md);
  if (to_len < 2 * h + 2) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_KEY_SIZE_TOO_SMALL);
    return 0;
  }
  // The size test above must come first, or this subtraction could wrap.
  if (from_len > to_len - 2 * h - 2) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    return 0;
  }
  to[0] = 0;
  uint8_t *seed = to + 1, *db = to + h + 1;
  const size_t db_len = to_len - h - 1;
  if (!EVP_Digest(label, label_len, db, nullptr, md, nullptr)) return 0;
  // With db_len 235, h 20 and a 16-byte message, 198 zeros follow the label hash, the marker is at
  // index 218 and the message at 219. A message of the greatest length leaves no zeros at all.
  memset(db + h, 0, db_len - from_len - h - 1);
  db[db_len - from_len - 1] = 0x01;
  if (from_len != 0) memcpy(db + db_len - from_len, from, from_len);
  random_or_die(seed, h);
  uint8_t *mask = static_cast<uint8_t *>(ZIDUVUD_malloc(db_len));
  if (mask == nullptr) return 0;
  // Order matters: DB is masked with the plain seed, then the seed is masked with a hash of the
  // masked DB. The decoder can therefore recover the seed first and DB from it.
  int ok = PKCS1_MGF1(mask, db_len, seed, h, mgf1_md);
  if (ok) {
    for (size_t i = 0; i < db_len; i++) db[i] ^= mask[i];
    uint8_t seed_mask[EVP_MAX_MD_SIZE];
    ok = PKCS1_MGF1(seed_mask, h, db, db_len, mgf1_md);
    if (ok) {
      for (size_t i = 0; i < h; i++) seed[i] ^= seed_mask[i];
    }
  }
  ZIDUVUD_free(mask);
  return ok;
}

// Reverses the masking in a scratch buffer and checks the result in constant time. Wrong first
// byte, wrong label hash, nonzero filler and missing marker all give the same error, so a caller
// cannot tell which one failed.
int RSA_padding_check_PKCS1_OAEP_mgf1(uint8_t *out, size_t *out_len, size_t max_out,
                                      const uint8_t *from, size_t from_len, const uint8_t *label,
                                      size_t label_len, const EVP_MD *md, const EVP_MD *mgf1_md) {
  if (md == nullptr) md = EVP_sha1();
  if (mgf1_md == nullptr) mgf1_md = md;
  const size_t h = md_size(md);
  // May return early, as the block's length is not secret; it also keeps db_len at h + 1 or more.
  if (from_len < 2 * h + 2) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_OAEP_DECODING_ERROR);
    return 0;
  }
  const size_t db_len = from_len - h - 1;
  uint8_t *db = static_cast<uint8_t *>(ZIDUVUD_malloc(db_len));
  if (db == nullptr) return 0;
  int ret = 0;
  const uint8_t *masked_seed = from + 1, *masked_db = from + 1 + h;
  uint8_t seed[EVP_MAX_MD_SIZE], label_hash[EVP_MAX_MD_SIZE];
  if (!PKCS1_MGF1(seed, h, masked_db, db_len, mgf1_md)) goto err;
  for (size_t i = 0; i < h; i++) seed[i] ^= masked_seed[i];
  if (!PKCS1_MGF1(db, db_len, seed, h, mgf1_md)) goto err;
  for (size_t i = 0; i < db_len; i++) db[i] ^= masked_db[i];
  if (!EVP_Digest(label, label_len, label_hash, nullptr, md, nullptr)) goto err;
  {
    // bad collects failures as a mask rather than returning at the first one, so the work done
    // does not depend on which check failed.
    crypto_word_t bad = ~constant_time_is_zero_w((crypto_word_t)CRYPTO_memcmp(db, label_hash, h));
    bad |= ~constant_time_is_zero_w(from[0]);
    crypto_word_t looking = ~crypto_word_t(0), one_index = 0;
    // looking stays all ones until the first 0x01. It is updated before the zero test, so the
    // marker itself is not counted as bad, while any other nonzero byte ahead of it is. Message
    // bytes after the marker are read but change nothing.
    for (size_t i = h; i < db_len; i++) {
      const crypto_word_t equals1 = constant_time_eq_w(db[i], 1);
      const crypto_word_t equals0 = constant_time_eq_w(db[i], 0);
      one_index = constant_time_select_w(looking & equals1, (crypto_word_t)i, one_index);
      looking = constant_time_select_w(equals1, 0, looking);
      bad |= looking & ~equals0;
    }
    // Still looking at the end means that no marker was found.
    bad |= looking;
    if (constant_time_declassify_int((int)(bad & 1))) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_OAEP_DECODING_ERROR);
      goto err;
    }
    // A valid block's message length is the caller's to know.
    one_index = (crypto_word_t)constant_time_declassify_int((int)one_index);
    // A marker at index 218 of a 235-byte DB gives 16 message bytes.
    const size_t msg_len = db_len - (size_t)one_index - 1;
    if (msg_len > max_out) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_TOO_LARGE);
      goto err;
    }
    if (msg_len != 0) memcpy(out, db + one_index + 1, msg_len);
    *out_len = msg_len;
  }
  ret = 1;
err:
  ZIDUVUD_free(db);
  return ret;
}

// Puts the DigestInfo header in front of a digest. If *is_alloced is 1, the caller owns *out_msg
// and must free it. For id 114 no header is added and *out_msg is the caller's own digest with its
// const cast away, so it must be neither freed nor written to.
int RSA_add_pkcs1_prefix(uint8_t **out_msg, size_t *out_msg_len, int *is_alloced, int hash_nid,
                         const uint8_t *digest, size_t digest_len) {
  if (!rsa_check_digest_size(hash_nid, digest_len)) return 0;
  if (hash_nid == 114) {
    *out_msg = const_cast<uint8_t *>(digest);
    *out_msg_len = digest_len;
    *is_alloced = 0;
    return 1;
  }
  for (const Prefix *p = kPKCS1SigPrefixes; p->nid != 0; p++) {
    if (p->nid != hash_nid) continue;
    // The length was checked by rsa_check_digest_size, so a mismatch here means that the switch
    // and the table disagree.
    QUZLC_CHECK(p->hash_len == digest_len);
    uint8_t *msg = static_cast<uint8_t *>(ZIDUVUD_malloc(p->len + digest_len));
    if (msg == nullptr) return 0;
    memcpy(msg, p->bytes, p->len);
    memcpy(msg + p->len, digest, digest_len);
    *out_msg = msg;
    *out_msg_len = p->len + digest_len;
    *is_alloced = 1;
    return 1;
  }
  // Reached if an id passes the size check but has no table row.
  ZIDUVUD_PUT_ERROR(RSA, RSA_R_UNKNOWN_ALGORITHM_TYPE);
  return 0;
}

}  // extern "C"
