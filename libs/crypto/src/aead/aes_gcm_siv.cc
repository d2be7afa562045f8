// AES-GCM-SIV (RFC 8452) behind the AEAD interface, in two variants with
// identical results: one over the AES-NI/PCLMULQDQ kernels, chosen when the
// processor has AES-NI and AVX, and a portable one over the library's AES and
// a POLYVAL built on the GHASH engine. Also the streaming POLYVAL.
#include <stddef.h>

#include "aead/gcm_siv_internal.h"
#include "aead/internal.h"
#include "cipher/internal.h"
#include "core/internal.h"

using namespace quzlc;

namespace {

// 2^36 bytes are 2^32 blocks, exactly the number of values the 32-bit block counter can take, so
// no counter block repeats within one message.
constexpr uint64_t kMaxIn = uint64_t{1} << 36;
// An exclusive bound: the largest length let through is 2^61 - 1 bytes, whose bit count, 2^64 - 8,
// still fits the 64-bit field written by length_block.
constexpr uint64_t kMaxAd = uint64_t{1} << 61;

// The lengths both sealing variants accept (the plaintext and associated data
// within the mode's limits, room for the 16-byte tag, a 12-byte nonce);
// records the error when not.
bool seal_args_ok(size_t in_len, size_t ad_len, size_t max_out_tag_len, size_t nonce_len) {
  // The casts widen size_t first, so the comparison also holds where size_t has 32 bits.
  if ((uint64_t)in_len > kMaxIn || (uint64_t)ad_len >= kMaxAd) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return false;
  }
  if (max_out_tag_len < 16) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BUFFER_TOO_SMALL);
    return false;
  }
  // The nonce is passed on as a bare pointer and 12 bytes are read from it, so this has to hold
  // before any key derivation.
  if (nonce_len != 12) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return false;
  }
  return true;
}

// Going through a temporary lets out and in be the same buffer.
void reverse16(uint8_t out[16], const uint8_t in[16]) {
  uint8_t t[16];
  for (int i = 0; i < 16; i++) t[i] = in[15 - i];
  memcpy(out, t, 16);
}

// The bytes are copied in host order, so the layout is little-endian on a little-endian host.
void put_le64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// The length block, the nonce and the cleared top bit that turn the POLYVAL
// result into the block the tag encrypts.
void length_block(uint8_t out[16], size_t ad_len, size_t in_len) {
  // Both lengths are in bits, associated data first. With ad_len 20 and in_len 40 the fields hold
  // 160 and 320, so the block starts a0 00 and its second half starts 40 01.
  put_le64(out, (uint64_t)ad_len * 8);
  put_le64(out + 8, (uint64_t)in_len * 8);
}

void finish_tag_input(uint8_t s[16], const uint8_t nonce[12]) {
  // The nonce covers bytes 0 to 11 only; bytes 12 to 15 keep their POLYVAL value apart from the
  // top bit cleared next.
  for (int i = 0; i < 12; i++) s[i] ^= nonce[i];
  // Counter blocks have this same bit set, so under one encryption key the tag input can never
  // equal a counter block.
  s[15] &= 0x7f;
}

// Per-message keys from the first 8 bytes of each derivation block.
void split_keys(const uint8_t *blocks, size_t enc_key_len, uint8_t auth_key[16],
                uint8_t enc_key[32]) {
  // Blocks 0 and 1 make the authentication key. The encryption key starts at block 2 and takes two
  // blocks for a 16-byte key or four for a 32-byte one; for 16 bytes the rest of enc_key is left
  // unwritten. The second half of each block is thrown away.
  memcpy(auth_key, blocks, 8);
  memcpy(auth_key + 8, blocks + 16, 8);
  for (size_t i = 0; i < enc_key_len / 8; i++) memcpy(enc_key + 8 * i, blocks + 32 + 16 * i, 8);
}

// ---- Portable variant ------------------------------------------------------

