// DES and triple DES. The round function is table-driven: eight tables, one
// per S-box, each combining the S-box with the P permutation and indexed by
// a 6-bit group of the expanded half-block XOR the subkey. The tables are
// computed at compile time from the FIPS 46-3 S-boxes and permutations.
//
// Bit numbering follows FIPS 46-3: bit 1 is the most significant bit of a
// word. A subkey is stored as its eight 6-bit groups, four per word.
#include <quzlc/des.h>

#include "cipher/internal.h"

namespace {

// Encrypts and decrypts 64-bit blocks with one or three DES keys, singly or chained in CBC.
// DES_set_key_ex expands a key into sixteen subkeys; des_block and des3_block permute the block,
// run des_rounds, which applies f once per round, and undo the permutation. Decryption walks the
// same rounds with the subkeys reversed. The byte-oriented calls convert to big-endian words, and
// the CBC ones share one template that takes the block function as a parameter. A schedule has to
// be filled before use and is only read afterwards; the IV is what changes from one CBC call to
// the next.
constexpr uint8_t kS[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11,
     9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5,
     11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10,
     6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2,
     11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14,
     12, 11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7,
     4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12,
     1, 10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8,
     9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10,
     3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13,
     6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14,
     0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10,
     11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12,
     2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7,
     9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11,
     0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13,
     15, 12, 9, 0, 3, 5, 6, 11},
};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// The first 28 entries form C and the rest form D. Multiples of 8, the parity bits of the key
// bytes, do not occur, so they have no effect on the subkeys.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Picks 48 of the 56 bits of C followed by D. The first 24 entries are at most 28 and the others
// above it, so subkey groups 0 to 3 come from C and 4 to 7 from D.
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, a full turn, so C and D are back at their starting value after the
// sixteenth round.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

struct SpTables {
  uint32_t t[8][64];
};

constexpr SpTables make_sp() {
  SpTables sp{};
  for (int j = 0; j < 8; j++) {
    for (int g = 0; g < 64; g++) {
      // The outer two bits of the group pick the row and the middle four the column. For j = 0 and
      // g = 27 (binary 011011) that is row 1, column 13, value 5, so s is 0x50000000. Its bits 2
      // and 4 are set, and P moves them to bits 17 and 31, giving 0x00008002.
      const int row = ((g >> 4) & 2) | (g & 1), col = (g >> 1) & 15;
      const uint32_t s = (uint32_t)kS[j][16 * row + col] << (28 - 4 * j);
      uint32_t p = 0;
      for (int i = 0; i < 32; i++)
        if ((s >> (32 - kP[i])) & 1) p |= 1u << (31 - i);
      sp.t[j][g] = p;
    }
  }
  return sp;
}

constexpr SpTables kSp = make_sp();

// The counts are masked because f asks for a rotation by 33 when j is 7, and shifting a 32-bit
// value by 32 or more is undefined.
inline uint32_t rotl32(uint32_t v, int s) { return (v << (s & 31)) | (v >> ((32 - s) & 31)); }

// 64-bit permutation given as 1-based source positions, bit 1 = MSB.
uint64_t permute64(uint64_t in, const uint8_t *table, int n, int in_bits) {
  uint64_t out = 0;
  // The n result bits end up right-aligned, with the first table entry highest. in_bits says where
  // bit 1 of the input sits: at the top of 64 bits for a block, but at bit position 55 for the
  // 56-bit C and D pair.
  for (int i = 0; i < n; i++) out = out << 1 | ((in >> (in_bits - table[i])) & 1);
  return out;
}

uint64_t initial_permutation(uint64_t v) { return permute64(v, kIp, 64, 64); }

uint64_t final_permutation(uint64_t v) {
  uint64_t out = 0;
  // Inverts the initial permutation from the same table: input bit i + 1 goes back to position
  // kIp[i]. Bit 1 returns to bit 58, which is a left shift by 6.
  for (int i = 0; i < 64; i++) out |= ((v >> (63 - i)) & 1) << (64 - kIp[i]);
  return out;
}

uint32_t f(uint32_t r, const uint32_t k[2]) {
  uint32_t out = 0;
  for (int j = 0; j < 8; j++) {
    // Rotating by 4j + 5 brings six neighbouring bits to the bottom, which does the work of the E
    // expansion. For j = 0 these are bits 32, 1, 2, 3, 4 and 5; each next group starts four bits
    // further on, so neighbours overlap by two.
    const uint32_t g = rotl32(r, 4 * j + 5) & 0x3f;
    // Group j sits in word j / 4, one group per byte with the highest byte first. DES_set_key_ex
    // packs the subkeys this way, so the two have to change together.
    const uint32_t kj = (k[j >> 2] >> (8 * (3 - (j & 3)))) & 0x3f;
    out ^= kSp.t[j][g ^ kj];
  }
  return out;
}

