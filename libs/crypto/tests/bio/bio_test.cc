// BIO streams: the dispatch layer with its callbacks, chains and reference
// counts, a custom method made with the method builder, the file BIO on real
// files, printing and the error-queue printer.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quzlc/bio.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

namespace {

struct BIOFree {
  void operator()(BIO *bio) const { BIO_free(bio); }
};
using UniqueBIO = std::unique_ptr<BIO, BIOFree>;

uint32_t LastError() { return ERR_peek_last_error(); }

bool HasError(int lib, int reason) {
  const uint32_t want = ERR_PACK(lib, reason);
  const char *file;
  int line;
  bool found = false;
  ERR_SAVE_STATE *saved = ERR_save_state();
  for (uint32_t e; (e = ERR_get_error_line(&file, &line)) != 0;) {
    if (e == want) found = true;
  }
  ERR_restore_state(saved);
  ERR_SAVE_STATE_free(saved);
  return found;
}

// A memory-backed method made with the builder: writes append to a string,
// reads consume it, a budget makes writes fail after so many bytes, and a
// read size limit forces short reads.
struct Sink {
  std::string data;
  size_t read_pos = 0;
  long write_budget = -1;  // -1: unlimited
  int max_read = 1 << 30;
  int writes = 0;
  bool fail_reads = false;
  int destroyed = 0;
};

int sink_write(BIO *bio, const char *data, int len) {
  Sink *s = static_cast<Sink *>(BIO_get_data(bio));
  s->writes++;
  if (s->write_budget >= 0) {
    if (s->write_budget < len) return 0;
    s->write_budget -= len;
  }
  s->data.append(data, static_cast<size_t>(len));
  return len;
}

int sink_read(BIO *bio, char *buf, int len) {
  Sink *s = static_cast<Sink *>(BIO_get_data(bio));
  if (s->fail_reads) {
    BIO_set_retry_read(bio);
    return -1;
  }
  size_t n = s->data.size() - s->read_pos;
  if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
  if (n > static_cast<size_t>(s->max_read)) n = static_cast<size_t>(s->max_read);
  memcpy(buf, s->data.data() + s->read_pos, n);
  s->read_pos += n;
  return static_cast<int>(n);
}

long sink_ctrl(BIO *bio, int command, long, void *) {
  Sink *s = static_cast<Sink *>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(s->data.size() - s->read_pos);
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_EOF:
      return s->read_pos == s->data.size();
    default:
      return 0;
  }
}

int sink_destroy(BIO *bio) {
  Sink *s = static_cast<Sink *>(BIO_get_data(bio));
  if (s != nullptr) s->destroyed++;
  return 1;
}

const BIO_METHOD *SinkMethod() {
  static BIO_METHOD *m = [] {
    BIO_METHOD *method = BIO_meth_new(0x0400 | 0x7f, "test sink");
    BIO_meth_set_write(method, sink_write);
    BIO_meth_set_read(method, sink_read);
    BIO_meth_set_ctrl(method, sink_ctrl);
    BIO_meth_set_destroy(method, sink_destroy);
    return method;
  }();
  return m;
}

UniqueBIO NewSink(Sink *s) {
  BIO *bio = BIO_new(SinkMethod());
  BIO_set_data(bio, s);
  BIO_set_init(bio, 1);
  return UniqueBIO(bio);
}

std::string TempPath(const char *tag) {
  const char *dir = getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/quzlc-bio-" + tag + "-" +
         std::to_string(getpid());
}

std::string ReadFile(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

TEST(BioDispatch, LengthZeroAndUninitialised) {
  Sink s;
  UniqueBIO bio = NewSink(&s);
  // Length 0 never reaches the method.
  EXPECT_EQ(0, BIO_write(bio.get(), "x", 0));
  EXPECT_EQ(0, BIO_write(bio.get(), "x", -5));
  EXPECT_EQ(0, s.writes);
  char buf[4];
  EXPECT_EQ(0, BIO_read(bio.get(), buf, 0));

  BIO_set_init(bio.get(), 0);
  ERR_clear_error();
  EXPECT_EQ(-2, BIO_read(bio.get(), buf, sizeof(buf)));
  EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, BIO_R_UNINITIALIZED), LastError());
  EXPECT_EQ(-2, BIO_write(bio.get(), "ab", 2));
  EXPECT_EQ(0, s.writes);
  ERR_clear_error();
}

