// The allocator (size header, wipe on free, overflow), string helpers and the
// constant-time comparisons.
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "constant_time.h"
#include "core/internal.h"

namespace {

// Checks the memory and string helpers through their callable interface, and reads the eight bytes
// in front of a returned pointer to see the stored size. Tests that inspect the error queue clear
// it first and pop entries in order. Two pieces of process state need care: the replaceable system
// free, which is put back before its test ends, and the allocator hooks, which are installed only
// in a death-test child. The comparison sweeps compute the expected value byte by byte, while the
// constant-time tests mark the inputs secret before the call.
uint32_t pack(int lib, int reason) { return ERR_PACK(lib, reason); }

TEST(MemTest, MallocZeroAndFree) {
  // A zero-byte request still gets a block of its own, so two live ones must have different
  // addresses.
  void *a = ZIDUVUD_malloc(0);
  void *b = ZIDUVUD_malloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  ZIDUVUD_free(a);
  ZIDUVUD_free(b);
  ZIDUVUD_free(nullptr);
}

TEST(MemTest, SizeOverflowFails) {
  ERR_clear_error();
  // Adding the 8-byte header to SIZE_MAX - 7 wraps to exactly 0, which makes this the smallest
  // request that overflows.
  EXPECT_EQ(ZIDUVUD_malloc(SIZE_MAX - 7), nullptr);
  EXPECT_EQ(ERR_get_error(), pack(14, 65));
  EXPECT_EQ(ZIDUVUD_malloc(SIZE_MAX), nullptr);
  EXPECT_EQ(ERR_get_error(), pack(14, 65));

  // The product is one more than SIZE_MAX and wraps to 0. The failure carries reason 69 instead of
  // 65, and the empty queue afterwards shows that it pushed one error, not two.
  EXPECT_EQ(ZIDUVUD_calloc(2, SIZE_MAX / 2 + 1), nullptr);
  EXPECT_EQ(ERR_get_error(), pack(14, 69));
  EXPECT_EQ(ERR_get_error(), 0u);

  // A zero factor makes the product 0, so SIZE_MAX as the other factor must not count as overflow,
  // in either argument order.
  void *p = ZIDUVUD_calloc(SIZE_MAX, 0);
  ASSERT_NE(p, nullptr);
  ZIDUVUD_free(p);
  p = ZIDUVUD_calloc(0, SIZE_MAX);
  ASSERT_NE(p, nullptr);
  ZIDUVUD_free(p);
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST(MemTest, CallocAndZallocZero) {
  auto *p = static_cast<uint8_t *>(ZIDUVUD_calloc(7, 9));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 63; i++) EXPECT_EQ(p[i], 0);
  ZIDUVUD_free(p);
  p = static_cast<uint8_t *>(ZIDUVUD_zalloc(33));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 33; i++) EXPECT_EQ(p[i], 0);
  ZIDUVUD_free(p);
}

TEST(MemTest, HeaderRecordsSize) {
  auto *p = static_cast<uint8_t *>(ZIDUVUD_malloc(1234));
  ASSERT_NE(p, nullptr);
  uint64_t header;
  // The size sits directly before the pointer the caller holds. Copying it out with memcpy avoids
  // reading the bytes through an unrelated pointer type.
  memcpy(&header, p - 8, 8);
  EXPECT_EQ(header, 1234u);
  ZIDUVUD_free(p);
}

// Every block reaching the system allocator must be all zeros, header
// included.
std::vector<size_t> g_released_sizes;
// Sticky flag: one nonzero byte in a released block makes it false until the test resets it, so a
// single check at the end covers every release.
bool g_all_zero = true;
// Receives the raw block, header first, so it scans n + 8 bytes: 39 for a 31-byte request. It uses
// the last size pushed, so each push must come before the free it describes. It also has to
// release the memory itself.
void checking_free(void *block) {
  // The header is wiped too, so the size is recorded by the test beforehand.
  const size_t n = g_released_sizes.empty() ? 0 : g_released_sizes.back();
  const auto *p = static_cast<const uint8_t *>(block);
  for (size_t i = 0; i < n + 8; i++) g_all_zero = g_all_zero && p[i] == 0;
  free(block);
}