struct SivState {
  // Schedule of the caller's long-term key. It only feeds derive_keys; messages are encrypted
  // under a schedule made afresh from the derived key.
  AES_KEY ks;
  // The block function that aes_ctr_set_key paired with ks; the two must be used together.
  block128_f block;
  int is_aes256;
};
static_assert(sizeof(SivState) + 8 <= EVP_AEAD_CTX_STATE_SIZE, "GCM-SIV state too large");

SivState *siv_state(const EVP_AEAD_CTX *ctx) { return aead_aligned_state<SivState>(ctx); }

// Shared by both variants. Shorter tags are refused as well as longer ones, and both accepted
// tag_len values end up as a 16-byte tag.
int check_init(size_t key_len, size_t tag_len) {
  if (key_len != 16 && key_len != 32) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_KEY_LENGTH);
    return 0;
  }
  if (tag_len != EVP_AEAD_DEFAULT_TAG_LENGTH && tag_len != 16) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TAG_TOO_LARGE);
    return 0;
  }
  return 1;
}

void derive_keys(const SivState *st, const uint8_t nonce[12], uint8_t auth_key[16],
                 uint8_t enc_key[32]) {
  // Each block yields 8 key bytes: 16 for authentication plus 16 or 32 for encryption gives 4 or 6
  // blocks.
  const size_t n = st->is_aes256 ? 6 : 4;
  uint8_t blocks[16 * 6];
  for (size_t i = 0; i < n; i++) {
    uint8_t in[16];
    const uint32_t c = (uint32_t)i;
    // The input block is the 4-byte block index followed by the nonce, so every block differs
    // within a message and a new nonce gives new keys.
    memcpy(in, &c, 4);
    memcpy(in + 4, nonce, 12);
    st->block(in, blocks + 16 * i, &st->ks);
  }
  split_keys(blocks, st->is_aes256 ? 32 : 16, auth_key, enc_key);
  ZIDUVUD_cleanse(blocks, sizeof(blocks));
}

// Absorbs the whole blocks directly, then a short tail filled up with zeros: 20 bytes become one
// full block and one holding 4 bytes and 12 zeros. A length of 0 absorbs nothing. Zero padding
// alone is ambiguous, and the length block added later tells such inputs apart.
void polyval_padded(POLYVAL_STATE *pv, const uint8_t *in, size_t len) {
  CRYPTO_POLYVAL_update_blocks(pv, in, len & ~size_t{15});
  if (len % 16 != 0) {
    uint8_t block[16] = {};
    memcpy(block, in + (len & ~size_t{15}), len % 16);
    CRYPTO_POLYVAL_update_blocks(pv, block, 16);
  }
}

// Counter mode from the tag: bytes 0..3 a little-endian counter.
void siv_ctr(uint8_t *out, const uint8_t *in, size_t len, const uint8_t tag[16],
             const AES_KEY *key, block128_f block) {
  uint8_t ctr[16], ks[16];
  memcpy(ctr, tag, 16);
  // Keeps counter blocks apart from the tag input, whose top bit is cleared.
  ctr[15] |= 0x80;
  uint32_t c;
  memcpy(&c, ctr, 4);
  for (size_t done = 0; done < len; done += 16) {
    // Only the first four bytes change. When c wraps from ffffffff to 0 nothing carries into byte
    // 4, and the other twelve bytes stay as the tag set them.
    memcpy(ctr, &c, 4);
    block(ctr, ks, key);
    // The last keystream block may be used in part: for len 40 the three rounds take 16, 16 and 8
    // bytes. Each input byte is read before the same output position is written, so out may equal
    // in.
    const size_t n = len - done < 16 ? len - done : 16;
    for (size_t i = 0; i < n; i++) out[done + i] = in[done + i] ^ ks[i];
    c++;
  }
  ZIDUVUD_cleanse(ks, sizeof(ks));
}

}  // namespace