TEST(BioDispatch, MissingMethodsAndOperations) {
  struct Case {
    const char *what;
    int (*call)(BIO *);
  } cases[] = {
      {"read on null", [](BIO *) { char b[1]; return BIO_read(nullptr, b, 1); }},
      {"write on null", [](BIO *) { return BIO_write(nullptr, "a", 1); }},
      {"gets without gets", [](BIO *b) { char buf[4]; return BIO_gets(b, buf, 4); }},
  };
  Sink s;
  UniqueBIO bio = NewSink(&s);
  for (const auto &c : cases) {
    ERR_clear_error();
    EXPECT_EQ(-2, c.call(bio.get())) << c.what;
    EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD), LastError()) << c.what;
  }
  // A method without any operation: controls push and give -2; a null bio 0.
  BIO_METHOD *empty = BIO_meth_new(0x0400 | 0x7e, "empty");
  BIO *e = BIO_new(empty);
  BIO_set_init(e, 1);
  ERR_clear_error();
  EXPECT_EQ(-2, BIO_ctrl(e, BIO_CTRL_FLUSH, 0, nullptr));
  EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD), LastError());
  EXPECT_EQ(0, BIO_ctrl(nullptr, BIO_CTRL_FLUSH, 0, nullptr));
  EXPECT_EQ(-2, BIO_puts(e, "text"));
  ERR_clear_error();
  EXPECT_EQ(0, BIO_callback_ctrl(e, 1, nullptr));
  EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD), LastError());
  BIO_free(e);
  BIO_meth_free(empty);
  ERR_clear_error();
}

TEST(BioDispatch, PutsFallsBackToWriteAndCounts) {
  Sink s;
  UniqueBIO bio = NewSink(&s);
  EXPECT_EQ(5, BIO_puts(bio.get(), "hello"));
  EXPECT_EQ(3, BIO_write(bio.get(), "abc", 3));
  EXPECT_EQ("helloabc", s.data);
  EXPECT_EQ(8u, BIO_number_written(bio.get()));
  char buf[16];
  s.max_read = 3;
  EXPECT_EQ(3, BIO_read(bio.get(), buf, sizeof(buf)));
  EXPECT_EQ(3u, BIO_number_read(bio.get()));
  // A failed write counts nothing.
  s.write_budget = 0;
  EXPECT_EQ(0, BIO_write(bio.get(), "x", 1));
  EXPECT_EQ(8u, BIO_number_written(bio.get()));
  EXPECT_EQ(s.data.size() - 3, BIO_pending(bio.get()));
  EXPECT_EQ(0u, BIO_wpending(bio.get()));
}

// Records every callback call; returns before_result from before calls and,
// for after calls, replaces the processed count when set.
struct CallbackLog {
  std::vector<int> opers;
  long before_result = 1;
  long processed_override = -1;
  std::vector<long> rets;
};

long ex_callback(BIO *bio, int oper, const char *, size_t, int, long, int ret,
                 size_t *processed) {
  CallbackLog *log = reinterpret_cast<CallbackLog *>(BIO_get_callback_arg(bio));
  log->opers.push_back(oper);
  log->rets.push_back(ret);
  if (!(oper & BIO_CB_RETURN)) return log->before_result;
  if (processed != nullptr && log->processed_override >= 0 && ret > 0) {
    *processed = static_cast<size_t>(log->processed_override);
  }
  return ret;
}