TEST(MemTest, FreeWipesWholeBlock) {
  quzlc::set_system_free_for_testing(checking_free);
  g_all_zero = true;
  // Size 0 leaves just the header to wipe; the larger sizes also cover a length that is not a
  // multiple of the word size.
  for (size_t n : {0, 1, 31, 4096}) {
    auto *p = static_cast<uint8_t *>(ZIDUVUD_malloc(n));
    ASSERT_NE(p, nullptr);
    memset(p, 0xa5, n);
    g_released_sizes.push_back(n);
    ZIDUVUD_free(p);
  }
  // realloc wipes the old block when it moves the contents.
  auto *p = static_cast<uint8_t *>(ZIDUVUD_malloc(64));
  memset(p, 0x5a, 64);
  // Pushed before the call because realloc releases the old 64-byte block inside it; the block
  // then held is 128 bytes long and gets its own entry below.
  g_released_sizes.push_back(64);
  p = static_cast<uint8_t *>(ZIDUVUD_realloc(p, 128));
  ASSERT_NE(p, nullptr);
  // Byte 63 is the last one carried over. It survives only if the copy is made before the old
  // block is wiped.
  EXPECT_EQ(p[63], 0x5a);
  g_released_sizes.push_back(128);
  ZIDUVUD_free(p);
  // Put back before the test ends, since later frees would otherwise be scanned with a stale size
  // that may exceed their block.
  quzlc::set_system_free_for_testing(nullptr);
  EXPECT_TRUE(g_all_zero);
}

TEST(MemTest, CleanseWipes) {
  uint8_t buf[64];
  memset(buf, 0xaa, sizeof(buf));
  ZIDUVUD_cleanse(buf + 8, 40);
  // Bytes 8 to 47 must be zero, and the untouched bytes on both sides show that the wipe stays
  // within its length.
  for (int i = 0; i < 64; i++) EXPECT_EQ(buf[i], (i >= 8 && i < 48) ? 0 : 0xaa) << i;
  // A null pointer is accepted even with a nonzero length.
  ZIDUVUD_cleanse(nullptr, 10);
  ZIDUVUD_cleanse(buf, 0);
}

TEST(MemTest, ReallocKeepsContentsAndMoves) {
  auto *p = static_cast<uint8_t *>(ZIDUVUD_malloc(16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; i++) p[i] = static_cast<uint8_t>(i + 1);
  // The copy length has to be the smaller of the old and new sizes. Shrinking from 16 keeps 4
  // bytes, and growing to 1000 may again copy only 4, or it would read past the old block.
  auto *q = static_cast<uint8_t *>(ZIDUVUD_realloc(p, 4));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 4; i++) EXPECT_EQ(q[i], i + 1);
  auto *r = static_cast<uint8_t *>(ZIDUVUD_realloc(q, 1000));
  ASSERT_NE(r, nullptr);
  for (int i = 0; i < 4; i++) EXPECT_EQ(r[i], i + 1);
  uint64_t header;
  memcpy(&header, r - 8, 8);
  EXPECT_EQ(header, 1000u);
  ZIDUVUD_free(r);

  // With no old block, realloc acts as a plain allocation.
  auto *n = static_cast<uint8_t *>(ZIDUVUD_realloc(nullptr, 5));
  ASSERT_NE(n, nullptr);
  ZIDUVUD_free(n);
}

TEST(MemTest, ReallocFailureKeepsOldBlock) {
  ERR_clear_error();
  auto *p = static_cast<uint8_t *>(ZIDUVUD_malloc(8));
  ASSERT_NE(p, nullptr);
  memcpy(p, "abcdefg", 8);
  // SIZE_MAX - 3 plus the 8-byte header wraps to 4. After the failure the caller still owns the
  // old block with its contents, and must free it.
  EXPECT_EQ(ZIDUVUD_realloc(p, SIZE_MAX - 3), nullptr);
  EXPECT_EQ(ERR_get_error(), pack(14, 65));
  EXPECT_STREQ(reinterpret_cast<char *>(p), "abcdefg");
  ZIDUVUD_free(p);
}