// Sixteen rounds on (l, r) without the permutations; leaves the halves
// swapped as the cipher's pre-output (r16, l16).
void des_rounds(uint32_t &l, uint32_t &r, const DES_key_schedule *ks, int enc) {
  for (int i = 0; i < 16; i++) {
    const uint32_t *k = ks->subkeys[enc ? i : 15 - i];
    const uint32_t t = r;
    r = l ^ f(r, k);
    l = t;
  }
  // The swap lets decryption be the same walk with reversed subkeys. It also lets des3_block feed
  // one pass straight into the next, because the final and initial permutations between passes
  // would cancel out.
  const uint32_t t = l;
  l = r;
  r = t;
}

uint64_t des_load64(const uint8_t *p) { return quzlc::load_be64(p); }

uint64_t des_block(uint64_t in, const DES_key_schedule *ks, int enc) {
  const uint64_t x = initial_permutation(in);
  uint32_t l = (uint32_t)(x >> 32), r = (uint32_t)x;
  des_rounds(l, r, ks, enc);
  return final_permutation((uint64_t)l << 32 | r);
}

uint64_t des3_block(uint64_t in, const DES_key_schedule *ks1, const DES_key_schedule *ks2,
                    const DES_key_schedule *ks3, int enc) {
  const uint64_t x = initial_permutation(in);
  uint32_t l = (uint32_t)(x >> 32), r = (uint32_t)x;
  // Encrypt, decrypt, encrypt, and the mirror image for decryption. With three equal schedules two
  // passes cancel and the result is that of single DES.
  if (enc) {
    des_rounds(l, r, ks1, 1);
    des_rounds(l, r, ks2, 0);
    des_rounds(l, r, ks3, 1);
  } else {
    des_rounds(l, r, ks3, 0);
    des_rounds(l, r, ks2, 1);
    des_rounds(l, r, ks1, 0);
  }
  return final_permutation((uint64_t)l << 32 | r);
}

// The four weak keys, under which encrypting twice gives back the input, then six semi-weak pairs,
// in which one key undoes the other. The entries are written with odd parity in each byte.
const uint8_t kWeakKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

bool odd_parity(uint8_t b) { return __builtin_parity(b) == 1; }

// CBC over a buffer with a block function; a final partial block is read as
// zero-padded and written whole when encrypting.
template <typename Block>
void cbc(const uint8_t *in, uint8_t *out, size_t len, uint8_t ivec[8], int enc, Block block) {
  uint64_t iv = des_load64(ivec);
  if (enc) {
    while (len > 0) {
      // A freshly zeroed tmp supplies the padding. Each pass writes 8 bytes, so out needs len
      // rounded up to a multiple of 8: 13 input bytes produce 16.
      uint8_t tmp[8] = {};
      const size_t n = len < 8 ? len : 8;
      memcpy(tmp, in, n);
      iv = block(des_load64(tmp) ^ iv, 1);
      quzlc::store_be64(out, iv);
      in += n;
      out += 8;
      len -= n;
    }
  } else {
    while (len >= 8) {
      // The ciphertext is read before out is written, so decrypting in place still has the value
      // needed as the next IV.
      const uint64_t c = des_load64(in);
      quzlc::store_be64(out, block(c, 0) ^ iv);
      iv = c;
      in += 8;
      out += 8;
      len -= 8;
    }
    if (len) {
      // Never requested by this system: processed from a whole input block.
      const uint64_t c = des_load64(in);
      uint8_t tmp[8];
      quzlc::store_be64(tmp, block(c, 0) ^ iv);
      memcpy(out, tmp, len);
      iv = c;
    }
  }
  // Leaves the last ciphertext block in ivec, so a further call can continue the same chain.
  quzlc::store_be64(ivec, iv);
}

}  // namespace