TEST(BioCallbacks, BeforeCallRefusesAndAfterCallRewritesCount) {
  Sink s;
  UniqueBIO bio = NewSink(&s);
  CallbackLog log;
  BIO_set_callback_arg(bio.get(), reinterpret_cast<char *>(&log));
  BIO_set_callback_ex(bio.get(), ex_callback);

  log.before_result = 0;
  EXPECT_EQ(0, BIO_write(bio.get(), "abc", 3));
  EXPECT_EQ(0, s.writes);  // the method never ran
  EXPECT_EQ((std::vector<int>{BIO_CB_WRITE}), log.opers);

  log.before_result = 1;
  log.opers.clear();
  log.rets.clear();
  log.processed_override = 2;
  EXPECT_EQ(2, BIO_write(bio.get(), "abc", 3));
  EXPECT_EQ("abc", s.data);
  EXPECT_EQ((std::vector<int>{BIO_CB_WRITE, BIO_CB_WRITE | BIO_CB_RETURN}), log.opers);
  EXPECT_EQ((std::vector<long>{1, 1}), log.rets);  // the after call sees 1, not 3

  // Controls: before (6) and after (0x86), the after call's value returned.
  log.opers.clear();
  log.processed_override = -1;
  EXPECT_EQ(3, BIO_ctrl(bio.get(), BIO_CTRL_PENDING, 0, nullptr));
  EXPECT_EQ((std::vector<int>{BIO_CB_CTRL, BIO_CB_CTRL | BIO_CB_RETURN}), log.opers);

  // Freeing calls the callback with code 1.
  log.opers.clear();
  BIO_free(bio.release());
  EXPECT_EQ((std::vector<int>{BIO_CB_FREE}), log.opers);
}

struct LegacyLog {
  std::vector<std::pair<int, int>> calls;  // (oper, argi)
  std::vector<long> rets;
  long after_override = -1;
};

long legacy_callback(BIO *bio, int oper, const char *, int argi, long, long ret) {
  LegacyLog *log = reinterpret_cast<LegacyLog *>(BIO_get_callback_arg(bio));
  log->calls.emplace_back(oper, argi);
  log->rets.push_back(ret);
  if ((oper & BIO_CB_RETURN) && log->after_override >= 0) return log->after_override;
  return ret;
}

TEST(BioCallbacks, LegacyCallbackSeesLengthsAndCounts) {
  Sink s;
  UniqueBIO bio = NewSink(&s);
  LegacyLog log;
  BIO_set_callback_arg(bio.get(), reinterpret_cast<char *>(&log));
  BIO_set_callback(bio.get(), legacy_callback);
  EXPECT_EQ(4, BIO_write(bio.get(), "abcd", 4));
  ASSERT_EQ(2u, log.calls.size());
  EXPECT_EQ(std::make_pair(BIO_CB_WRITE, 4), log.calls[0]);
  EXPECT_EQ(std::make_pair(BIO_CB_WRITE | BIO_CB_RETURN, 4), log.calls[1]);
  // The after call gets the byte count as its ret, and its positive
  // result becomes the count.
  EXPECT_EQ(4, log.rets[1]);
  log.after_override = 1;
  char buf[8];
  EXPECT_EQ(1, BIO_read(bio.get(), buf, sizeof(buf)));
  // The preferred callback wins when both are set.
  CallbackLog ex_log;
  BIO_set_callback_ex(bio.get(), ex_callback);
  BIO_set_callback_arg(bio.get(), reinterpret_cast<char *>(&ex_log));
  EXPECT_EQ(2, BIO_write(bio.get(), "xy", 2));
  EXPECT_EQ(2u, ex_log.opers.size());
  bio.reset();  // the free call reaches ex_log
  EXPECT_EQ(BIO_CB_FREE, ex_log.opers.back());
}

long refusing_free(BIO *, int oper, const char *, size_t, int, long, int, size_t *) {
  return oper == BIO_CB_FREE ? 0 : 1;
}