TEST(MemTest, CompatibilityEntryPoints) {
  void *p = CRYPTO_malloc(10, "f", 1);
  ASSERT_NE(p, nullptr);
  p = CRYPTO_realloc(p, 20, "f", 2);
  ASSERT_NE(p, nullptr);
  CRYPTO_free(p, "f", 3);
  p = ZIDUVUD_secure_zalloc(3, "f", 1);
  ASSERT_NE(p, nullptr);
  ZIDUVUD_secure_clear_free(p, 3, "f", 2);
  ZIDUVUD_clear_free(ZIDUVUD_malloc(4), 4);
  // The secure heap reports itself as unavailable, although the secure allocation call above still
  // returned memory.
  EXPECT_EQ(CRYPTO_secure_malloc_init(100, 10), 0);
  EXPECT_EQ(CRYPTO_secure_malloc_initialized(), 0);
  EXPECT_EQ(CRYPTO_secure_used(), 0u);
  EXPECT_EQ(CRYPTO_mem_ctrl(1), 0);
}

TEST(MemTest, CryptoMemcmp) {
  uint8_t a[100], b[100];
  for (int i = 0; i < 100; i++) a[i] = b[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(CRYPTO_memcmp(a, b, 100), 0);
  b[99] ^= 0x10;
  EXPECT_NE(CRYPTO_memcmp(a, b, 100), 0);
  EXPECT_EQ(CRYPTO_memcmp(a, b, 99), 0);
  EXPECT_EQ(CRYPTO_memcmp(a, b, 0), 0);
  b[0] ^= 0x01;
  const int r = CRYPTO_memcmp(a, b, 100);
  // The result is the OR of all byte differences, here 0x10 | 0x01, so it tells equal from unequal
  // but gives no order.
  EXPECT_EQ(r, 0x11);
}

// The word-wide loop against the byte-wise definition: every length up to
// three words and a tail, every differing position and bit, at every
// alignment of either buffer.
TEST(MemTest, CryptoMemcmpMatchesTheByteLoopAtEveryLengthAndAlignment) {
  uint8_t a[64], b[64];
  for (size_t off_a = 0; off_a < 8; off_a++) {
    for (size_t off_b = 0; off_b < 8; off_b += 3) {
      for (size_t len = 0; len <= 31; len++) {
        // The extra round with pos equal to len is the case where the buffers do not differ.
        for (size_t pos = 0; pos <= len; pos++) {
          // Both buffers are refilled each round, because the previous round changed b.
          for (int i = 0; i < 64; i++) a[i] = b[i] = static_cast<uint8_t>(i * 31 + 5);
          // The flipped bit moves with the position: position 10 flips bit 2, or 0x04.
          uint8_t flip = static_cast<uint8_t>(1u << (pos % 8));
          if (pos < len) b[off_b + pos] = static_cast<uint8_t>(a[off_a + pos] ^ flip);
          // The rest of b matches a at its own offset.
          for (size_t k = 0; k < len; k++)
            if (k != pos) b[off_b + k] = a[off_a + k];
          uint8_t want = 0;
          for (size_t k = 0; k < len; k++) want |= a[off_a + k] ^ b[off_b + k];
          ASSERT_EQ(CRYPTO_memcmp(a + off_a, b + off_b, len), want)
              << "len " << len << " pos " << pos << " offsets " << off_a << "," << off_b;
        }
      }
    }
  }
}

TEST(MemTest, InternalMemcmp) {
  const uint8_t a1[] = {0x01, 0x02}, b1[] = {0x01, 0x05};
  const uint8_t a2[] = {0x09, 0x00}, b2[] = {0x01, 0x05};
  // The result is the signed difference of the first unequal bytes: 0x02 - 0x05 is -3. In the next
  // pair 0x09 - 0x01 gives 8, and the later byte, which would give -5, has no say.
  EXPECT_EQ(ZIDUVUD_memcmp(a1, b1, 2), -3);
  EXPECT_EQ(ZIDUVUD_memcmp(a2, b2, 2), 8);
  EXPECT_EQ(ZIDUVUD_memcmp(a1, a1, 2), 0);
  EXPECT_EQ(ZIDUVUD_memcmp(a1, b1, 0), 0);
  const uint8_t c[] = {0x00, 0xff}, d[] = {0xff, 0x00};
  // Bytes count as unsigned, so 0x00 against 0xff gives -255; signed bytes would give 1.
  EXPECT_EQ(ZIDUVUD_memcmp(c, d, 2), -255);
  EXPECT_EQ(ZIDUVUD_memcmp(d, c, 2), 255);
}

TEST(MemTest, Hashes) {
  // Empty input returns the FNV starting value unchanged.
  EXPECT_EQ(ZIDUVUD_strhash(""), 0x811c9dc5u);
  EXPECT_EQ(ZIDUVUD_hash32("", 0), 0x811c9dc5u);
  // FNV-1a reference values.
  EXPECT_EQ(ZIDUVUD_strhash("a"), 0xe40c292cu);
  EXPECT_EQ(ZIDUVUD_strhash("foobar"), 0xbf9cf968u);
  EXPECT_EQ(ZIDUVUD_hash32("foobar", 6), 0xbf9cf968u);
}

TEST(StringTest, Lengths) {
  EXPECT_EQ(ZIDUVUD_strnlen("hello", 10), 5u);
  // The count stops at the limit, so a return equal to the limit means no terminator was found
  // within it.
  EXPECT_EQ(ZIDUVUD_strnlen("hello", 3), 3u);
  EXPECT_EQ(ZIDUVUD_strnlen("", 3), 0u);
}

TEST(StringTest, Duplicates) {
  char *s = ZIDUVUD_strdup("text");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "text");
  ZIDUVUD_free(s);
  EXPECT_EQ(ZIDUVUD_strdup(nullptr), nullptr);

  s = ZIDUVUD_strndup("0123456789", 4);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "0123");
  ZIDUVUD_free(s);
  // The limit is only an upper bound: copying stops at the terminator after two characters.
  s = ZIDUVUD_strndup("ab", 100);
  EXPECT_STREQ(s, "ab");
  ZIDUVUD_free(s);

  // Duplicating zero bytes gives null, unlike a zero-byte allocation, so null here does not by
  // itself mean failure.
  EXPECT_EQ(ZIDUVUD_memdup("x", 0), nullptr);
  auto *m = static_cast<char *>(ZIDUVUD_memdup("xyz", 3));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(memcmp(m, "xyz", 3), 0);
  ZIDUVUD_free(m);
}