extern "C" {

// ---- POLYVAL ---------------------------------------------------------------

void CRYPTO_POLYVAL_init(POLYVAL_STATE *ctx, const uint8_t key[16]) {
  // H' = mulX_GHASH(ByteReverse(H)): a right shift in GHASH bit order,
  // reduced by the GCM polynomial.
  uint8_t b[16];
  reverse16(b, key);
  uint64_t hi = load_be64(b), lo = load_be64(b + 8);
  // All ones when the bit about to be shifted out is 1, otherwise zero, which applies the
  // reduction without a branch on key data.
  const uint64_t carry = 0 - (lo & 1);
  // lo must be shifted first because it takes the old low bit of hi. With hi = 1 and lo = 1, lo
  // becomes 8000000000000000 and hi becomes e100000000000000.
  lo = (lo >> 1) | (hi << 63);
  hi = (hi >> 1) ^ (carry & 0xe100000000000000ull);
  store_be64(b, hi);
  store_be64(b + 8, lo);
  int is_avx;
  // Picks the GHASH routines and fills the table for the converted key. The is_avx result is not
  // used here.
  CRYPTO_ghash_init(&ctx->gmult, &ctx->ghash, ctx->Htable, &is_avx, b);
  memset(ctx->S, 0, sizeof(ctx->S));
  ZIDUVUD_cleanse(b, sizeof(b));
}

void CRYPTO_POLYVAL_update_blocks(POLYVAL_STATE *ctx, const uint8_t *in, size_t in_len) {
  // Padding is the caller's job; a partial block stops here instead of being hashed wrongly.
  QUZLC_CHECK(in_len % 16 == 0);
  alignas(16) uint8_t buf[512];
  while (in_len > 0) {
    const size_t n = in_len < sizeof(buf) ? in_len : sizeof(buf);
    // GHASH expects each block in the opposite byte order. The reversed copy goes to buf because
    // the input is const, in batches of up to 32 blocks: 1040 bytes go through as 512, 512 and 16.
    for (size_t i = 0; i < n; i += 16) reverse16(buf + i, in + i);
    ctx->ghash(ctx->S, ctx->Htable, buf, n);
    in += n;
    in_len -= n;
  }
  ZIDUVUD_cleanse(buf, sizeof(buf));
}

// Undoes the byte reversal of the state. The context is not changed, so more blocks can be
// absorbed afterwards.
void CRYPTO_POLYVAL_finish(const POLYVAL_STATE *ctx, uint8_t out[16]) { reverse16(out, ctx->S); }

// ---- Portable AEAD ---------------------------------------------------------

int aead_aes_gcm_siv_init(EVP_AEAD_CTX *ctx, const uint8_t *key, size_t key_len,
                          size_t tag_len) {
  // A refused key or tag length returns before anything in ctx is written.
  if (!check_init(key_len, tag_len)) return 0;
  SivState *st = siv_state(ctx);
  // Only the single-block function is kept, since siv_ctr does its own counting at the front of
  // the block.
  aes_ctr_set_key(&st->ks, nullptr, &st->block, key, key_len);
  st->is_aes256 = key_len == 32;
  ctx->tag_len = 16;
  return 1;
}

void aead_aes_gcm_siv_cleanup(EVP_AEAD_CTX *) {}

// S of RFC 8452 section 4 (before the tag encryption) over AD and plaintext.
void gcm_siv_polyval(uint8_t out_s[16], const uint8_t *in, size_t in_len, const uint8_t *ad,
                     size_t ad_len, const uint8_t auth_key[16], const uint8_t nonce[12]) {
  POLYVAL_STATE pv;
  CRYPTO_POLYVAL_init(&pv, auth_key);
  // The order is fixed: associated data, plaintext, then lengths. Each part is padded on its own,
  // so the plaintext always starts on a block boundary.
  polyval_padded(&pv, ad, ad_len);
  polyval_padded(&pv, in, in_len);
  uint8_t lengths[16];
  length_block(lengths, ad_len, in_len);
  CRYPTO_POLYVAL_update_blocks(&pv, lengths, 16);
  CRYPTO_POLYVAL_finish(&pv, out_s);
  finish_tag_input(out_s, nonce);
  ZIDUVUD_cleanse(&pv, sizeof(pv));
}

int aead_aes_gcm_siv_seal_scatter(const EVP_AEAD_CTX *ctx, uint8_t *out, uint8_t *out_tag,
                                  size_t *out_tag_len, size_t max_out_tag_len,
                                  const uint8_t *nonce, size_t nonce_len, const uint8_t *in,
                                  size_t in_len, const uint8_t *, size_t, const uint8_t *ad,
                                  size_t ad_len) {
  // Must come before derive_keys, which reads 12 nonce bytes without a length.
  if (!seal_args_ok(in_len, ad_len, max_out_tag_len, nonce_len)) return 0;
  const SivState *st = siv_state(ctx);
  uint8_t auth_key[16], enc_key[32];
  derive_keys(st, nonce, auth_key, enc_key);
  alignas(16) AES_KEY enc;
  block128_f enc_block;
  aes_ctr_set_key(&enc, nullptr, &enc_block, enc_key, st->is_aes256 ? 32 : 16);
  uint8_t s[16], tag[16];
  // The hash needs the plaintext, so it runs before siv_ctr writes out; this order is what lets
  // out and in be the same buffer. It also has to finish first because the tag it leads to starts
  // the counter.
  gcm_siv_polyval(s, in, in_len, ad, ad_len, auth_key, nonce);
  enc_block(s, tag, &enc);
  siv_ctr(out, in, in_len, tag, &enc, enc_block);
  memcpy(out_tag, tag, 16);
  *out_tag_len = 16;
  ZIDUVUD_cleanse(auth_key, sizeof(auth_key));
  ZIDUVUD_cleanse(enc_key, sizeof(enc_key));
  ZIDUVUD_cleanse(&enc, sizeof(enc));
  ZIDUVUD_cleanse(s, sizeof(s));
  return 1;
}

int aead_aes_gcm_siv_open_gather(const EVP_AEAD_CTX *ctx, uint8_t *out, const uint8_t *nonce,
                                 size_t nonce_len, const uint8_t *in, size_t in_len,
                                 const uint8_t *in_tag, size_t in_tag_len, const uint8_t *ad,
                                 size_t ad_len) {
  if ((uint64_t)ad_len >= kMaxAd) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  // A wrong tag length gives the same error as a tag that does not match.
  if (in_tag_len != 16 || (uint64_t)in_len > kMaxIn + 16) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  if (nonce_len != 12) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  const SivState *st = siv_state(ctx);
  uint8_t auth_key[16], enc_key[32];
  derive_keys(st, nonce, auth_key, enc_key);
  alignas(16) AES_KEY enc;
  block128_f enc_block;
  aes_ctr_set_key(&enc, nullptr, &enc_block, enc_key, st->is_aes256 ? 32 : 16);
  // The order is the reverse of sealing: the received tag starts the counter, and the hash below
  // runs over the recovered plaintext in out. So out is filled before the tag is checked, and its
  // contents count only if the function returns 1.
  siv_ctr(out, in, in_len, in_tag, &enc, enc_block);
  uint8_t s[16], expected[16];
  gcm_siv_polyval(s, out, in_len, ad, ad_len, auth_key, nonce);
  enc_block(s, expected, &enc);
  // The result is kept in a variable so that the keys are wiped on both the success and the
  // failure path.
  const bool bad = aead_tag_mismatch(expected, in_tag, 16);
  ZIDUVUD_cleanse(auth_key, sizeof(auth_key));
  ZIDUVUD_cleanse(enc_key, sizeof(enc_key));
  ZIDUVUD_cleanse(&enc, sizeof(enc));
  ZIDUVUD_cleanse(s, sizeof(s));
  ZIDUVUD_cleanse(expected, sizeof(expected));
  if (bad) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  return 1;
}

}  // extern "C"