TEST(BioLifeCycle, ReferencesChainsAndFind) {
  Sink s1, s2;
  BIO *a = BIO_new(SinkMethod());
  BIO_set_data(a, &s1);
  BIO_set_init(a, 1);
  BIO *f = BIO_new_fp(stderr, BIO_NOCLOSE);
  BIO *b = BIO_new(SinkMethod());
  BIO_set_data(b, &s2);
  BIO_set_init(b, 1);
  EXPECT_EQ(a, BIO_push(a, f));
  EXPECT_EQ(a, BIO_push(a, b));
  EXPECT_EQ(f, BIO_next(a));
  EXPECT_EQ(b, BIO_next(f));
  EXPECT_EQ(nullptr, BIO_push(nullptr, b));
  // Exact type, then by category bits (low byte 0).
  EXPECT_EQ(f, BIO_find_type(a, BIO_TYPE_FILE));
  EXPECT_EQ(a, BIO_find_type(a, BIO_TYPE_SOURCE_SINK));
  EXPECT_EQ(nullptr, BIO_find_type(a, BIO_TYPE_FILTER));
  EXPECT_EQ(nullptr, BIO_find_type(a, BIO_TYPE_SOURCE_SINK | 0x55));
  EXPECT_EQ(0x0402, BIO_method_type(f));
  EXPECT_STREQ("FILE pointer", BIO_method_name(f));

  // Two references: the first free returns 0 and leaves the chain usable.
  BIO_up_ref(a);
  EXPECT_EQ(0, BIO_free(a));
  EXPECT_EQ(0, s1.destroyed);
  EXPECT_EQ(1, BIO_write(a, "z", 1));
  // The second releases the whole chain.
  EXPECT_EQ(1, BIO_free(a));
  EXPECT_EQ(1, s1.destroyed);
  EXPECT_EQ(1, s2.destroyed);

  // Pop detaches the next element.
  BIO *x = BIO_new(SinkMethod());
  BIO *y = BIO_new(SinkMethod());
  BIO_push(x, y);
  EXPECT_EQ(y, BIO_pop(x));
  EXPECT_EQ(nullptr, BIO_next(x));
  EXPECT_EQ(nullptr, BIO_pop(nullptr));
  // A free callback that refuses stops the walk: the element stays.
  BIO_set_callback_ex(x, refusing_free);
  EXPECT_EQ(0, BIO_free(x));
  BIO_set_callback_ex(x, nullptr);
  BIO_up_ref(x);  // the refused free dropped the count to zero
  EXPECT_EQ(1, BIO_free(x));
  EXPECT_EQ(1, BIO_free(y));
}

int failing_create(BIO *) { return 0; }

TEST(BioMethodBuilder, IndicesAccessorsAndCreate) {
  // Run in a fresh process so that the process-wide counter starts at 128.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int first = BIO_get_new_index();
        int last = first;
        for (int i = 1; i < 128; i++) last = BIO_get_new_index();
        int after = BIO_get_new_index();
        exit(first == 128 && last == 255 && after == -1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  static const char kName[] = "mine";
  BIO_METHOD *m = BIO_meth_new(200, kName);
  EXPECT_EQ(kName, m->name);  // stored, not copied
  EXPECT_EQ(1, BIO_meth_set_create(m, failing_create));
  EXPECT_EQ(failing_create, BIO_meth_get_create(m));
  EXPECT_EQ(1, BIO_meth_set_ctrl(m, sink_ctrl));
  EXPECT_EQ(sink_ctrl, BIO_meth_get_ctrl(m));
  EXPECT_EQ(nullptr, BIO_meth_get_puts(m));
  EXPECT_EQ(nullptr, BIO_new(m));  // create refused
  BIO_meth_free(m);
}

TEST(BioFlags, RetryFlagsAndAccessors) {
  Sink s;
  UniqueBIO bio = NewSink(&s);
  BIO_set_retry_read(bio.get());
  EXPECT_TRUE(BIO_should_retry(bio.get()));
  EXPECT_TRUE(BIO_should_read(bio.get()));
  EXPECT_FALSE(BIO_should_write(bio.get()));
  BIO_set_retry_reason(bio.get(), 7);
  BIO_set_flags(bio.get(), 0x100);
  BIO_clear_retry_flags(bio.get());
  EXPECT_EQ(0, BIO_get_retry_flags(bio.get()));
  EXPECT_EQ(0, BIO_get_retry_reason(bio.get()));
  EXPECT_EQ(0x100, BIO_test_flags(bio.get(), 0x100));  // method bits stay
  BIO_set_retry_special(bio.get());
  EXPECT_TRUE(BIO_should_io_special(bio.get()));
  EXPECT_FALSE(BIO_should_retry(bio.get()));

  // A filter copies the state of the element below it.
  Sink s2;
  UniqueBIO below = NewSink(&s2);
  BIO_set_retry_write(below.get());
  BIO_set_retry_reason(below.get(), 3);
  BIO_push(bio.get(), below.get());
  BIO_copy_next_retry(bio.get());
  EXPECT_EQ(BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY, BIO_get_retry_flags(bio.get()));
  EXPECT_EQ(3, BIO_get_retry_reason(bio.get()));
  EXPECT_EQ(0x100, BIO_test_flags(bio.get(), 0x100));
  BIO_pop(bio.get());
  EXPECT_EQ(0, BIO_set_write_buffer_size(bio.get(), 100));
}

int g_ex_freed = 0;
void count_free(void *, void *ptr, CRYPTO_EX_DATA *, int, long argl, void *) {
  if (ptr != nullptr) g_ex_freed += static_cast<int>(argl);
}

TEST(BioExData, IndexFromOneAndFreeFunction) {
  const int idx = BIO_get_ex_new_index(5, nullptr, nullptr, nullptr, count_free);
  ASSERT_GE(idx, 1);
  Sink s;
  BIO *bio = BIO_new(SinkMethod());
  BIO_set_data(bio, &s);
  int value = 0;
  EXPECT_EQ(1, BIO_set_ex_data(bio, idx, &value));
  EXPECT_EQ(&value, BIO_get_ex_data(bio, idx));
  EXPECT_EQ(nullptr, BIO_get_ex_data(bio, 0));
  g_ex_freed = 0;
  BIO_free(bio);
  EXPECT_EQ(5, g_ex_freed);
}

TEST(BioIoEx, SizedFormsAndWriteAll) {
  Sink s;
  UniqueBIO bio = NewSink(&s);
  size_t n = 99;
  EXPECT_EQ(1, BIO_write_ex(bio.get(), "hello", 5, &n));
  EXPECT_EQ(5u, n);
  char buf[8];
  EXPECT_EQ(1, BIO_read_ex(bio.get(), buf, sizeof(buf), &n));
  EXPECT_EQ(5u, n);
  EXPECT_EQ(0, BIO_read_ex(bio.get(), buf, sizeof(buf), &n));  // nothing left
  EXPECT_EQ(0u, n);
  ERR_clear_error();
  EXPECT_EQ(0, BIO_read_ex(bio.get(), buf, sizeof(buf), nullptr));
  EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, BIO_R_NULL_PARAMETER), LastError());
  n = 7;
  EXPECT_EQ(0, BIO_write_ex(nullptr, "a", 1, &n));
  EXPECT_EQ(0u, n);
  ERR_clear_error();

  // Writes of one byte at a time still deliver everything.
  s.data.clear();
  EXPECT_EQ(1, BIO_write_all(bio.get(), "0123456789", 10));
  EXPECT_EQ("0123456789", s.data);
  s.write_budget = 4;
  EXPECT_EQ(0, BIO_write_all(bio.get(), "abcdefgh", 8));
  EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_BUFFER_TOO_SMALL), LastError());
  ERR_clear_error();
}

