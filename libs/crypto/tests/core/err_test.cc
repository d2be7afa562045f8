// The error queue: ring size, reads, marks, suppression, attached texts,
// save and restore, the string functions and the reason table.
#include <errno.h>
#include <string.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/thread.h>

#include "core/err_data.h"

namespace {

// The queue belongs to the thread and outlives a test, so it is emptied on both sides: leftovers
// from elsewhere cannot disturb a test, and its own do not leak out.
class ErrTest : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { ERR_clear_error(); }
};

// Twenty errors go into a ring that holds fifteen. The first five are overwritten, so reading
// starts at reason 106 and ends at 120.
TEST_F(ErrTest, RingKeepsNewestFifteen) {
  for (int i = 1; i <= 20; i++) ERR_put_error(ERR_LIB_CIPHER, 0, 100 + i, "f.c", i);
  for (int i = 6; i <= 20; i++) EXPECT_EQ(ERR_get_error(), ERR_PACK(ERR_LIB_CIPHER, 100 + i));
  EXPECT_EQ(ERR_get_error(), 0u);
}

// Peeking leaves the queue alone and can look at either end, while getting always removes the
// oldest entry.
TEST_F(ErrTest, PeekAndGet) {
  ERR_put_error(3, 0, 100, "a.c", 1);
  ERR_put_error(4, 0, 101, "b.c", 2);
  ERR_put_error(5, 0, 102, "c.c", 70000);
  EXPECT_EQ(ERR_peek_error(), ERR_PACK(3, 100));
  EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(5, 102));
  const char *file;
  int line;
  EXPECT_EQ(ERR_peek_last_error_line(&file, &line), ERR_PACK(5, 102));
  EXPECT_STREQ(file, "c.c");
  // 70000 - 65536 = 4464 is what comes back.
  EXPECT_EQ(line, 70000 & 0xffff);  // lines are kept in 16 bits
  EXPECT_EQ(ERR_peek_error_line(&file, &line), ERR_PACK(3, 100));
  EXPECT_STREQ(file, "a.c");
  EXPECT_EQ(line, 1);
  EXPECT_EQ(ERR_get_error_line(&file, &line), ERR_PACK(3, 100));
  // The entry is removed even though its position is not reported, so the next read returns the
  // third error.
  EXPECT_EQ(ERR_get_error_line(&file, nullptr), ERR_PACK(4, 101));
  EXPECT_STREQ(file, "a.c");  // untouched: both pointers are needed
  EXPECT_EQ(ERR_get_error(), ERR_PACK(5, 102));
  // On an empty queue the outputs are left alone, so a caller must look at the returned code
  // before using them.
  file = "untouched";
  EXPECT_EQ(ERR_get_error_line(&file, &line), 0u);
  EXPECT_STREQ(file, "untouched");
}

TEST_F(ErrTest, CodePacking) {
  // The library keeps 8 bits and the reason 12: 0x1ff becomes 0xff and 0x1234 becomes 0x234,
  // packed as 0xff000234. A null file name is stored as "NA", so readers never get null.
  ERR_put_error(0x1ff, 0, 0x1234, nullptr, 0);  // library and reason truncated
  const char *file;
  int line = 5;
  EXPECT_EQ(ERR_get_error_line(&file, &line), 0xff000234u);
  EXPECT_STREQ(file, "NA");
  EXPECT_EQ(line, 0);
  EXPECT_EQ(ERR_GET_LIB(0x1e000065u), 30);
  EXPECT_EQ(ERR_GET_REASON(0x1e000065u), 101);
}

// A reason of 0 is replaced by errno for the system library only. An explicit reason wins over
// errno, and other libraries keep their 0.
TEST_F(ErrTest, SystemLibraryTakesErrno) {
  errno = ENOENT;
  ERR_put_error(ERR_LIB_SYS, 0, 0, "s.c", 1);
  ERR_put_error(ERR_LIB_SYS, 0, EACCES, "s.c", 2);
  ERR_put_error(ERR_LIB_EVP, 0, 0, "s.c", 3);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(ERR_LIB_SYS, ENOENT));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(ERR_LIB_SYS, EACCES));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(ERR_LIB_EVP, 0));
  // Any nonzero value will do, to show that the call resets errno.
  errno = 5;
  ERR_clear_system_error();
  EXPECT_EQ(errno, 0);
}