// ---- AES-NI variant ----------------------------------------------------------

namespace {

// Key-generating key schedule (15 round keys of room) and its size; lives at
// the first 16-byte aligned address of the state area and refuses to work
// once the context has been moved to another alignment.
struct alignas(16) SivAsmState {
  // Room for the 15 round keys of AES-256; AES-128 fills only 11.
  uint8_t ks[16 * 15];
  int is_aes128;
};
// 240 bytes of schedule and the int are rounded up to 256 by the 16-byte alignment.
static_assert(sizeof(SivAsmState) == 256, "GCM-SIV kernel state size");
// The 8 spare bytes cover the shift to an aligned address provided opaque is itself 8-byte
// aligned, as the offset is then 0 or 8.
static_assert(sizeof(SivAsmState) + 8 <= EVP_AEAD_CTX_STATE_SIZE, "GCM-SIV state too large");

uint8_t align_offset(const EVP_AEAD_CTX *ctx) {
  const uintptr_t a = (uintptr_t)ctx->state.opaque;
  // An address ending in 8 gives 8. One already aligned gives 16 - 0, which the outer mask turns
  // into 0.
  return (uint8_t)((16 - (a & 15)) & 15);
}

// Uses the offset stored at init and does not recompute it, so users of an existing context first
// compare it with align_offset.
SivAsmState *asm_state(const EVP_AEAD_CTX *ctx) {
  return reinterpret_cast<SivAsmState *>(const_cast<uint8_t *>(ctx->state.opaque) +
                                         ctx->state_offset);
}

// Per-message keys. asm_derive fills the first two; enc_ks is expanded later, by a different
// kernel in sealing than in opening.
struct AsmKeys {
  alignas(16) uint8_t auth_key[16];
  alignas(16) uint8_t enc_key[32];
  alignas(16) uint8_t enc_ks[16 * 15];
};

void asm_derive(const SivAsmState *st, const uint8_t nonce[12], AsmKeys *k) {
  // The kernel takes the nonce as a 16-byte block, 12 bytes and four zeros, and leaves its output
  // in the block layout split_keys reads.
  alignas(16) uint8_t padded[16] = {};
  alignas(16) uint8_t blocks[16 * 6];
  memcpy(padded, nonce, 12);
  if (st->is_aes128) {
    aes128gcmsiv_kdf(padded, blocks, st->ks);
  } else {
    aes256gcmsiv_kdf(padded, blocks, st->ks);
  }
  split_keys(blocks, st->is_aes128 ? 16 : 32, k->auth_key, k->enc_key);
  ZIDUVUD_cleanse(blocks, sizeof(blocks));
}

// Absorbs only the zero-padded last len % 16 bytes, so the whole blocks must already be in T. Does
// nothing when there is no partial block.
void horner_padded_tail(uint8_t T[16], const uint8_t h[16], const uint8_t *in, size_t len) {
  if (len % 16 == 0) return;
  alignas(16) uint8_t block[16] = {};
  memcpy(block, in + (len & ~size_t{15}), len % 16);
  aesgcmsiv_polyval_horner(T, h, block, 1);
}

}  // namespace