TEST(BioPrint, PrintfIndentAndErrors) {
  Sink s;
  UniqueBIO bio = NewSink(&s);
  EXPECT_EQ(9, BIO_printf(bio.get(), "%s-%04d", "abcd", 7));
  EXPECT_EQ("abcd-0007", s.data);
  // 300 characters: through the heap, one write of all of them.
  s.data.clear();
  s.writes = 0;
  std::string long_text(300, 'q');
  EXPECT_EQ(300, BIO_printf(bio.get(), "%s", long_text.c_str()));
  EXPECT_EQ(long_text, s.data);
  EXPECT_EQ(1, s.writes);
  // Exactly 255 and 256 characters, on either side of the stack buffer.
  for (size_t len : {255u, 256u}) {
    s.data.clear();
    std::string t(len, 'r');
    EXPECT_EQ(static_cast<int>(len), BIO_printf(bio.get(), "%s", t.c_str()));
    EXPECT_EQ(t, s.data);
  }
  EXPECT_EQ(0, BIO_printf(bio.get(), "%s", ""));

  s.data.clear();
  EXPECT_EQ(1, BIO_indent(bio.get(), 10, 4));
  EXPECT_EQ("    ", s.data);
  s.data.clear();
  EXPECT_EQ(1, BIO_indent(bio.get(), static_cast<unsigned>(-1), 128));
  EXPECT_EQ(std::string(128, ' '), s.data);
  s.write_budget = 2;
  EXPECT_EQ(0, BIO_indent(bio.get(), 5, 10));
  s.write_budget = -1;

  char small[8];
  EXPECT_EQ(11, BIO_snprintf(small, sizeof(small), "%s", "hello world"));
  EXPECT_STREQ("hello w", small);

  // The error queue, one line per entry.
  s.data.clear();
  ERR_clear_error();
  ERR_put_error(ERR_LIB_BIO, 0, BIO_R_NO_SUCH_FILE, "a.c", 10);
  ERR_put_error(ERR_LIB_ASN1, 0, ASN1_R_TOO_LONG, "b.c", 20);
  ERR_print_errors(bio.get());
  EXPECT_EQ(0u, ERR_peek_error());
  EXPECT_NE(std::string::npos, s.data.find("a.c:10")) << s.data;
  EXPECT_NE(std::string::npos, s.data.find("b.c:20")) << s.data;
  EXPECT_EQ(2, static_cast<int>(std::count(s.data.begin(), s.data.end(), '\n')));
}