// Suppression nests: errors are recorded again only after as many ends as begins. Error 102 falls
// between the two ends and is still dropped, so 103 follows 100.
TEST_F(ErrTest, Suppression) {
  ERR_put_error(3, 0, 100, "a.c", 1);
  ASSERT_EQ(ERR_suppress_errors_begin(), 1);
  ASSERT_EQ(ERR_suppress_errors_begin(), 1);
  ERR_put_error(3, 0, 101, "a.c", 2);
  // Without suppression this text would attach to error 100, the newest entry, which is why its
  // data is checked to be empty below.
  ERR_add_error_data(1, "ignored");
  ERR_suppress_errors_end();
  ERR_put_error(3, 0, 102, "a.c", 3);
  ERR_suppress_errors_end();
  ERR_put_error(3, 0, 103, "a.c", 4);
  const char *file, *data;
  int line, flags;
  EXPECT_EQ(ERR_get_error_line_data(&file, &line, &data, &flags), ERR_PACK(3, 100));
  EXPECT_STREQ(data, "");
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(3, 103));
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST_F(ErrTest, AttachedTexts) {
  ERR_add_error_data(2, "lost", "text");  // empty queue: discarded
  ERR_put_error(6, 0, 100, "a.c", 1);
  // The count covers the null argument as well. It is skipped when joining, which gives "one-two".
  ERR_add_error_data(4, "one", nullptr, "-", "two");
  ERR_put_error(6, 0, 101, "a.c", 2);
  ERR_add_error_dataf("n=%d", 42);
  ERR_add_error_dataf("n=%d", 43);  // replaces
  ERR_put_error(6, 0, 102, "a.c", 3);
  // Ownership passes to the queue with the MALLOCED flag, so the text has to come from the
  // library's allocator and the test must not free it.
  char *mine = ZIDUVUD_strdup("owned");
  ERR_set_error_data(mine, ERR_FLAG_STRING | ERR_FLAG_MALLOCED);

  const char *file, *data;
  int line, flags;
  EXPECT_EQ(ERR_peek_last_error_line_data(&file, &line, &data, &flags), ERR_PACK(6, 102));
  EXPECT_STREQ(data, "owned");
  EXPECT_EQ(flags, ERR_FLAG_STRING | ERR_FLAG_MALLOCED);
  // The flags pointer may be null when only the text is wanted.
  EXPECT_EQ(ERR_peek_error_line_data(&file, &line, &data, nullptr), ERR_PACK(6, 100));
  EXPECT_STREQ(data, "one-two");

  EXPECT_EQ(ERR_get_error_line_data(&file, &line, &data, &flags), ERR_PACK(6, 100));
  // The pointer borrows the queue's memory. It is compared again after a further error was queued,
  // but not after the next removing read, which ends its life.
  const char *first = data;
  EXPECT_STREQ(first, "one-two");
  // The removed entry's text stays valid until the next removing read.
  ERR_put_error(6, 0, 103, "a.c", 4);
  EXPECT_STREQ(first, "one-two");
  EXPECT_EQ(ERR_get_error_line_data(&file, &line, &data, &flags), ERR_PACK(6, 101));
  EXPECT_STREQ(data, "n=43");
  EXPECT_EQ(flags, 3);
}

// A mark sits on the newest entry, so an empty queue has nothing to mark and the call reports 0.
TEST_F(ErrTest, Marks) {
  EXPECT_EQ(ERR_set_mark(), 0);  // empty queue
  ERR_put_error(3, 0, 100, "a.c", 1);
  ERR_put_error(3, 0, 101, "a.c", 2);
  ASSERT_EQ(ERR_set_mark(), 1);
  ERR_put_error(3, 0, 102, "a.c", 3);
  ERR_put_error(3, 0, 103, "a.c", 4);
  // Removes 103 and 102 and stops at 101, which carries the mark and stays.
  EXPECT_EQ(ERR_pop_to_mark(), 1);
  EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(3, 101));
  // The mark was cleared: a second pop empties the queue.
  EXPECT_EQ(ERR_pop_to_mark(), 0);
  EXPECT_EQ(ERR_get_error(), 0u);
}