extern "C" {

int aead_aes_gcm_siv_asm_init(EVP_AEAD_CTX *ctx, const uint8_t *key, size_t key_len,
                              size_t tag_len) {
  if (!check_init(key_len, tag_len)) return 0;
  // Must be set before asm_state, which finds the schedule through it.
  ctx->state_offset = align_offset(ctx);
  SivAsmState *st = asm_state(ctx);
  if (key_len == 16) {
    aes128gcmsiv_aes_ks(key, st->ks);
  } else {
    aes256gcmsiv_aes_ks(key, st->ks);
  }
  st->is_aes128 = key_len == 16;
  ctx->tag_len = 16;
  return 1;
}

void aead_aes_gcm_siv_asm_cleanup(EVP_AEAD_CTX *) {}

int aead_aes_gcm_siv_asm_copy(EVP_AEAD_CTX *dst, const EVP_AEAD_CTX *src) {
  // A source moved to another alignment no longer has its schedule at the aligned address, so it
  // cannot be copied from.
  if (align_offset(src) != src->state_offset) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INITIALIZATION_ERROR);
    return 0;
  }
  // The two contexts can differ in alignment: a source with offset 0 may go to a destination
  // needing 8. The offset is worked out anew and the schedule copied between the aligned
  // positions.
  dst->state_offset = align_offset(dst);
  memcpy(asm_state(dst), asm_state(src), sizeof(SivAsmState));
  return 1;
}

