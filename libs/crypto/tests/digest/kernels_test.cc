// The block kernels called directly: every variant against the portable one,
// chained calls, odd alignment, input ending at the end of readable memory,
// and the capability rules that choose among them.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "dead_stack.h"
#include "digest/internal.h"
#include "digest_test_util.h"

using namespace digest_test;

namespace {

// A buffer whose last byte is the last readable byte before an inaccessible page.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t len) : len_(len) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds len up to whole pages and adds one page for the guard. With 4096-byte pages, 128
    // bytes map two pages and data() is at offset 3968, ending where the guard begins. A length of
    // 0 maps the guard page alone, and data() equals guard().
    map_len_ = ((len + page_ - 1) / page_ + 1) * page_;
    void *p = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(MAP_FAILED, p);
    base_ = static_cast<uint8_t *>(p);
    // Any access to the last page now faults, so reading too far kills the test process instead of
    // passing unnoticed.
    EXPECT_EQ(0, mprotect(base_ + map_len_ - page_, page_, PROT_NONE));
  }
  ~GuardedBuffer() { munmap(base_, map_len_); }
  // Counted back from the guard page, so the address is only as aligned as len allows.
  uint8_t *data() { return base_ + map_len_ - page_ - len_; }
  uint8_t *guard() { return base_ + map_len_ - page_; }

 private:
  size_t len_, page_, map_len_;
  uint8_t *base_;
};