// Makes the ring wrap between setting the mark and popping to it, so that the search back has to
// cross the end of the array.
TEST_F(ErrTest, PopToMarkAcrossWrap) {
  // These 14 entries and the 5 below make 19, four more than fit, so the 4 oldest go. Popping
  // removes the 5 newer ones and leaves 14 - 4 = 10, the marked entry being the last.
  for (int i = 0; i < 14; i++) ERR_put_error(3, 0, 100, "a.c", i);
  ASSERT_EQ(ERR_set_mark(), 1);
  for (int i = 0; i < 5; i++) ERR_put_error(3, 0, 200 + i, "a.c", i);
  // The marked entry survived (10 older ones were dropped).
  EXPECT_EQ(ERR_pop_to_mark(), 1);
  EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(3, 100));
  int n = 0;
  while (ERR_get_error() != 0) n++;
  EXPECT_EQ(n, 10);
}

// A saved state is an independent copy: it survives clearing, replaces the queue when restored
// instead of adding to it, and can be restored again until it is freed.
TEST_F(ErrTest, SaveAndRestore) {
  EXPECT_EQ(ERR_save_state(), nullptr);
  // Seventeen errors overflow the ring by two, so the state begins at i = 2 with reason 102. Every
  // third entry gets a text, so both kinds are carried through.
  for (int i = 0; i < 17; i++) {
    ERR_put_error(30, 0, 100 + i, "f.c", i);
    if (i % 3 == 0) ERR_add_error_dataf("t%d", i);
  }
  ERR_SAVE_STATE *saved = ERR_save_state();
  ASSERT_NE(saved, nullptr);
  ERR_clear_error();
  EXPECT_EQ(ERR_peek_error(), 0u);
  // This entry must be gone after the restore, which proves that the old contents are replaced.
  ERR_put_error(1, 0, 1, "x.c", 1);
  ERR_restore_state(saved);
  for (int i = 2; i < 17; i++) {
    const char *file, *data;
    int line, flags;
    EXPECT_EQ(ERR_get_error_line_data(&file, &line, &data, &flags), ERR_PACK(30, 100 + i));
    EXPECT_STREQ(file, "f.c");
    EXPECT_EQ(line, i);
    EXPECT_EQ(std::string(data), i % 3 == 0 ? "t" + std::to_string(i) : "");
  }
  EXPECT_EQ(ERR_get_error(), 0u);
  // The restored queue works as usual afterwards.
  ERR_restore_state(saved);
  // The restored queue is full with 15 entries, so one more pushes out reason 102 and 103 becomes
  // the oldest.
  ERR_put_error(31, 0, 100, "g.c", 1);
  EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(31, 100));
  EXPECT_EQ(ERR_peek_error(), ERR_PACK(30, 103));
  ERR_SAVE_STATE_free(saved);
  ERR_SAVE_STATE_free(nullptr);
  // Null is what saving an empty queue returns, so restoring it has to empty the queue.
  ERR_restore_state(nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(ErrTest, LibraryAndReasonTexts) {
  EXPECT_STREQ(ERR_lib_error_string(ERR_PACK(0, 0)), "invalid library (0)");
  EXPECT_STREQ(ERR_lib_error_string(ERR_PACK(14, 0)), "common libcrypto routines");
  EXPECT_STREQ(ERR_lib_error_string(ERR_PACK(33, 0)), "User defined functions");
  EXPECT_STREQ(ERR_lib_error_string(ERR_PACK(34, 0)), "unknown library");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(3, 100)), "ZIDUVUD_internal");

  // The rows cover the different sources of a text: shared reasons and library names under library
  // 14, table entries, the generated "REASON_1122", and strerror for system errors. Codes outside
  // these give "unknown error".
  const struct {
    uint32_t code;
    const char *text;
  } reasons[] = {
      {ERR_PACK(14, 65), "malloc failure"},
      {ERR_PACK(14, 66), "function should not have been called"},
      {ERR_PACK(14, 67), "passed a null parameter"},
      {ERR_PACK(14, 68), "internal error"},
      {ERR_PACK(14, 69), "overflow"},
      {ERR_PACK(14, 70), "unknown error"},
      {ERR_PACK(14, 6), "public key routines"},
      {ERR_PACK(14, 0), "invalid library (0)"},
      {ERR_PACK(14, 34), "unknown error"},
      {ERR_PACK(30, 101), "BAD_DECRYPT"},
      {ERR_PACK(30, 144), "SERIALIZATION_INVALID_CIPHER_ID"},
      {ERR_PACK(30, 126), "unknown error"},
      {ERR_PACK(3, 100), "ARG2_LT_ARG3"},
      {ERR_PACK(4, 248), "MISMATCHED_SIGNATURE"},
      {ERR_PACK(6, 502), "INVALID_PSS_TRAILER_FIELD"},
      {ERR_PACK(12, 196), "INVALID_INTEGER"},
      {ERR_PACK(26, 205), "MISMATCHED_SIGNATURE"},
      {ERR_PACK(28, 101), "unknown error"},
      {ERR_PACK(31, 100), "OUTPUT_TOO_LARGE"},
      {ERR_PACK(16, 1122), "REASON_1122"},
      {ERR_PACK(14, 100), "unknown error"},
      {ERR_PACK(40, 100), "unknown error"},
      {ERR_PACK(2, 127), "unknown error"},
      {ERR_PACK(2, ENOENT), strerror(ENOENT)},
  };
  for (const auto &r : reasons) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(std::string(ERR_reason_error_string(r.code)), r.text);
  }
}