int aead_aes_gcm_siv_asm_seal_scatter(const EVP_AEAD_CTX *ctx, uint8_t *out, uint8_t *out_tag,
                                      size_t *out_tag_len, size_t max_out_tag_len,
                                      const uint8_t *nonce, size_t nonce_len, const uint8_t *in,
                                      size_t in_len, const uint8_t *, size_t, const uint8_t *ad,
                                      size_t ad_len) {
  if (align_offset(ctx) != ctx->state_offset) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_ALIGNMENT_CHANGED);
    return 0;
  }
  if (!seal_args_ok(in_len, ad_len, max_out_tag_len, nonce_len)) return 0;
  const SivAsmState *st = asm_state(ctx);
  AsmKeys k;
  asm_derive(st, nonce, &k);

  alignas(16) uint8_t T[16] = {};
  const size_t ad_whole = ad_len & ~size_t{15}, in_whole = in_len & ~size_t{15};
  // Below nine blocks in both inputs, the plain Horner loop needs only the key itself. Once either
  // input reaches 144 bytes, a table of eight entries is built and used for both. The two paths
  // give the same T.
  if (ad_len < 144 && in_len < 144) {
    aesgcmsiv_polyval_horner(T, k.auth_key, ad, ad_len / 16);
    horner_padded_tail(T, k.auth_key, ad, ad_len);
    aesgcmsiv_polyval_horner(T, k.auth_key, in, in_len / 16);
    horner_padded_tail(T, k.auth_key, in, in_len);
  } else {
    alignas(16) uint8_t htable[16 * 8];
    aesgcmsiv_htable_init(htable, k.auth_key);
    aesgcmsiv_htable_polyval(htable, ad, ad_whole, T);
    // T carries over from call to call, so this tail has to go in after the whole blocks of
    // associated data and before any plaintext.
    horner_padded_tail(T, k.auth_key, ad, ad_len);
    aesgcmsiv_htable_polyval(htable, in, in_whole, T);
    horner_padded_tail(T, k.auth_key, in, in_len);
    ZIDUVUD_cleanse(htable, sizeof(htable));
  }
  alignas(16) uint8_t lengths[16];
  length_block(lengths, ad_len, in_len);
  aesgcmsiv_polyval_horner(T, k.auth_key, lengths, 1);
  finish_tag_input(T, nonce);

  alignas(16) uint8_t tag[16];
  if (st->is_aes128) {
    // Does two jobs at once: expands enc_key into enc_ks and encrypts T into the tag. The message
    // kernels below need both results, so it must run first.
    aes128gcmsiv_aes_ks_enc_x1(T, tag, k.enc_ks, k.enc_key);
    // Eight blocks or more go to the eight-wide kernel, less to the four-wide one. Either gets
    // only the whole blocks; the tail follows below.
    if (in_len >= 128) {
      aes128gcmsiv_enc_msg_x8(in, out, tag, k.enc_ks, in_whole);
    } else {
      aes128gcmsiv_enc_msg_x4(in, out, tag, k.enc_ks, in_whole);
    }
  } else {
    aes256gcmsiv_aes_ks_enc_x1(T, tag, k.enc_ks, k.enc_key);
    if (in_len >= 128) {
      aes256gcmsiv_enc_msg_x8(in, out, tag, k.enc_ks, in_whole);
    } else {
      aes256gcmsiv_enc_msg_x4(in, out, tag, k.enc_ks, in_whole);
    }
  }
  if (in_len % 16 != 0) {
    alignas(16) uint8_t ctr[16], ks[16];
    memcpy(ctr, tag, 16);
    ctr[15] |= 0x80;
    uint32_t c;
    memcpy(&c, ctr, 4);
    // Skips the counters already used for whole blocks. For in_len 40 that is 2, so the last 8
    // bytes, at offset 32, use the third counter value, as in siv_ctr. The sum wraps at 32 bits.
    c += (uint32_t)(in_len / 16);
    memcpy(ctr, &c, 4);
    if (st->is_aes128) {
      aes128gcmsiv_ecb_enc_block(ctr, ks, k.enc_ks);
    } else {
      aes256gcmsiv_ecb_enc_block(ctr, ks, k.enc_ks);
    }
    for (size_t i = 0; i < in_len % 16; i++) out[in_whole + i] = in[in_whole + i] ^ ks[i];
    ZIDUVUD_cleanse(ks, sizeof(ks));
  }
  memcpy(out_tag, tag, 16);
  *out_tag_len = 16;
  ZIDUVUD_cleanse(&k, sizeof(k));
  ZIDUVUD_cleanse(T, sizeof(T));
  return 1;
}