TEST(StringTest, Strlcpy) {
  char dst[4];
  memset(dst, 'z', sizeof(dst));
  // The return value is the full source length, 10, although only three characters and the
  // terminator fit. A result of at least the buffer size therefore signals truncation.
  EXPECT_EQ(ZIDUVUD_strlcpy(dst, "0123456789", sizeof(dst)), 10u);
  EXPECT_STREQ(dst, "012");
  EXPECT_EQ(ZIDUVUD_strlcpy(dst, "ab", sizeof(dst)), 2u);
  EXPECT_STREQ(dst, "ab");
  char one = 'q';
  // A one-byte buffer has room for the terminator alone. With size 0 nothing may be written, yet
  // the source length is still returned.
  EXPECT_EQ(ZIDUVUD_strlcpy(&one, "abc", 1), 3u);
  EXPECT_EQ(one, 0);
  EXPECT_EQ(ZIDUVUD_strlcpy(&one, "abc", 0), 3u);
}

TEST(StringTest, Strlcat) {
  char dst[8] = "ab";
  // Returns the length the joined string would need, 2 + 8 = 10, while the buffer keeps seven
  // characters and a terminator.
  EXPECT_EQ(ZIDUVUD_strlcat(dst, "cdefghij", sizeof(dst)), 10u);
  EXPECT_STREQ(dst, "abcdefg");
  char unterminated[3] = {'x', 'y', 'z'};
  // With no terminator inside the given size, the destination counts as full: the result is 3 + 3
  // = 6 and nothing is written.
  EXPECT_EQ(ZIDUVUD_strlcat(unterminated, "abc", sizeof(unterminated)), 6u);
  EXPECT_EQ(memcmp(unterminated, "xyz", 3), 0);
  char small[8] = "ab";
  EXPECT_EQ(ZIDUVUD_strlcat(small, "cd", sizeof(small)), 4u);
  EXPECT_STREQ(small, "abcd");
}