// Checks the packed table itself. Each value holds the library in its top 6 bits, the reason in
// the next 11 and an offset into the names in the low 15.
TEST_F(ErrTest, ReasonTableShape) {
  ASSERT_EQ(quzlc::kReasonValuesCount, 855u);
  // Six bits of library number give at most 63, so the index below cannot leave the array.
  size_t per_lib[64] = {0};
  for (size_t i = 0; i < quzlc::kReasonValuesCount; i++) {
    const uint32_t v = quzlc::kReasonValues[i];
    // Shifting out the offset leaves library and reason as the sort key. The strict comparison
    // rules out duplicates as well as disorder.
    if (i > 0) {
      EXPECT_LT(quzlc::kReasonValues[i - 1] >> 15, v >> 15) << "not sorted at " << i;
    }
    per_lib[v >> 26]++;
    const char *name = &quzlc::kReasonNames[v & 0x7fff];
    ASSERT_GT(strlen(name), 0u);
    for (const char *p = name; *p; p++) {
      EXPECT_TRUE((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_') << name;
    }
  }
  const struct {
    int lib;
    size_t count;
  } counts[] = {{3, 20},  {4, 50},  {5, 8},   {6, 50},  {8, 2},  {9, 16},  {10, 9},
                {11, 46}, {12, 97}, {13, 9},  {15, 34}, {16, 266}, {17, 17}, {18, 35},
                {19, 34}, {20, 65}, {22, 1},  {23, 28}, {26, 8}, {27, 4},  {28, 4},
                {29, 3},  {30, 33}, {31, 1},  {32, 15}};
  // The listed counts add up to the size of the whole table, so no other library can have entries.
  size_t total = 0;
  for (const auto &c : counts) {
    EXPECT_EQ(per_lib[c.lib], c.count) << "library " << c.lib;
    total += c.count;
  }
  EXPECT_EQ(total, 855u);
}

TEST_F(ErrTest, ErrorStringN) {
  char buf[120];
  ERR_error_string_n(ERR_PACK(30, 101), buf, sizeof(buf));
  EXPECT_STREQ(buf, "error:1e000065:Cipher functions:ZIDUVUD_internal:BAD_DECRYPT");
  // Nobody has registered a name for library 34 or its reason, so numbers stand in for both. The
  // code is in hex, 0x22 and 0x64, and the fallbacks are decimal, 34 and 100.
  ERR_error_string_n(0x22000064u, buf, sizeof(buf));
  EXPECT_STREQ(buf, "error:22000064:lib(34):ZIDUVUD_internal:reason(100)");
  ERR_error_string_n(ERR_PACK(14, 70), buf, sizeof(buf));
  EXPECT_STREQ(buf, "error:0e000046:common libcrypto routines:ZIDUVUD_internal:reason(70)");

  // Truncated texts keep four colons before the terminator.
  for (size_t len = 5; len <= 61; len++) {  // the full text has 61 characters
    SCOPED_TRACE(len);
    char small[64];
    // The filler makes the terminator check honest, since a zero left in the buffer could pass for
    // one that was written.
    memset(small, 'x', sizeof(small));
    ERR_error_string_n(ERR_PACK(30, 101), small, len);
    ASSERT_EQ(small[len - 1], '\0');
    EXPECT_EQ(strlen(small), len - 1);
    int colons = 0;
    for (size_t i = 0; i < len - 1; i++) colons += small[i] == ':';
    EXPECT_EQ(colons, 4) << small;
  }
  char twenty[20];
  ERR_error_string_n(ERR_PACK(30, 101), twenty, sizeof(twenty));
  // There is room for 19 characters. The text has two colons by then, so the last two characters
  // are overwritten with colons to bring the total to four fields' worth of separators.
  EXPECT_STREQ(twenty, "error:1e000065:Ci::");

  char tiny[4] = {'a', 'b', 'c', 'd'};
  // With length 0 not even a terminator may be written. With length 4 the four colons cannot fit,
  // so the text is simply cut.
  ERR_error_string_n(ERR_PACK(30, 101), tiny, 0);
  EXPECT_EQ(tiny[0], 'a');
  ERR_error_string_n(ERR_PACK(30, 101), tiny, 4);
  EXPECT_STREQ(tiny, "err");

  char big[ERR_ERROR_STRING_BUF_LEN];
  EXPECT_EQ(ERR_error_string(ERR_PACK(14, 65), big), big);
  EXPECT_STREQ(big, "error:0e000041:common libcrypto routines:ZIDUVUD_internal:malloc failure");
  // Passing null makes the function use a buffer of its own, which the caller must not free.
  EXPECT_STREQ(ERR_error_string(ERR_PACK(14, 65), nullptr), big);
}

// Returning 1 asks for the next error. The text is built from the given length, not from a
// terminator.
int collect(const char *str, size_t len, void *ctx) {
  static_cast<std::vector<std::string> *>(ctx)->push_back(std::string(str, len));
  return 1;
}

int stop_after_one(const char *, size_t, void *ctx) {
  ++*static_cast<int *>(ctx);
  return 0;
}

TEST_F(ErrTest, PrintErrors) {
  ERR_put_error(30, 0, 101, "cipher.c", 12);
  ERR_add_error_data(1, "extra");
  ERR_put_error(14, 0, 65, "mem.c", 34);
  std::vector<std::string> lines;
  ERR_print_errors_cb(collect, &lines);
  ASSERT_EQ(lines.size(), 2u);
  // A line starts with a number for the thread, which differs between runs, so only the part after
  // it is compared. An entry without attached text still ends in its colon.
  const std::string tail0 =
      ":error:1e000065:Cipher functions:ZIDUVUD_internal:BAD_DECRYPT:cipher.c:12:extra\n";
  const std::string tail1 =
      ":error:0e000041:common libcrypto routines:ZIDUVUD_internal:malloc failure:mem.c:34:\n";
  ASSERT_GT(lines[0].size(), tail0.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail0.size()), tail0);
  EXPECT_EQ(lines[1].substr(lines[1].size() - tail1.size()), tail1);
  const std::string thread0 = lines[0].substr(0, lines[0].size() - tail0.size());
  // Both lines were queued by the same thread and must carry the same number.
  EXPECT_EQ(thread0, lines[1].substr(0, lines[1].size() - tail1.size()));
  EXPECT_EQ(ERR_peek_error(), 0u);

  ERR_put_error(3, 0, 100, "a.c", 1);
  ERR_put_error(3, 0, 101, "a.c", 2);
  int calls = 0;
  // The error handed to the callback is already removed when it asks to stop, so 101 is the next
  // one left.
  ERR_print_errors_cb(stop_after_one, &calls);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(3, 101));

  // Another thread prints with another number.
  std::string other;
  // The thread fills and prints its own queue. The result is read only after the join, which makes
  // the write visible here.
  std::thread t([&] {
    ERR_put_error(3, 0, 100, "a.c", 1);
    std::vector<std::string> l;
    ERR_print_errors_cb(collect, &l);
    other = l.empty() ? "" : l[0].substr(0, l[0].find(':'));
  });
  t.join();
  EXPECT_FALSE(other.empty());
  EXPECT_NE(other, thread0);

  FILE *f = tmpfile();  // no name: nothing left behind
  ASSERT_NE(f, nullptr);
  ERR_put_error(3, 0, 100, "a.c", 7);
  ERR_print_errors_fp(f);
  fflush(f);
  // A stream has to be flushed and repositioned before it may switch from writing to reading.
  rewind(f);
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  EXPECT_NE(strstr(line, ":error:03000064:bignum routines:ZIDUVUD_internal:ARG2_LT_ARG3:a.c:7:"),
            nullptr);
  fclose(f);
}