TEST(BioFile, WriteReadSeekOnDisk) {
  const std::string path = TempPath("rw");
  {
    UniqueBIO w(BIO_new_file(path.c_str(), "w"));
    ASSERT_TRUE(w);
    EXPECT_EQ(6, BIO_write(w.get(), "line1\n", 6));
    EXPECT_EQ(6, BIO_puts(w.get(), "line2\n"));
    EXPECT_EQ(5, BIO_printf(w.get(), "%d\n", 1234));
    EXPECT_EQ(17, BIO_tell(w.get()));
    EXPECT_EQ(1, BIO_flush(w.get()));
    EXPECT_EQ(BIO_CLOSE, BIO_get_close(w.get()));
  }
  EXPECT_EQ("line1\nline2\n1234\n", ReadFile(path));

  UniqueBIO r(BIO_new_file(path.c_str(), "r"));
  ASSERT_TRUE(r);
  char line[64];
  EXPECT_EQ(6, BIO_gets(r.get(), line, sizeof(line)));
  EXPECT_STREQ("line1\n", line);
  // A buffer shorter than the line reads a part of it.
  EXPECT_EQ(3, BIO_gets(r.get(), line, 4));
  EXPECT_STREQ("lin", line);
  EXPECT_EQ(0, BIO_seek(r.get(), 12));
  char buf[16];
  EXPECT_EQ(5, BIO_read(r.get(), buf, sizeof(buf)));
  EXPECT_EQ(0, BIO_read(r.get(), buf, sizeof(buf)));  // end of file
  EXPECT_NE(0, BIO_eof(r.get()));
  EXPECT_EQ(0, BIO_gets(r.get(), line, sizeof(line)));
  EXPECT_STREQ("", line);
  EXPECT_EQ(0, BIO_reset(r.get()));
  EXPECT_EQ(0, BIO_eof(r.get()));
  EXPECT_EQ(2, BIO_read(r.get(), buf, 2));
  EXPECT_EQ(2u, BIO_number_read(r.get()) - 14u);  // 6 + 3 + 5 read before
  // Writing to a stream opened for reading fails without counting.
  EXPECT_EQ(0, BIO_write(r.get(), "x", 1));
  r.reset();

  // Append and read-write through the file-name controls.
  UniqueBIO a(BIO_new(BIO_s_file()));
  ASSERT_EQ(1, BIO_append_filename(a.get(), path.c_str()));
  EXPECT_EQ(4, BIO_write(a.get(), "end\n", 4));
  ASSERT_EQ(1, BIO_rw_filename(a.get(), path.c_str()));  // closes the first stream
  EXPECT_EQ(5, BIO_read(a.get(), buf, 5));
  EXPECT_EQ(0, memcmp(buf, "line1", 5));
  a.reset();
  EXPECT_EQ("line1\nline2\n1234\nend\n", ReadFile(path));

  ASSERT_EQ(0, unlink(path.c_str()));
}