Bytes random_bytes(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

template <typename Word>
struct KernelCase {
  const char *name;
  // Takes the state, the data and the number of whole blocks. The state is updated in place.
  void (*fn)(Word *, const uint8_t *, size_t);
  // Must be tested before fn is called, since running instructions the processor lacks would end
  // the process.
  bool runnable;
};

using K32 = KernelCase<uint32_t>;
using K64 = KernelCase<uint64_t>;

bool runnable(const std::vector<Variant> &vs, const char *name) {
  for (const auto &v : vs)
    if (v.name == name) return v.runnable;
  // A name missing from the list counts as not runnable, so its kernel is skipped rather than
  // tried.
  return false;
}

// The portable kernel has to stay last, because check_variants takes the last entry as its
// reference. It is marked runnable unconditionally, as it needs no processor feature.
std::vector<K32> sha1_kernels() {
  auto vs = sha1_variants();
  return {{"hw", sha1_block_data_order_hw, runnable(vs, "hw")},
          {"avx2", sha1_block_data_order_avx2, runnable(vs, "avx2")},
          {"avx", sha1_block_data_order_avx, runnable(vs, "avx")},
          {"ssse3", sha1_block_data_order_ssse3, runnable(vs, "ssse3")},
          {"nohw", sha1_block_data_order_nohw, true}};
}

std::vector<K32> sha256_kernels() {
  auto vs = sha256_variants();
  return {{"hw", sha256_block_data_order_hw, runnable(vs, "hw")},
          {"avx", sha256_block_data_order_avx, runnable(vs, "avx")},
          {"ssse3", sha256_block_data_order_ssse3, runnable(vs, "ssse3")},
          {"nohw", sha256_block_data_order_nohw, true}};
}

std::vector<K64> sha512_kernels() {
  auto vs = sha512_variants();
  return {{"avx512", sha512_block_data_order_avx512, runnable(vs, "avx512")},
          {"avx2", sha512_block_data_order_avx2, runnable(vs, "avx2")},
          {"avx", sha512_block_data_order_avx, runnable(vs, "avx")},
          {"nohw", sha512_block_data_order_nohw, true}};
}

// Every variant against the portable kernel of the same hash: one call of n
// blocks, n calls of one block, data and state at odd addresses.
template <typename Word, size_t StateWords, size_t Block>
void check_variants(const std::vector<KernelCase<Word>> &kernels, const Word (&iv)[StateWords]) {
  // The reference is also visited by the loop below, where the chained, unaligned and guarded runs
  // still test it against its own plain run.
  const auto &ref = kernels.back();
  for (const auto &k : kernels) {
    if (!k.runnable) continue;
    SCOPED_TRACE(k.name);
    for (size_t num : {1, 2, 3, 4, 5, 8, 17}) {
      // The block count doubles as the seed, so each count hashes different data.
      const Bytes msg = random_bytes(num * Block + 1, static_cast<unsigned>(num));
      Word want[StateWords], got[StateWords], piecewise[StateWords];
      memcpy(want, iv, sizeof(want));
      memcpy(got, iv, sizeof(got));
      memcpy(piecewise, iv, sizeof(piecewise));
      ref.fn(want, msg.data(), num);
      k.fn(got, msg.data(), num);
      EXPECT_EQ(0, memcmp(want, got, sizeof(want))) << "num=" << num;
      // Each call starts from the state the previous one left. This fails if a kernel stores its
      // state in an internal order or drops part of it between calls.
      for (size_t i = 0; i < num; i++) k.fn(piecewise, msg.data() + i * Block, 1);
      EXPECT_EQ(0, memcmp(want, piecewise, sizeof(want))) << "num=" << num << " one block at a time";
      // Odd addresses for the data and the state.
      alignas(16) uint8_t state_buf[StateWords * sizeof(Word) + 1];
      // The buffer is 16-byte aligned, so one byte further on is certain to be misaligned for Word
      // and for vector loads.
      memcpy(state_buf + 1, iv, sizeof(got));
      k.fn(reinterpret_cast<Word *>(state_buf + 1), msg.data(), num);
      Bytes shifted(msg.size() + 3);
      memcpy(shifted.data() + 3, msg.data(), num * Block);
      // The earlier run left its result in got, so the initial state has to be restored first.
      memcpy(got, iv, sizeof(got));
      k.fn(got, shifted.data() + 3, num);
      EXPECT_EQ(0, memcmp(want, got, sizeof(want))) << "num=" << num << " unaligned data";
      Word from_odd[StateWords];
      // Copied to an aligned array for the comparison, after the kernel has updated the state at
      // its odd address.
      memcpy(from_odd, state_buf + 1, sizeof(from_odd));
      EXPECT_EQ(0, memcmp(want, from_odd, sizeof(want))) << "num=" << num << " unaligned state";
    }
    // A run that ends at the last readable byte.
    for (size_t num : {1, 2, 3}) {
      // Sized to exactly num blocks, so a kernel that loads ahead beyond its last block touches
      // the guard page. One 64-byte block leaves no readable byte after offset 63.
      GuardedBuffer buf(num * Block);
      const Bytes msg = random_bytes(num * Block, 99);
      memcpy(buf.data(), msg.data(), msg.size());
      Word want[StateWords], got[StateWords];
      memcpy(want, iv, sizeof(want));
      memcpy(got, iv, sizeof(got));
      ref.fn(want, msg.data(), num);
      k.fn(got, buf.data(), num);
      EXPECT_EQ(0, memcmp(want, got, sizeof(want))) << "guarded num=" << num;
    }
  }
}

// The standard initial hash values, held as native words. The kernels byte-swap the message, not
// the state.
const uint32_t kSha1Iv[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
const uint32_t kSha256Iv[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                               0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
// The upper half of each word equals the SHA-256 value at the same index, as in 0x6a09e667 and
// 0x6a09e667f3bcc908.
const uint64_t kSha512Iv[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                               0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                               0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

// The template arguments are the word type, the number of state words and the block size in bytes.
// The block size cannot be deduced from the kernels or the state, so it must be given correctly
// here.
TEST(Sha1Kernels, VariantsAgreeWithPortable) { check_variants<uint32_t, 5, 64>(sha1_kernels(), kSha1Iv); }
TEST(Sha256Kernels, VariantsAgreeWithPortable) { check_variants<uint32_t, 8, 64>(sha256_kernels(), kSha256Iv); }
// SHA-512 doubles both the word and the block: eight 64-bit words and 128 bytes.
TEST(Sha512Kernels, VariantsAgreeWithPortable) { check_variants<uint64_t, 8, 128>(sha512_kernels(), kSha512Iv); }

// The SHA-512 family through the streaming calls with each variant chosen:
// lengths on both sides of the padding boundary (111/112) and of one, two
// and three blocks (the kernels take blocks in pairs and an odd last one
// alone), fed whole and in pieces that leave the buffer part full, against
// the portable kernel.
TEST(Sha512Kernels, StreamingLengthsAndPiecesAgreeWithPortable) {
  using Fn = Bytes (*)(const Bytes &, size_t);
  // The three hashes share one context type and differ in their set-up and in the digest length,
  // which is the last template argument.
  const struct {
    const char *name;
    Fn fn;
  } hashes[] = {
      {"sha384", stream_digest<SHA512_CONTEXT, SHA384_Init, SHA384_Update, SHA384_Final, 48>},
      {"sha512", stream_digest<SHA512_CONTEXT, SHA512_Init, SHA512_Update, SHA512_Final, 64>},
      {"sha512_256", stream_digest<SHA512_CONTEXT, SHA512_256_Init, SHA512_256_Update, SHA512_256_Final, 32>},
  };
  // Padding takes one byte and a 16-byte length: 111 + 1 + 16 = 128 fits one block, while 112
  // needs a second. 239 and 240 repeat this for two blocks. 16389 is 128 blocks and 5 bytes.
  const size_t lengths[] = {0, 1, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 257, 383, 384, 385, 1000, 16389};
  // Larger than every length in the list, so the whole message goes in with one update.
  const size_t kWhole = size_t{1} << 20;
  // 1 and 7 fill the buffer slowly, 113 leaves it part full, 129 and 257 are a byte more than one
  // and two blocks, and 255 is a byte less than two.
  const size_t pieces[] = {kWhole, 1, 7, 113, 129, 255, 257};
  const std::vector<Variant> vs = sha512_variants();
  const Variant &portable = vs.back();
  // The expected digests come from the last entry, so the test stops here if that is not the
  // portable variant.
  ASSERT_EQ("nohw", portable.name);
  for (const auto &v : vs) {
    if (!v.runnable) {
      // Printed rather than reported with GTEST_SKIP, which would return from the test and leave
      // the remaining variants unchecked.
      printf("skipped: this processor cannot run the SHA-512 %s variant\n", v.name.c_str());
      continue;
    }
    SCOPED_TRACE(v.name);
    for (const auto &h : hashes) {
      for (size_t len : lengths) {
        const Bytes msg = pattern(len, static_cast<unsigned>(len));
        Bytes want;
        {
          // The inner block ends this scope before the one for the tested variant begins, so the
          // two capability settings never overlap.
          CapScope scope(portable.cap);
          want = h.fn(msg, kWhole);
        }
        CapScope scope(v.cap);
        for (size_t piece : pieces)
          EXPECT_EQ(to_hex(want), to_hex(h.fn(msg, piece))) << h.name << " length " << len << " pieces of " << piece;
      }
    }
  }
}

// No blocks: the state stays as it was and no byte of the data is read.
TEST(Sha512Kernels, ZeroBlocksLeaveTheStateAndReadNothing) {
  // A zero-length buffer has no readable byte at all, so even one read through guard() would
  // fault.
  GuardedBuffer buf(0);
  for (const auto &k : sha512_kernels()) {
    if (!k.runnable) continue;
    uint64_t st[8];
    memcpy(st, kSha512Iv, sizeof(st));
    k.fn(st, buf.guard(), 0);
    EXPECT_EQ(0, memcmp(st, kSha512Iv, sizeof(st))) << k.name;
  }
}

TEST(Sha256Kernels, AbcBlockGivesPublishedDigest) {
  // "abc" padded by the caller into one block (FIPS 180-4 example).
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  // The padding ends with the message length in bits as a big-endian 64-bit number. Three bytes
  // are 24 bits, which fits in the last byte; the bytes between stay zero from the initialiser.
  block[63] = 24;
  for (const auto &k : sha256_kernels()) {
    if (!k.runnable) continue;
    uint32_t st[8];
    memcpy(st, kSha256Iv, sizeof(st));
    k.fn(st, block, 1);
    uint8_t out[32];
    // The state is in native words, and the digest is those words written in big-endian order.
    for (int i = 0; i < 8; i++) quzlc::digest::store_be32(out + 4 * i, st[i]);
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", to_hex(out, 32)) << k.name;
  }
}

TEST(Md5Kernel, ZeroBlocksLeavesStateAndReadsNothing) {
  GuardedBuffer buf(0);
  // Any nonzero values would do, because no block is processed and the words must come back as
  // they went in.
  uint32_t st[4] = {1, 2, 3, 4};
  md5_block_asm_data_order(st, buf.guard(), 0);
  EXPECT_EQ(1u, st[0]);
  EXPECT_EQ(4u, st[3]);
}

// There is no second MD5 kernel to compare with, so one kernel is checked against itself: five
// blocks in one call, five calls of one block, and the same data moved by one byte.
TEST(Md5Kernel, ChainedAndUnaligned) {
  const Bytes msg = random_bytes(5 * 64 + 1, 5);
  uint32_t a[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u}, b[4], c[4];
  memcpy(b, a, sizeof(a));
  memcpy(c, a, sizeof(a));
  md5_block_asm_data_order(a, msg.data(), 5);
  for (int i = 0; i < 5; i++) md5_block_asm_data_order(b, msg.data() + 64 * i, 1);
  Bytes shifted(msg.begin(), msg.end());
  // Inserting may move the storage, so the shifted pointer is taken only afterwards, in the call
  // below.
  shifted.insert(shifted.begin(), 0);
  md5_block_asm_data_order(c, shifted.data() + 1, 5);
  EXPECT_EQ(0, memcmp(a, b, sizeof(a)));
  EXPECT_EQ(0, memcmp(a, c, sizeof(a)));
  // Two blocks of 64 bytes that end at the guard page, compared with the same bytes in ordinary
  // memory.
  GuardedBuffer g(128);
  memcpy(g.data(), msg.data(), 128);
  uint32_t d[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u}, e[4];
  memcpy(e, d, sizeof(d));
  md5_block_asm_data_order(d, msg.data(), 2);
  md5_block_asm_data_order(e, g.data(), 2);
  EXPECT_EQ(0, memcmp(d, e, sizeof(d)));
}

// A straightforward FIPS 202 permutation to compare the kernels with.
void reference_keccak(uint64_t A[25]) {
  // Rotation counts in the same order as the lanes: the entry for column x and row y is at x + 5 *
  // y.
  static const int rho[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};
  // Lane 0 has a count of 0, and shifting a 64-bit value by 64 is undefined in C++, so that case
  // returns x unchanged.
  auto rol = [](uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); };
  for (int round = 0; round < 24; round++) {
    uint64_t C[5], D[5], B[25];
    // Theta: C holds the parity of each column. Every lane is later mixed with the parities of the
    // columns on both sides; (x + 4) % 5 means x - 1 without going negative.
    for (int x = 0; x < 5; x++) C[x] = A[x] ^ A[x + 5] ^ A[x + 10] ^ A[x + 15] ^ A[x + 20];
    for (int x = 0; x < 5; x++) D[x] = C[(x + 4) % 5] ^ rol(C[(x + 1) % 5], 1);
    // Rho and pi in one step: each lane is rotated and moved to column y, row 2x + 3y. For x = 1,
    // y = 0 that is A[1] rotated by 1 and stored in B[10].
    for (int x = 0; x < 5; x++)
      for (int y = 0; y < 5; y++) B[y + 5 * ((2 * x + 3 * y) % 5)] = rol(A[x + 5 * y] ^ D[x], rho[x + 5 * y]);
    // Chi reads its neighbours from B and writes to A. Working in place would combine lanes that
    // had already been replaced.
    for (int x = 0; x < 5; x++)
      for (int y = 0; y < 5; y++) A[x + 5 * y] = B[x + 5 * y] ^ (~B[(x + 1) % 5 + 5 * y] & B[(x + 2) % 5 + 5 * y]);
    // The round constants come from the same table the kernels receive, so a wrong entry would not
    // show when the two are compared. The known first lane checked in SingleStateMatchesReference
    // does not depend on that agreement.
    A[0] ^= iotas[round];
  }
}

TEST(KeccakKernels, SingleStateMatchesReference) {
  uint64_t a[25] = {0}, b[25] = {0};
  sha3_keccak_f1600(a, iotas);
  reference_keccak(b);
  EXPECT_EQ(0, memcmp(a, b, sizeof(a)));
  // Known first lane of Keccak-f[1600] applied to the zero state.
  EXPECT_EQ(0xf1258f7940e1dde7ull, a[0]);
  // Repeated calls keep the lanes plain.
  std::mt19937_64 rng(7);
  for (auto &x : a) x = rng();
  memcpy(b, a, sizeof(a));
  for (int i = 0; i < 3; i++) {
    sha3_keccak_f1600(a, iotas);
    reference_keccak(b);
  }
  EXPECT_EQ(0, memcmp(a, b, sizeof(a)));
}

// The permutation and the absorbing loop, portable and BMI, against the
// reference: every rate of SHA-3 and SHAKE, one to four blocks with a tail,
// input at an odd address, the tail left unread.
TEST(KeccakKernels, AbsorbAndPermuteVariantsMatchReference) {
  // The pair needs both extensions, so one without the other leaves only the portable kernels to
  // run.
  const bool bmi = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  using Permute = void (*)(uint64_t *, const uint64_t *);
  using Absorb = size_t (*)(uint64_t *, const uint64_t *, const uint8_t *, size_t, size_t);
  std::vector<std::pair<Permute, Absorb>> kernels = {{sha3_keccak_f1600, sha3_keccak_absorb}};
  if (bmi) kernels.push_back({sha3_keccak_f1600_bmi, sha3_keccak_absorb_bmi});
  std::mt19937_64 rng(13);
  // The longest read ends at 3 + 4 * 168 + 5 = 680, within the 712 bytes allocated.
  std::vector<uint8_t> raw(4 * 168 + 40);
  for (auto &x : raw) x = static_cast<uint8_t>(rng());
  const uint8_t *in = raw.data() + 3;
  for (const auto &[permute, absorb] : kernels) {
    uint64_t a[25], b[25];
    for (auto &x : a) x = rng();
    memcpy(b, a, sizeof(a));
    permute(a, iotas);
    reference_keccak(b);
    EXPECT_EQ(0, memcmp(a, b, sizeof(a)));
    // A SHA-3 rate is 200 less twice the digest size: 72 for 64 bytes, 104 for 48, 136 for 32 and
    // 144 for 28. SHAKE128 uses 168 and SHAKE256 shares 136.
    for (size_t r : {72u, 104u, 136u, 144u, 168u}) {
      for (size_t blocks = 0; blocks <= 4; blocks++) {
        // Five bytes are less than any of the rates, so the return value must be 5 for each block
        // count. With zero blocks the state must also stay unchanged.
        const size_t len = blocks * r + 5;
        for (auto &x : a) x = rng();
        memcpy(b, a, sizeof(a));
        EXPECT_EQ(absorb(a, iotas, in, len, r), 5u) << "rate " << r;
        for (size_t k = 0; k < blocks; k++) {
          // Only the first r / 8 lanes take input, 9 of them at a rate of 72; the others change
          // through the permutation alone. Copying eight bytes gives the little-endian lane
          // directly on x86.
          for (size_t i = 0; i < r / 8; i++) {
            uint64_t lane;
            memcpy(&lane, in + k * r + 8 * i, 8);
            b[i] ^= lane;
          }
          reference_keccak(b);
        }
        EXPECT_EQ(0, memcmp(a, b, sizeof(a))) << "rate " << r << ", " << blocks << " blocks, bmi " << (permute != sha3_keccak_f1600);
      }
    }
  }
  // Comes last so that the portable comparisons have already run when the test reports itself as
  // skipped.
  if (!bmi) GTEST_SKIP() << "the BMI kernels need BMI1 and BMI2; only the portable ones were checked";
}

TEST(KeccakKernels, FourWayMatchesFourSingleCalls) {
  // Depends on the AVX2 entry being first in keccak4_variants().
  if (!keccak4_variants()[0].runnable) GTEST_SKIP() << "no AVX2";
  std::mt19937_64 rng(11);
  // The four states lie one after another, 25 lanes each, so state k starts at word 25 * k. The
  // four-way kernel must accept and return this plain order, whatever arrangement it uses inside.
  uint64_t four[100], singles[100];
  for (auto &x : four) x = rng();
  memcpy(singles, four, sizeof(four));
  // The states are not reloaded between rounds, so each round starts from the output of the last.
  for (int round = 0; round < 3; round++) {
    sha3_keccak4_f1600_alt(four, iotas, keccak_rho8, keccak_rho56);
    for (int k = 0; k < 4; k++) sha3_keccak_f1600(singles + 25 * k, iotas);
    EXPECT_EQ(0, memcmp(four, singles, sizeof(four))) << "round " << round;
  }
  // Four equal states, at an odd address.
  alignas(8) uint8_t raw[800 + 8];
  // The buffer is 8-byte aligned, so an offset of 4 puts every lane across an 8-byte boundary.
  uint64_t *odd = reinterpret_cast<uint64_t *>(raw + 4);
  uint64_t one[25] = {0};
  for (int k = 0; k < 4; k++) memcpy(raw + 4 + 200 * k, one, 200);
  sha3_keccak4_f1600_alt(odd, iotas, keccak_rho8, keccak_rho56);
  sha3_keccak_f1600(one, iotas);
  for (int k = 0; k < 4; k++) EXPECT_EQ(0, memcmp(raw + 4 + 200 * k, one, 200)) << k;
}

// ---- choice of variant ----

constexpr uint32_t kIntel = 1u << 30, kSsse3 = 1u << 9, kAvx = 1u << 28, kBmi1 = 1u << 3, kAvx2 = 1u << 5,
                   kBmi2 = 1u << 8, kSha = 1u << 29, kAvx512vl = 1u << 31;

TEST(KernelChoice, Sha1) {
  using quzlc::digest::choose_sha1;
  // The chooser works from the vector it is given and the kernels are only compared by address, so
  // these cases run on any processor. Each flag counts only in its own word: kIntel in word 0,
  // kSsse3 and kAvx in word 1, the others in word 2.
  const uint32_t zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(sha1_block_data_order_nohw, choose_sha1(zero));
  const uint32_t sha_ssse3[4] = {0, kSsse3, kSha, 0};
  EXPECT_EQ(sha1_block_data_order_hw, choose_sha1(sha_ssse3));
  // The SHA extension without SSSE3 selects the portable kernel, even with AVX2, BMI1 and BMI2
  // present.
  const uint32_t sha_only[4] = {0, 0, kSha | kAvx2 | kBmi1 | kBmi2, 0};
  EXPECT_EQ(sha1_block_data_order_nohw, choose_sha1(sha_only));
  const uint32_t avx2[4] = {0, kSsse3, kAvx2 | kBmi1 | kBmi2, 0};
  EXPECT_EQ(sha1_block_data_order_avx2, choose_sha1(avx2));
  // AVX2 needs both BMI1 and BMI2. With one missing the choice falls to the next kernel whose
  // conditions hold: SSSE3 here, and AVX below, where the AVX and Intel flags are set.
  const uint32_t no_bmi1[4] = {0, kSsse3, kAvx2 | kBmi2, 0};
  EXPECT_EQ(sha1_block_data_order_ssse3, choose_sha1(no_bmi1));
  const uint32_t no_bmi2[4] = {kIntel, kSsse3 | kAvx, kAvx2 | kBmi1, 0};
  EXPECT_EQ(sha1_block_data_order_avx, choose_sha1(no_bmi2));
  // AVX alone does not select the AVX kernel. Without the Intel flag the SSSE3 one is taken.
  const uint32_t avx_amd[4] = {0, kSsse3 | kAvx, 0, 0};
  EXPECT_EQ(sha1_block_data_order_ssse3, choose_sha1(avx_amd));
}

TEST(KernelChoice, Sha256) {
  using quzlc::digest::choose_sha256;
  const uint32_t zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(sha256_block_data_order_nohw, choose_sha256(zero));
  // Unlike SHA-1, SHA-256 takes the hardware kernel on the SHA flag alone.
  const uint32_t sha_only[4] = {0, 0, kSha, 0};
  EXPECT_EQ(sha256_block_data_order_hw, choose_sha256(sha_only));
  const uint32_t ssse3[4] = {0, kSsse3, 0, 0};
  EXPECT_EQ(sha256_block_data_order_ssse3, choose_sha256(ssse3));
  // This vector and the next differ only in the Intel flag, which decides between the SSSE3 and
  // AVX kernels.
  const uint32_t avx_no_intel[4] = {0, kSsse3 | kAvx, 0, 0};
  EXPECT_EQ(sha256_block_data_order_ssse3, choose_sha256(avx_no_intel));
  const uint32_t avx_intel[4] = {kIntel, kSsse3 | kAvx, 0, 0};
  EXPECT_EQ(sha256_block_data_order_avx, choose_sha256(avx_intel));
}

TEST(KernelChoice, Sha512AndKeccak) {
  using quzlc::digest::choose_sha512;
  // There is no SSSE3 kernel for SHA-512, so failing the AVX condition leads straight to the
  // portable one.
  const uint32_t avx_no_intel[4] = {0, kSsse3 | kAvx, 0, 0};
  EXPECT_EQ(sha512_block_data_order_nohw, choose_sha512(avx_no_intel));
  const uint32_t avx_intel[4] = {kIntel, kSsse3 | kAvx, 0, 0};
  EXPECT_EQ(sha512_block_data_order_avx, choose_sha512(avx_intel));
  // AVX2 with BMI2 on any maker's processor; AVX2 without BMI2 is not enough.
  const uint32_t avx2_bmi2[4] = {0, kSsse3 | kAvx, kAvx2 | kBmi2, 0};
  EXPECT_EQ(sha512_block_data_order_avx2, choose_sha512(avx2_bmi2));
  const uint32_t avx2_no_bmi2[4] = {kIntel, kSsse3 | kAvx, kAvx2, 0};
  EXPECT_EQ(sha512_block_data_order_avx, choose_sha512(avx2_no_bmi2));
  // AVX512VL on top takes the AVX-512VL schedule, without AVX512F (which the
  // set-up clears everywhere); VL without BMI2 or AVX2 does not.
  const uint32_t avx512vl[4] = {0, kSsse3 | kAvx, kAvx2 | kBmi2 | kAvx512vl, 0};
  EXPECT_EQ(sha512_block_data_order_avx512, choose_sha512(avx512vl));
  // The Intel flag is absent too, so the AVX kernel is also ruled out and the choice ends at the
  // portable one.
  const uint32_t avx512vl_no_bmi2[4] = {0, kSsse3 | kAvx, kAvx2 | kAvx512vl, 0};
  EXPECT_EQ(sha512_block_data_order_nohw, choose_sha512(avx512vl_no_bmi2));
  const uint32_t avx512vl_no_avx2[4] = {0, kSsse3 | kAvx, kBmi2 | kAvx512vl, 0};
  EXPECT_EQ(sha512_block_data_order_nohw, choose_sha512(avx512vl_no_avx2));
  // The four-way Keccak asks for AVX2 alone; neither BMI nor the AVX flag of word 1 is set here.
  const uint32_t avx2[4] = {0, 0, kAvx2, 0};
  EXPECT_TRUE(quzlc::digest::keccak_x4_uses_avx2(avx2));
  const uint32_t none[4] = {0, 0, 0, 0};
  EXPECT_FALSE(quzlc::digest::keccak_x4_uses_avx2(none));
}

// Run by the ctest entries that set ZIDUVUD_ia32cap: the override reached the
// vector and the choice follows it. ZUL_DIGEST_EXPECT names the expected
// variants as "sha1,sha256,sha512,keccak4".
TEST(KernelChoice, FollowsEnvironmentOverride) {
  const char *expect = getenv("ZUL_DIGEST_EXPECT");
  if (expect == nullptr) GTEST_SKIP() << "only run with a capability override";
  // The expectation names variants; a processor without them cannot show them.
  const char *needs = getenv("ZUL_DIGEST_NEEDS");
  // Optional, and a comma-separated list like the expectation, but its order does not matter. A
  // name counts as lacking if any of the four hashes has a variant of that name that cannot run.
  if (needs != nullptr) {
    std::vector<Variant> all = sha1_variants();
    for (const auto &v : sha256_variants()) all.push_back(v);
    for (const auto &v : keccak4_variants()) all.push_back(v);
    for (const auto &v : sha512_variants()) all.push_back(v);
    for (const auto &v : all) {
      // Commas around both strings force whole-name matches. A list of "avx2" becomes ",avx2,",
      // which does not contain ",avx,".
      if (!v.runnable && (std::string(",") + needs + ",").find("," + v.name + ",") != std::string::npos) {
        GTEST_SKIP() << "this processor lacks " << v.name;
      }
    }
  }
  // Turns a chosen kernel back into its name by address. A kernel added to a chooser needs an
  // entry here, or it is reported as "?" and the comparison fails.
  auto name_of = [](const void *fn) -> std::string {
    const std::pair<const void *, const char *> names[] = {
        {(const void *)sha1_block_data_order_hw, "hw"},       {(const void *)sha1_block_data_order_avx2, "avx2"},
        {(const void *)sha1_block_data_order_avx, "avx"},     {(const void *)sha1_block_data_order_ssse3, "ssse3"},
        {(const void *)sha1_block_data_order_nohw, "nohw"},   {(const void *)sha256_block_data_order_hw, "hw"},
        {(const void *)sha256_block_data_order_avx, "avx"},   {(const void *)sha256_block_data_order_ssse3, "ssse3"},
        {(const void *)sha256_block_data_order_nohw, "nohw"}, {(const void *)sha512_block_data_order_avx, "avx"},
        {(const void *)sha512_block_data_order_avx2, "avx2"},   {(const void *)sha512_block_data_order_avx512, "avx512"},
        {(const void *)sha512_block_data_order_nohw, "nohw"}};
    for (const auto &n : names)
      if (n.first == fn) return n.second;
    return "?";
  };
  // The order must match the expectation string. The four-way Keccak has a yes-or-no rule instead
  // of a function pointer, so its answer is spelled out as a name.
  const std::string got = name_of((const void *)quzlc::digest::choose_sha1(ZIDUVUD_ia32cap_P)) + "," +
                          name_of((const void *)quzlc::digest::choose_sha256(ZIDUVUD_ia32cap_P)) + "," +
                          name_of((const void *)quzlc::digest::choose_sha512(ZIDUVUD_ia32cap_P)) + "," +
                          (quzlc::digest::keccak_x4_uses_avx2(ZIDUVUD_ia32cap_P) ? "avx2" : "nohw");
  EXPECT_EQ(std::string(expect), got) << "ZIDUVUD_ia32cap=" << getenv("ZIDUVUD_ia32cap");
}

}  // namespace

namespace {

// 16-byte runs of a block as the kernels may hold it: as read, and with the
// bytes of each word of `word` bytes reversed (the big-endian loads).
std::vector<Bytes> block_needles(const uint8_t *block, size_t len, size_t word) {
  std::vector<Bytes> out;
  Bytes swapped(block, block + len);
  // len must be a multiple of word, or the last reversal would run past the end. The callers use
  // 64 with 4 and 128 with 8.
  for (size_t i = 0; i < len; i += word) std::reverse(swapped.begin() + i, swapped.begin() + i + word);
  // Each run gives two needles, so a 64-byte block yields 8 and a 128-byte block 16. Sixteen bytes
  // of random data are very unlikely to match by chance.
  for (size_t i = 0; i + 16 <= len; i += 16) {
    out.emplace_back(block + i, block + i + 16);
    out.emplace_back(swapped.begin() + i, swapped.begin() + i + 16);
  }
  return out;
}

// No block kernel leaves the message words of what it hashed in the stack
// it used (HMAC keys and secrets pass through them).
TEST(BlockKernels, MessageWordsLeaveNoCopyOnTheStack) {
  // Room for three SHA-512 blocks; the hashes with 64-byte blocks use the first 192 bytes. Random
  // content keeps the needles distinct from ordinary stack values.
  const Bytes msg = random_bytes(3 * 128, 41);
  for (const auto &k : sha1_kernels()) {
    if (!k.runnable) continue;
    // A zero state is enough, because only the traces of the message matter and the digest is not
    // looked at.
    uint32_t st[5] = {};
    // The needles come from the third and last block, at offset 128. No later block overwrites its
    // schedule, so it is the one most likely to remain.
    EXPECT_FALSE(quzlc_test::dead_stack_holds(block_needles(msg.data() + 128, 64, 4), [&] { k.fn(st, msg.data(), 3); }))
        << "sha1 " << k.name;
  }
  for (const auto &k : sha256_kernels()) {
    if (!k.runnable) continue;
    uint32_t st[8] = {};
    EXPECT_FALSE(quzlc_test::dead_stack_holds(block_needles(msg.data() + 128, 64, 4), [&] { k.fn(st, msg.data(), 3); }))
        << "sha256 " << k.name;
  }
  for (const auto &k : sha512_kernels()) {
    if (!k.runnable) continue;
    uint64_t st[8] = {};
    // With 128-byte blocks the last one starts at 256, and the reversed copy uses 8-byte words to
    // match the SHA-512 loads.
    EXPECT_FALSE(quzlc_test::dead_stack_holds(block_needles(msg.data() + 256, 128, 8), [&] { k.fn(st, msg.data(), 3); }))
        << "sha512 " << k.name;
  }
  // MD5 reads its words in little-endian order, so on x86 the needles taken as read are the ones
  // that fit its loads.
  uint32_t st[4] = {};
  EXPECT_FALSE(quzlc_test::dead_stack_holds(block_needles(msg.data() + 128, 64, 4), [&] { md5_block_asm_data_order(st, msg.data(), 3); }))
      << "md5";
}

}  // namespace