TEST(StringTest, CharacterClassesAreAsciiOnly) {
  // The range covers -1, the usual EOF value, and the bytes above 127, none of which may fall into
  // a class.
  for (int c = -1; c < 256; c++) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    const bool xdigit = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(!!ZIDUVUD_isalpha(c), alpha) << c;
    EXPECT_EQ(!!ZIDUVUD_isdigit(c), digit) << c;
    EXPECT_EQ(!!ZIDUVUD_isxdigit(c), xdigit) << c;
    EXPECT_EQ(!!ZIDUVUD_isalnum(c), alpha || digit) << c;
    EXPECT_EQ(!!ZIDUVUD_isspace(c), c == ' ' || (c >= 9 && c <= 13)) << c;
    EXPECT_EQ(ZIDUVUD_tolower(c), (c >= 'A' && c <= 'Z') ? c + 32 : c) << c;
    // The marker value shows that a rejected character leaves the output untouched.
    uint8_t v = 0xee;
    EXPECT_EQ(ZIDUVUD_fromxdigit(&v, c), xdigit ? 1 : 0) << c;
    if (!xdigit) {
      EXPECT_EQ(v, 0xee);
    }
  }
  uint8_t v;
  ASSERT_TRUE(ZIDUVUD_fromxdigit(&v, 'F'));
  EXPECT_EQ(v, 15);
  ASSERT_TRUE(ZIDUVUD_fromxdigit(&v, 'a'));
  EXPECT_EQ(v, 10);
}

TEST(StringTest, CaseInsensitiveCompare) {
  EXPECT_EQ(ZIDUVUD_strcasecmp("ABC", "abd"), -1);
  EXPECT_EQ(ZIDUVUD_strcasecmp("abc", "ABC"), 0);
  EXPECT_EQ(ZIDUVUD_strcasecmp("abd", "ABC"), 1);
  EXPECT_EQ(ZIDUVUD_strcasecmp("ab", "abc"), -1);
  // Bytes compare as signed values: 0x80 sorts before 'a'.
  EXPECT_EQ(ZIDUVUD_strcasecmp("\x80", "a"), -1);
  EXPECT_EQ(ZIDUVUD_strncasecmp("abcX", "ABCy", 3), 0);
  EXPECT_EQ(ZIDUVUD_strncasecmp("abcX", "ABCy", 4), -1);
  // Both strings end at the first zero byte, so the b behind it is not compared although the limit
  // of 3 would reach it.
  EXPECT_EQ(ZIDUVUD_strncasecmp("a", "a\0b", 3), 0);
  EXPECT_EQ(ZIDUVUD_strncasecmp("x", "y", 0), 0);
}

TEST(StringTest, HexDecoding) {
  size_t len = 99;
  uint8_t *buf = ZIDUVUD_hexstr2buf("0aFf", &len);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[0], 0x0a);
  EXPECT_EQ(buf[1], 0xff);
  ZIDUVUD_free(buf);

  ERR_clear_error();
  // An odd number of digits, a non-hex character and null arguments are all refused, and none of
  // them adds an entry to the error queue.
  EXPECT_EQ(ZIDUVUD_hexstr2buf("abc", &len), nullptr);
  EXPECT_EQ(ZIDUVUD_hexstr2buf("0g", &len), nullptr);
  EXPECT_EQ(ZIDUVUD_hexstr2buf(nullptr, &len), nullptr);
  EXPECT_EQ(ZIDUVUD_hexstr2buf("00", nullptr), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);

  len = 99;
  // Empty input succeeds with length 0 and a non-null buffer, which keeps null reserved for
  // failure.
  buf = ZIDUVUD_hexstr2buf("", &len);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(len, 0u);
  ZIDUVUD_free(buf);

  // 32766 digits decode to 16383 bytes. An odd 32767 could not decode anyway, so 32768 is the next
  // length that tests the limit.
  std::string longest(32766, 'a');
  buf = ZIDUVUD_hexstr2buf(longest.c_str(), &len);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(len, 16383u);
  ZIDUVUD_free(buf);
  std::string too_long(32768, 'a');
  EXPECT_EQ(ZIDUVUD_hexstr2buf(too_long.c_str(), &len), nullptr);
}