TEST(BioFile, OpenModesFromFlags) {
  const std::string path = TempPath("modes");
  FILE *seed = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, seed);
  fputs("abc", seed);
  fclose(seed);
  struct Case {
    long flags;
    bool ok;
    const char *after;  // file content after writing "Z" at the start
  } cases[] = {
      {BIO_CLOSE, false, "abc"},                             // no mode: BAD_FOPEN_MODE
      {BIO_CLOSE | BIO_FP_READ, true, "abc"},                // rb: the write fails
      {BIO_CLOSE | BIO_FP_READ | BIO_FP_WRITE, true, "Zbc"},  // rb+
      {BIO_CLOSE | BIO_FP_APPEND, true, "ZbcZ"},             // ab
      {BIO_CLOSE | BIO_FP_APPEND | BIO_FP_READ, true, "ZbcZZ"},  // ab+
      {BIO_CLOSE | BIO_FP_WRITE, true, "Z"},                 // wb truncates
  };
  for (const auto &c : cases) {
    UniqueBIO b(BIO_new(BIO_s_file()));
    ERR_clear_error();
    EXPECT_EQ(c.ok ? 1 : 0,
              BIO_ctrl(b.get(), BIO_C_SET_FILENAME, c.flags, const_cast<char *>(path.c_str())))
        << c.flags;
    if (!c.ok) {
      EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, BIO_R_BAD_FOPEN_MODE), LastError());
      EXPECT_EQ(-2, BIO_write(b.get(), "Z", 1));  // never initialised
    } else {
      BIO_write(b.get(), "Z", 1);
    }
    b.reset();
    EXPECT_EQ(c.after, ReadFile(path)) << c.flags;
  }
  ERR_clear_error();
  ASSERT_EQ(0, unlink(path.c_str()));
}

TEST(BioFile, MissingFileAndErrorData) {
  const std::string path = TempPath("missing") + "/none";
  ERR_clear_error();
  EXPECT_EQ(nullptr, BIO_new_file(path.c_str(), "r"));
  EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, BIO_R_NO_SUCH_FILE), LastError());
  const char *file, *data;
  int line, flags;
  const uint32_t sys = ERR_get_error_line_data(&file, &line, &data, &flags);
  EXPECT_EQ(ERR_PACK(ERR_LIB_SYS, ENOENT), sys);
  ASSERT_TRUE(flags & ERR_FLAG_STRING);
  EXPECT_EQ("fopen('" + path + "','r')", std::string(data));
  ERR_clear_error();

  // A directory opened for writing: a system error other than ENOENT.
  EXPECT_EQ(nullptr, BIO_new_file("/", "w"));
  EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, BIO_R_SYS_LIB), LastError());
  ERR_clear_error();

  UniqueBIO b(BIO_new(BIO_s_file()));
  EXPECT_EQ(0, BIO_read_filename(b.get(), path.c_str()));
  EXPECT_TRUE(HasError(ERR_LIB_SYS, ENOENT));
  EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, ERR_LIB_SYS), LastError());
  ERR_clear_error();
}

TEST(BioFile, StreamOwnershipAndUnattached) {
  // Without the close flag the stream outlives the BIO.
  FILE *f = tmpfile();
  ASSERT_NE(nullptr, f);
  {
    UniqueBIO b(BIO_new_fp(f, BIO_NOCLOSE));
    FILE *got = nullptr;
    EXPECT_EQ(1, BIO_get_fp(b.get(), &got));
    EXPECT_EQ(f, got);
    EXPECT_EQ(BIO_NOCLOSE, BIO_get_close(b.get()));
    EXPECT_EQ(3, BIO_write(b.get(), "abc", 3));
  }
  EXPECT_EQ(0, fseek(f, 0, SEEK_SET));
  char buf[4] = {0};
  EXPECT_EQ(3u, fread(buf, 1, 3, f));  // still open
  EXPECT_STREQ("abc", buf);
  // Set close after the fact: freeing closes it (valgrind/ASan would see a leak otherwise).
  UniqueBIO owner(BIO_new_fp(f, BIO_NOCLOSE));
  EXPECT_EQ(1, BIO_set_close(owner.get(), BIO_CLOSE));
  owner.reset();

  // A file BIO with no stream: I/O is refused and controls that need the
  // stream report failure instead of crashing.
  UniqueBIO none(BIO_new(BIO_s_file()));
  EXPECT_EQ(-2, BIO_write(none.get(), "x", 1));
  EXPECT_EQ(-1, BIO_tell(none.get()));
  EXPECT_EQ(-1, BIO_reset(none.get()));
  EXPECT_EQ(0, BIO_flush(none.get()));
  EXPECT_EQ(1, BIO_eof(none.get()));
  EXPECT_EQ(0u, BIO_pending(none.get()));
  EXPECT_EQ(0, BIO_ctrl(none.get(), 9999, 0, nullptr));
  ERR_clear_error();
}

}  // namespace