TEST_F(ErrTest, NextLibraryAndCompatibility) {
  // The built-in libraries end at 33, so the first free number is at least 34, and two calls in a
  // row give neighbours.
  const int a = ERR_get_next_error_library();
  const int b = ERR_get_next_error_library();
  EXPECT_GE(a, 34);
  EXPECT_EQ(b, a + 1);
  // These entry points are called only to show that they exist and do no harm.
  ERR_load_crypto_strings();
  ERR_load_CRYPTO_strings();
  ERR_load_BIO_strings();
  ERR_load_ERR_strings();
  ERR_load_RAND_strings();
  ERR_free_strings();
  ERR_put_error(3, 0, 100, "a.c", 1);
  // Both removal functions drop the calling thread's errors, and the second error shows that the
  // queue can be used again in between.
  ERR_remove_thread_state(nullptr);
  EXPECT_EQ(ERR_get_error(), 0u);
  ERR_put_error(3, 0, 100, "a.c", 1);
  ERR_remove_state(0);
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST_F(ErrTest, QueuesArePerThread) {
  ERR_put_error(3, 0, 100, "a.c", 1);
  // Starts at 1, so the 0 checked later must have come from the thread's empty queue.
  uint32_t seen = 1;
  std::thread t([&] {
    seen = ERR_peek_error();
    ERR_put_error(4, 0, 100, "b.c", 1);
  });
  t.join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(3, 100));
  EXPECT_EQ(ERR_get_error(), 0u);
}

// Clearing the thread's storage frees the queue and empties its slot. The next error then builds a
// new queue without any setup by the caller.
TEST_F(ErrTest, ThreadLocalClearReleasesQueue) {
  ERR_put_error(3, 0, 100, "a.c", 1);
  ERR_add_error_data(1, "text");
  EXPECT_EQ(QUZLC_thread_local_clear(), 1);
  EXPECT_EQ(CRYPTO_get_thread_local(QUZLC_THREAD_LOCAL_ERR), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
  ERR_put_error(3, 0, 101, "a.c", 1);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(3, 101));
}

TEST(ErrDeathTest, RestoringTooManyEntriesAborts) {
  // A saved state can only be made with at most 15 entries; forge one.
  struct Forged {
    // The layout has to match the real saved state, a pointer followed by the count, because the
    // cast below reinterprets it. A count of 16 is one over the limit, and the null array is never
    // meant to be read.
    void *errors;
    size_t num_errors;
  } forged = {nullptr, 16};
  EXPECT_DEATH(ERR_restore_state(reinterpret_cast<ERR_SAVE_STATE *>(&forged)),
               "assertion failed");
}

}  // namespace
