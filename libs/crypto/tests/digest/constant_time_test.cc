// The block kernels touch memory and branch only by the block count: with
// the message and the chaining state marked secret, valgrind memcheck (the
// quzlc_digest_constant_time ctest entry) reports any branch or address that
// depends on them.
#include <gtest/gtest.h>
#include <string.h>

#include "constant_time.h"
#include "digest/internal.h"
#include "digest_test_util.h"

using namespace digest_test;

namespace {

// Runs one block function over num blocks with the message and the state both marked secret. The
// template arguments have to match the kernel, since it reads num * Block bytes and updates the
// whole state: SHA-1, for example, takes five 32-bit words and 64-byte blocks.
template <typename Word, size_t StateWords, size_t Block>
void run_secret(void (*fn)(Word *, const uint8_t *, size_t), size_t num) {
  Bytes msg = pattern(num * Block, 3);
  Word state[StateWords];
  // The factor i + 1 makes the words differ. For 32-bit words the cast keeps the low half, so word
  // 0 starts as 0x89abcdef.
  for (size_t i = 0; i < StateWords; i++) state[i] = static_cast<Word>(0x0123456789abcdefull * (i + 1));
  CONSTTIME_SECRET(msg.data(), msg.size());
  CONSTTIME_SECRET(state, sizeof(state));
  fn(state, msg.data(), num);
  // The check below branches on the state, so the mark has to come off first or memcheck would
  // report the test itself.
  CONSTTIME_DECLASSIFY(state, sizeof(state));
  EXPECT_NE(0u, state[0] | state[1]);
}

// A name that is not in the list counts as unusable, so the kernel is skipped instead of running
// instructions the processor lacks.
bool usable(const std::vector<Variant> &vs, const char *name) {
  for (const auto &v : vs)
    if (v.name == name) return v.runnable;
  return false;
}

TEST(DigestKernelsConstantTime, Sha1) {
  const auto vs = sha1_variants();
  // Counts 1 to 3 include an odd and an even number of blocks above one, so a kernel that pairs
  // blocks also has to handle a leftover.
  for (size_t num : {1, 2, 3}) {
    if (usable(vs, "hw")) run_secret<uint32_t, 5, 64>(sha1_block_data_order_hw, num);
    if (usable(vs, "avx2")) run_secret<uint32_t, 5, 64>(sha1_block_data_order_avx2, num);
    if (usable(vs, "avx")) run_secret<uint32_t, 5, 64>(sha1_block_data_order_avx, num);
    if (usable(vs, "ssse3")) run_secret<uint32_t, 5, 64>(sha1_block_data_order_ssse3, num);
    run_secret<uint32_t, 5, 64>(sha1_block_data_order_nohw, num);
  }
}

TEST(DigestKernelsConstantTime, Sha256) {
  const auto vs = sha256_variants();
  for (size_t num : {1, 2}) {
    if (usable(vs, "hw")) run_secret<uint32_t, 8, 64>(sha256_block_data_order_hw, num);
    if (usable(vs, "avx")) run_secret<uint32_t, 8, 64>(sha256_block_data_order_avx, num);
    if (usable(vs, "ssse3")) run_secret<uint32_t, 8, 64>(sha256_block_data_order_ssse3, num);
    run_secret<uint32_t, 8, 64>(sha256_block_data_order_nohw, num);
  }
}

TEST(DigestKernelsConstantTime, Sha512AndMd5) {
  const auto vs = sha512_variants();
  if (usable(vs, "avx")) run_secret<uint64_t, 8, 128>(sha512_block_data_order_avx, 2);
  if (usable(vs, "avx2")) run_secret<uint64_t, 8, 128>(sha512_block_data_order_avx2, 2);
  run_secret<uint64_t, 8, 128>(sha512_block_data_order_nohw, 2);
  run_secret<uint32_t, 4, 64>(md5_block_asm_data_order, 2);
}

TEST(DigestKernelsConstantTime, Keccak) {
  // Four Keccak states of 25 words each. The single permutation works on the first 25 words, the
  // four-way one on all 100.
  uint64_t four[100];
  for (int i = 0; i < 100; i++) four[i] = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(i + 1);
  CONSTTIME_SECRET(four, sizeof(four));
  sha3_keccak_f1600(four, iotas);
  // Entry 0 of the list is the avx2 row.
  if (keccak4_variants()[0].runnable) sha3_keccak4_f1600_alt(four, iotas, keccak_rho8, keccak_rho56);
  CONSTTIME_DECLASSIFY(four, sizeof(four));
  EXPECT_NE(0u, four[0]);
}

TEST(DigestConstantTime, StreamingHashesOfSecretMessages) {
  // The feeding and padding steps branch only on lengths.
  Bytes msg = pattern(300, 5);
  CONSTTIME_SECRET(msg.data(), msg.size());
  uint8_t out[64];
  SHA256(msg.data(), msg.size(), out);
  SHA512(msg.data(), msg.size(), out);
  SHA1(msg.data(), msg.size(), out);
  SHA3_256(msg.data(), msg.size(), out);
  SHAKE256(msg.data(), msg.size(), out, 64);
  MD5(msg.data(), msg.size(), out);
  MD4(msg.data(), msg.size(), out);
  RIPEMD160(msg.data(), msg.size(), out);
  BLAKE2B256(msg.data(), msg.size(), out);
  // Each call above overwrites out and no value is compared: the verdict is memcheck's, and digest
  // values are tested against hashlib elsewhere.
  CONSTTIME_DECLASSIFY(out, sizeof(out));
  SUCCEED();
}

}  // namespace