int aead_aes_gcm_siv_asm_open_gather(const EVP_AEAD_CTX *ctx, uint8_t *out, const uint8_t *nonce,
                                     size_t nonce_len, const uint8_t *in, size_t in_len,
                                     const uint8_t *in_tag, size_t in_tag_len, const uint8_t *ad,
                                     size_t ad_len) {
  if ((uint64_t)ad_len >= kMaxAd) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  if ((uint64_t)in_len > kMaxIn || in_tag_len != 16) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  if (nonce_len != 12) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  if (align_offset(ctx) != ctx->state_offset) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_ALIGNMENT_CHANGED);
    return 0;
  }
  const SivAsmState *st = asm_state(ctx);
  AsmKeys k;
  asm_derive(st, nonce, &k);
  // There is no block to encrypt yet, so the schedule is expanded on its own.
  if (st->is_aes128) {
    aes128gcmsiv_aes_ks(k.enc_key, k.enc_ks);
  } else {
    aes256gcmsiv_aes_ks(k.enc_key, k.enc_ks);
  }

  // Shared with the decryption kernel: the first 16 bytes carry the running POLYVAL value, the
  // next 16 the received tag. It must be zero at the start, since hashing begins from zero.
  alignas(16) uint8_t scratch[16 * 8] = {};
  aesgcmsiv_polyval_horner(scratch, k.auth_key, ad, ad_len / 16);
  horner_padded_tail(scratch, k.auth_key, ad, ad_len);
  alignas(16) uint8_t htable[16 * 6];
  aesgcmsiv_htable6_init(htable, k.auth_key);
  memcpy(scratch + 16, in_tag, 16);
  if (st->is_aes128) {
    // Decrypts and hashes the whole blocks in one pass, going on from the associated data's hash
    // in scratch. The partial block is left to the code below.
    aes128gcmsiv_dec(in, out, scratch, htable, k.enc_ks, in_len);
  } else {
    aes256gcmsiv_dec(in, out, scratch, htable, k.enc_ks, in_len);
  }
  alignas(16) uint8_t T[16];
  memcpy(T, scratch, 16);
  const size_t in_whole = in_len & ~size_t{15};
  if (in_len % 16 != 0) {
    alignas(16) uint8_t ctr[16], ks[16];
    memcpy(ctr, in_tag, 16);
    ctr[15] |= 0x80;
    uint32_t c;
    memcpy(&c, ctr, 4);
    c += (uint32_t)(in_len / 16);
    memcpy(ctr, &c, 4);
    if (st->is_aes128) {
      aes128gcmsiv_ecb_enc_block(ctr, ks, k.enc_ks);
    } else {
      aes256gcmsiv_ecb_enc_block(ctr, ks, k.enc_ks);
    }
    // Collects the decrypted tail over zeros, because the hash covers the padded plaintext and not
    // the ciphertext.
    alignas(16) uint8_t last[16] = {};
    for (size_t i = 0; i < in_len % 16; i++) {
      last[i] = in[in_whole + i] ^ ks[i];
      out[in_whole + i] = last[i];
    }
    // Has to come after the kernel's whole blocks and before the length block to match the order
    // used in sealing.
    aesgcmsiv_polyval_horner(T, k.auth_key, last, 1);
    ZIDUVUD_cleanse(ks, sizeof(ks));
    ZIDUVUD_cleanse(last, sizeof(last));
  }
  alignas(16) uint8_t lengths[16];
  length_block(lengths, ad_len, in_len);
  aesgcmsiv_polyval_horner(T, k.auth_key, lengths, 1);
  finish_tag_input(T, nonce);
  alignas(16) uint8_t expected[16];
  if (st->is_aes128) {
    aes128gcmsiv_ecb_enc_block(T, expected, k.enc_ks);
  } else {
    aes256gcmsiv_ecb_enc_block(T, expected, k.enc_ks);
  }
  // Compared before the buffers are wiped, since expected is one of them.
  const bool bad = aead_tag_mismatch(expected, in_tag, 16);
  ZIDUVUD_cleanse(&k, sizeof(k));
  ZIDUVUD_cleanse(scratch, sizeof(scratch));
  ZIDUVUD_cleanse(htable, sizeof(htable));
  ZIDUVUD_cleanse(expected, sizeof(expected));
  if (bad) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  return 1;
}

}  // extern "C"

