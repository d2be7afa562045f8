// BN_print and BN_print_fp: sign, upper-case hexadecimal without leading
// zeros, one character per write; checked against Python's integers, with
// numbers whose width carries zero words above the value.
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <vector>

#include <quzlc/bio.h>

#include "bn_test_util.h"
#include "oracle.h"

using namespace bn_test;

namespace {

// Collects what BN_print writes and the length of every write; fails writes
// once `budget` characters have been taken.
struct Collect {
  std::string text;
  std::vector<int> lengths;
  long budget = -1;
};

int collect_write(BIO *bio, const char *data, int len) {
  Collect *c = static_cast<Collect *>(BIO_get_data(bio));
  c->lengths.push_back(len);
  if (c->budget >= 0 && static_cast<long>(c->text.size()) + len > c->budget) return 0;
  c->text.append(data, static_cast<size_t>(len));
  return len;
}

BIO *NewCollect(Collect *c) {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(0x0400 | 0x60, "collect");
    BIO_meth_set_write(m, collect_write);
    return m;
  }();
  BIO *bio = BIO_new(method);
  BIO_set_data(bio, c);
  BIO_set_init(bio, 1);
  return bio;
}

std::string PrintFp(const BIGNUM *bn) {
  FILE *f = tmpfile();
  EXPECT_NE(nullptr, f);
  EXPECT_EQ(1, BN_print_fp(f, bn));
  rewind(f);  // still open: BN_print_fp does not close the caller's stream
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

const char kPrintOracle[] = R"PY(
import sys
for line in sys.stdin:
    x = int(line, 16)
    print(('-' if x < 0 else '') + format(abs(x), 'X'))
)PY";

TEST(BnPrint, EdgeTableMatchesPython) {
  struct Case {
    const char *hex;      // value
    int extra_words;      // zero words above the value
  } cases[] = {
      {"0", 0},
      {"0", 3},
      {"-1", 0},
      {"-1", 2},
      {"123", 0},
      {"A", 0},
      {"0A", 1},
      {"F", 0},
      {"10000000000000000", 0},   // 2^64: a one and sixteen zeros
      {"-10000000000000000", 1},
      {"FFFFFFFFFFFFFFFF", 0},
      {"8000000000000000", 2},
      {"1000000000000000000000000000000000000000000000000000000000000000", 0},
      {"-123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", 4},
  };
  std::ostringstream in;
  std::vector<std::string> got_bio, got_fp;
  for (const auto &c : cases) {
    UniqueBN bn = Hex(c.hex);
    ASSERT_TRUE(bn_resize_words(bn.get(), bn->width + c.extra_words));
    Collect col;
    BIO *bio = NewCollect(&col);
    EXPECT_EQ(1, BN_print(bio, bn.get())) << c.hex;
    BIO_free(bio);
    for (int len : col.lengths) EXPECT_EQ(1, len) << c.hex;
    got_bio.push_back(col.text);
    got_fp.push_back(PrintFp(bn.get()));
    in << c.hex << "\n";
  }
  std::istringstream want(quzlc_test::run_python(kPrintOracle, in.str()));
  for (size_t i = 0; i < got_bio.size(); i++) {
    std::string w;
    ASSERT_TRUE(std::getline(want, w)) << "oracle output ends early";
    EXPECT_EQ(w, got_bio[i]) << cases[i].hex << " (+" << cases[i].extra_words << " words)";
    EXPECT_EQ(w, got_fp[i]) << cases[i].hex;
  }
}

TEST(BnPrint, RandomValuesMatchPython) {
  std::mt19937_64 rng(2026);
  std::ostringstream in;
  std::vector<std::string> got;
  for (int i = 0; i < 200; i++) {
    const int words = 1 + static_cast<int>(rng() % 40);
    UniqueBN bn = New();
    ASSERT_TRUE(BN_rand(bn.get(), words * 64 - static_cast<int>(rng() % 64), BN_RAND_TOP_ANY,
                        BN_RAND_BOTTOM_ANY));
    if (rng() & 1) BN_set_negative(bn.get(), 1);
    ASSERT_TRUE(bn_resize_words(bn.get(), bn->width + static_cast<int>(rng() % 3)));
    Collect col;
    BIO *bio = NewCollect(&col);
    ASSERT_EQ(1, BN_print(bio, bn.get()));
    BIO_free(bio);
    got.push_back(col.text);
    // Python reads the padded hexadecimal form.
    in << ToHex(bn.get()) << "\n";
  }
  std::istringstream want(quzlc_test::run_python(kPrintOracle, in.str()));
  for (const auto &g : got) {
    std::string w;
    ASSERT_TRUE(std::getline(want, w));
    EXPECT_EQ(w, g);
  }
}

TEST(BnPrint, StopsAtTheFirstFailedWrite) {
  UniqueBN bn = Hex("-ABCDEF");
  for (long budget = 0; budget < 7; budget++) {
    Collect col;
    col.budget = budget;
    BIO *bio = NewCollect(&col);
    EXPECT_EQ(0, BN_print(bio, bn.get())) << budget;
    BIO_free(bio);
    // Nothing is attempted after the refused character.
    EXPECT_EQ(static_cast<size_t>(budget) + 1, col.lengths.size());
    EXPECT_EQ(std::string("-ABCDEF").substr(0, budget), col.text);
  }
  UniqueBN zero = New();
  Collect col;
  col.budget = 0;
  BIO *bio = NewCollect(&col);
  EXPECT_EQ(0, BN_print(bio, zero.get()));
  BIO_free(bio);
  // An uninitialised stream refuses the first character.
  BIO *fresh = BIO_new(BIO_s_file());
  EXPECT_EQ(0, BN_print(fresh, bn.get()));
  BIO_free(fresh);
  ERR_clear_error();
}

}  // namespace