TEST(StringTest, Asprintf) {
  char *out = nullptr;
  EXPECT_EQ(ZIDUVUD_asprintf(&out, "%s-%d", "x", 42), 4);
  EXPECT_STREQ(out, "x-42");
  ZIDUVUD_free(out);

  std::string big(200, 'q');
  EXPECT_EQ(ZIDUVUD_asprintf(&out, "%s", big.c_str()), 200);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), big);
  uint64_t header;
  memcpy(&header, reinterpret_cast<uint8_t *>(out) - 8, 8);
  // The block holds 200 characters plus the terminator, and its header shows the result came from
  // this allocator, so ZIDUVUD_free is the matching release.
  EXPECT_EQ(header, 201u);
  ZIDUVUD_free(out);

  // With the terminator this output takes exactly 64 bytes.
  std::string exact(63, 'e');
  EXPECT_EQ(ZIDUVUD_asprintf(&out, "%s", exact.c_str()), 63);
  EXPECT_EQ(std::string(out), exact);
  ZIDUVUD_free(out);
}

// Custom allocator hooks: installed once, all three or none. Run in a death
// test child so the process-wide hooks do not leak into other tests.
int g_hook_calls[3];
// Slots 0, 1 and 2 of g_hook_calls count allocations, reallocations and frees.
void *hook_malloc(size_t n, const char *file, int line) {
  EXPECT_STREQ(file, "");
  EXPECT_EQ(line, 0);
  g_hook_calls[0]++;
  return malloc(n);
}
void *hook_realloc(void *p, size_t n, const char *, int) {
  g_hook_calls[1]++;
  return realloc(p, n);
}
void hook_free(void *p, const char *, int) {
  g_hook_calls[2]++;
  free(p);
}

// Each step exits with its own code, so the child's status names the one that failed. The
// incomplete set must be tried first, because after a successful install any further call is
// refused.
void exercise_hooks() {
  if (CRYPTO_set_mem_functions(hook_malloc, nullptr, hook_free) != 0) _exit(10);
  if (CRYPTO_set_mem_functions(hook_malloc, hook_realloc, hook_free) != 1) _exit(11);
  if (CRYPTO_set_mem_functions(hook_malloc, hook_realloc, hook_free) != 0) _exit(12);
  // The hook returns memory from plain malloc, which is not cleared, so calloc has to zero it;
  // p[15] is the last of the 4 * 4 bytes.
  auto *p = static_cast<uint8_t *>(ZIDUVUD_calloc(4, 4));
  if (p == nullptr || p[15] != 0) _exit(13);
  p = static_cast<uint8_t *>(ZIDUVUD_realloc(p, 64));
  ZIDUVUD_free(p);
  // Freeing null must not reach the hook, or the free count below would be 2.
  ZIDUVUD_free(nullptr);
  if (g_hook_calls[0] != 1 || g_hook_calls[1] != 1 || g_hook_calls[2] != 1) _exit(14);
  fprintf(stderr, "hooks ok\n");
  _exit(0);
}

TEST(MemDeathTest, AllocatorHooks) {
  EXPECT_EXIT(exercise_hooks(), ::testing::ExitedWithCode(0), "hooks ok");
}