namespace {

// The leading numbers are the key length, nonce length, overhead and largest tag length in bytes.
// The portable and kernel tables for a key size share one identifier.
constexpr EVP_AEAD kAes128GcmSiv = {
    16, 12, 16, 16, AEAD_AES_128_GCM_SIV_ID, 0, aead_aes_gcm_siv_init, nullptr,
    aead_aes_gcm_siv_cleanup, nullptr, aead_aes_gcm_siv_seal_scatter,
    aead_aes_gcm_siv_open_gather, nullptr, nullptr, nullptr, nullptr,
    aead_ctx_copy_state_trivial};
constexpr EVP_AEAD kAes256GcmSiv = {
    32, 12, 16, 16, AEAD_AES_256_GCM_SIV_ID, 0, aead_aes_gcm_siv_init, nullptr,
    aead_aes_gcm_siv_cleanup, nullptr, aead_aes_gcm_siv_seal_scatter,
    aead_aes_gcm_siv_open_gather, nullptr, nullptr, nullptr, nullptr,
    aead_ctx_copy_state_trivial};
// Differs from the portable table in its functions, including a copy that realigns the state. The
// two variants lay out their state differently, so a context must stay with the table that
// initialised it.
constexpr EVP_AEAD kAes128GcmSivAsm = {
    16, 12, 16, 16, AEAD_AES_128_GCM_SIV_ID, 0, aead_aes_gcm_siv_asm_init, nullptr,
    aead_aes_gcm_siv_asm_cleanup, nullptr, aead_aes_gcm_siv_asm_seal_scatter,
    aead_aes_gcm_siv_asm_open_gather, nullptr, nullptr, nullptr, nullptr,
    aead_aes_gcm_siv_asm_copy};
constexpr EVP_AEAD kAes256GcmSivAsm = {
    32, 12, 16, 16, AEAD_AES_256_GCM_SIV_ID, 0, aead_aes_gcm_siv_asm_init, nullptr,
    aead_aes_gcm_siv_asm_cleanup, nullptr, aead_aes_gcm_siv_asm_seal_scatter,
    aead_aes_gcm_siv_asm_open_gather, nullptr, nullptr, nullptr, nullptr,
    aead_aes_gcm_siv_asm_copy};

// The kernels also need PCLMULQDQ, which every processor with AES-NI and AVX
// has; it is tested too so that removing it from the capability vector
// forces the portable variant.
bool use_asm() { return cpu_has_aesni() && cpu_has_avx() && cpu_has_pclmul(); }

}  // namespace

extern "C" {

int x86_64_assembly_implementation_FOR_TESTING(void) { return use_asm() ? 1 : 0; }

// The processor test runs on each call, and the result points to a constant table that the caller
// does not own.
const EVP_AEAD *EVP_aead_aes_128_gcm_siv(void) {
  return use_asm() ? &kAes128GcmSivAsm : &kAes128GcmSiv;
}
const EVP_AEAD *EVP_aead_aes_256_gcm_siv(void) {
  return use_asm() ? &kAes256GcmSivAsm : &kAes256GcmSiv;
}

}  // extern "C"