extern "C" {

void DES_set_key_ex(const uint8_t key[8], DES_key_schedule *schedule) {
  const uint64_t k = permute64(des_load64(key), kPc1, 56, 64);
  uint32_t c = (uint32_t)(k >> 28) & 0x0fffffff, d = (uint32_t)k & 0x0fffffff;
  for (int i = 0; i < 16; i++) {
    const int s = kShifts[i];
    // Rotates within 28 bits; the mask drops what the left shift pushed beyond them.
    c = ((c << s) | (c >> (28 - s))) & 0x0fffffff;
    d = ((d << s) | (d >> (28 - s))) & 0x0fffffff;
    const uint64_t cd = (uint64_t)c << 28 | d;
    const uint64_t sub = permute64(cd, kPc2, 48, 56);
    uint32_t w[2] = {0, 0};
    for (int j = 0; j < 8; j++) {
      const uint32_t g = (uint32_t)(sub >> (42 - 6 * j)) & 0x3f;
      w[j >> 2] |= g << (8 * (3 - (j & 3)));
    }
    schedule->subkeys[i][0] = w[0];
    schedule->subkeys[i][1] = w[1];
  }
}

void DES_set_key_unchecked(const DES_cblock *key, DES_key_schedule *schedule) {
  DES_set_key_ex(key->bytes, schedule);
}

// Returns -1 for a byte with even parity and -2 for a key found in kWeakKeys, whose entries all
// have odd parity, so the two cases do not coincide. The schedule is filled even then, which
// leaves it to the caller to act on the result.
int DES_set_key(const DES_cblock *key, DES_key_schedule *schedule) {
  int result = 0;
  for (int i = 0; i < 8; i++)
    if (!odd_parity(key->bytes[i])) result = -1;
  if (DES_is_weak_key(key)) result = -2;
  DES_set_key_ex(key->bytes, schedule);
  return result;
}

int DES_key_sched(const DES_cblock *key, DES_key_schedule *schedule) {
  return DES_set_key(key, schedule);
}

void DES_set_odd_parity(DES_cblock *key) {
  // Keeps the upper seven bits and sets the lowest so that the number of ones is odd: 0x00 becomes
  // 0x01 and 0xff becomes 0xfe.
  for (auto &b : key->bytes) b = (uint8_t)((b & 0xfe) | !__builtin_parity(b & 0xfe));
}

int DES_is_weak_key(const DES_cblock *key) {
  int any = 0;
  // Goes through the whole table without stopping at a match, so the running time does not tell
  // which entry matched.
  for (const auto &weak : kWeakKeys) any |= CRYPTO_memcmp(weak, key->bytes, 8) == 0;
  return any;
}

void DES_ecb_encrypt_ex(const uint8_t in[8], uint8_t out[8], const DES_key_schedule *schedule,
                        int enc) {
  quzlc::store_be64(out, des_block(des_load64(in), schedule, enc));
}

void DES_ecb_encrypt(const DES_cblock *in, DES_cblock *out, const DES_key_schedule *schedule,
                     int enc) {
  DES_ecb_encrypt_ex(in->bytes, out->bytes, schedule, enc);
}

void DES_ecb3_encrypt_ex(const uint8_t in[8], uint8_t out[8], const DES_key_schedule *ks1,
                         const DES_key_schedule *ks2, const DES_key_schedule *ks3, int enc) {
  quzlc::store_be64(out, des3_block(des_load64(in), ks1, ks2, ks3, enc));
}

void DES_ecb3_encrypt(const DES_cblock *input, DES_cblock *output, const DES_key_schedule *ks1,
                      const DES_key_schedule *ks2, const DES_key_schedule *ks3, int enc) {
  DES_ecb3_encrypt_ex(input->bytes, output->bytes, ks1, ks2, ks3, enc);
}

// Works on words instead of bytes: data[0] holds bits 1 to 32 of the block as a number. Both
// permutations are included, so the result equals DES_ecb3_encrypt_ex on the same block stored
// big-endian.
void DES_encrypt3(uint32_t data[2], const DES_key_schedule *ks1, const DES_key_schedule *ks2,
                  const DES_key_schedule *ks3) {
  const uint64_t r = des3_block((uint64_t)data[0] << 32 | data[1], ks1, ks2, ks3, 1);
  data[0] = (uint32_t)(r >> 32);
  data[1] = (uint32_t)r;
}

void DES_decrypt3(uint32_t data[2], const DES_key_schedule *ks1, const DES_key_schedule *ks2,
                  const DES_key_schedule *ks3) {
  const uint64_t r = des3_block((uint64_t)data[0] << 32 | data[1], ks1, ks2, ks3, 0);
  data[0] = (uint32_t)(r >> 32);
  data[1] = (uint32_t)r;
}

void DES_ncbc_encrypt_ex(const uint8_t *in, uint8_t *out, size_t len,
                         const DES_key_schedule *schedule, uint8_t ivec[8], int enc) {
  cbc(in, out, len, ivec, enc, [&](uint64_t b, int e) { return des_block(b, schedule, e); });
}

void DES_ncbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                      const DES_key_schedule *schedule, DES_cblock *ivec, int enc) {
  DES_ncbc_encrypt_ex(in, out, len, schedule, ivec->bytes, enc);
}

void DES_ede3_cbc_encrypt_ex(const uint8_t *in, uint8_t *out, size_t len,
                             const DES_key_schedule *ks1, const DES_key_schedule *ks2,
                             const DES_key_schedule *ks3, uint8_t ivec[8], int enc) {
  cbc(in, out, len, ivec, enc,
      [&](uint64_t b, int e) { return des3_block(b, ks1, ks2, ks3, e); });
}

void DES_ede3_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                          const DES_key_schedule *ks1, const DES_key_schedule *ks2,
                          const DES_key_schedule *ks3, DES_cblock *ivec, int enc) {
  DES_ede3_cbc_encrypt_ex(in, out, len, ks1, ks2, ks3, ivec->bytes, enc);
}

void DES_ede2_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                          const DES_key_schedule *ks1, const DES_key_schedule *ks2,
                          DES_cblock *ivec, int enc) {
  // Two-key triple DES: the first schedule also serves as the third.
  DES_ede3_cbc_encrypt(in, out, len, ks1, ks2, ks1, ivec, enc);
}

}  // extern "C"