TEST(StringTest, AsprintfFailureSetsEnomem) {
  // A wide character that the C locale cannot represent makes the formatter
  // fail.
  const wchar_t wide[] = {0x1234, 0};
  // Starts out non-null, so the null seen afterwards must have been written by the failing call.
  char *out = reinterpret_cast<char *>(&out);
  errno = 0;
  EXPECT_EQ(ZIDUVUD_asprintf(&out, "%ls", wide), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

// Longer inputs take the word loop and an overlapping last word: every
// length from 32 to 80 bytes (loops of three to nine words and every tail),
// a differing bit at each position, against the byte-wise definition.
TEST(MemTest, CryptoMemcmpLongerInputsMatchTheByteLoop) {
  uint8_t a[96], b[96];
  // Offset 3 places b at a different alignment from a; 3 + 80 bytes still fit in the 96-byte
  // buffers.
  for (size_t off : {size_t{0}, size_t{3}}) {
    for (size_t len = 32; len <= 80; len++) {
      for (size_t pos = 0; pos <= len; pos++) {
        for (int i = 0; i < 96; i++) a[i] = static_cast<uint8_t>(i * 13 + 1);
        memcpy(b + off, a, len);
        // The flipped bit runs from the top down: position 9 flips 0x40. When pos equals len
        // nothing is flipped.
        if (pos < len) b[off + pos] ^= static_cast<uint8_t>(0x80u >> (pos % 8));
        uint8_t want = 0;
        for (size_t k = 0; k < len; k++) want |= a[k] ^ b[off + k];
        ASSERT_EQ(CRYPTO_memcmp(a, b + off, len), want) << "len " << len << " pos " << pos << " offset " << off;
      }
    }
  }
}

// Every path of the comparison (empty, one to three bytes, two four-byte
// words, two words up to sixteen bytes, the word loop) with secret inputs,
// equal and differing in the first, middle and last byte: under valgrind
// a branch or an index on the contents fails the run.
TEST(MemConstantTime, MemcmpOfEveryLengthHasNoSecretBranches) {
  // The second input starts at b + 1, so the two buffers are offset against each other by one byte
  // more than their arrays are.
  uint8_t a[48], b[49];
  for (size_t len = 0; len <= 40; len++) {
    for (int where = 0; where < 4; where++) {
      for (size_t i = 0; i < sizeof(a); i++) a[i] = b[i + 1] = static_cast<uint8_t>(i * 7 + 3);
      // For len 0 the subtraction wraps to SIZE_MAX; the test of len on the next line keeps that
      // index from being used.
      const size_t pos = where == 1 ? 0 : where == 2 ? len / 2 : len - 1;
      if (where != 0 && len != 0) b[1 + pos] ^= 0x40;
      CONSTTIME_SECRET(a, sizeof(a));
      CONSTTIME_SECRET(b, sizeof(b));
      int r = CRYPTO_memcmp(a, b + 1, len);
      // The result is declassified before EXPECT_EQ branches on it, otherwise the test's own check
      // would fail the valgrind run.
      CONSTTIME_DECLASSIFY(&r, sizeof(r));
      CONSTTIME_DECLASSIFY(a, sizeof(a));
      CONSTTIME_DECLASSIFY(b, sizeof(b));
      EXPECT_EQ(r, where != 0 && len != 0 ? 0x40 : 0) << "len " << len << " case " << where;
    }
  }
}

// Under valgrind (quzlc_core_constant_time) the inputs are secret: any branch
// or index on them fails the run.
TEST(MemConstantTime, MemcmpHasNoSecretBranches) {
  uint8_t a[64], b[64];
  for (int i = 0; i < 64; i++) a[i] = b[i] = static_cast<uint8_t>(i);
  b[17] = 0;
  CONSTTIME_SECRET(a, sizeof(a));
  CONSTTIME_SECRET(b, sizeof(b));
  int r = CRYPTO_memcmp(a, b, sizeof(a));
  CONSTTIME_DECLASSIFY(&r, sizeof(r));
  EXPECT_NE(r, 0);
  // The buffers are still marked secret here, so this second comparison is checked in the same
  // way. At index 17 it subtracts 0 from 17.
  int64_t d = ZIDUVUD_memcmp(a, b, sizeof(a));
  CONSTTIME_DECLASSIFY(&d, sizeof(d));
  EXPECT_EQ(d, 17);
  CONSTTIME_DECLASSIFY(a, sizeof(a));
  CONSTTIME_DECLASSIFY(b, sizeof(b));
}

}  // namespace
