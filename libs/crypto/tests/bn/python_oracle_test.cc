// Random cases of the text forms, bit access, shifts, inverses, GCD, Jacobi
// symbols and square roots, checked against Python's integers.
#include <sstream>
#include <vector>

#include "bn_test_util.h"
#include "oracle.h"

using namespace bn_test;

namespace {

// The program prints one line for each input line it knows, which keeps its answers aligned by
// position with the results stored in C++. Shifts and masks work on the magnitude and then restore
// the sign, because Python's own >> rounds down: -3 >> 1 is -2 in Python, while sgn(-3, 3 >> 1)
// gives the truncated -1.
const char kOracle[] = R"PY(
import math, sys

def jacobi(a, n):
    a %= n
    r = 1
    while a:
        while a % 2 == 0:
            a //= 2
            if n % 8 in (3, 5):
                r = -r
        a, n = n, a
        if a % 4 == 3 and n % 4 == 3:
            r = -r
        a %= n
    return r if n == 1 else 0

def h(x):
    return ('-' if x < 0 else '') + format(abs(x), 'X')

def sgn(x, mag):
    return -mag if x < 0 else mag

for line in sys.stdin:
    op, *args = line.split()
    v = [int(x, 16) for x in args]
    if op == 'dec':
        print(str(v[0]))
    elif op == 'rshift':
        print(h(sgn(v[0], abs(v[0]) >> v[1])))
    elif op == 'lshift':
        print(h(v[0] << v[1]))
    elif op == 'mask':
        print(h(sgn(v[0], abs(v[0]) & ((1 << v[1]) - 1))))
    elif op == 'bit':
        print(h((abs(v[0]) >> v[1]) & 1))
    elif op == 'inv':
        try:
            print(h(pow(v[0], -1, v[1])))
        except ValueError:
            print('none')
    elif op == 'gcd':
        print(h(math.gcd(v[0], v[1])))
    elif op == 'jac':
        print(h(jacobi(v[0], v[1])))
    elif op == 'qr':
        a, p = v[0] % v[1], v[1]
        print('1' if a == 0 or pow(a, (p - 1) // 2, p) == 1 else '0')
    elif op == 'isqrt':
        r = math.isqrt(v[0])
        print(h(r) if r * r == v[0] else 'none')
    elif op == 'mod':
        print(h(v[0] % v[1]))
)PY";

// Primes for the square-root cases, one per branch: 3 mod 4, 5 mod 8, 1 mod 8
// (with a high power of two in p - 1), and a 256-bit prime.
const char *kPrimes[] = {
    "FFFFFFFFFFFFFFC5",                                                  // 3 mod 4
    "1D",                                                                // 29: 5 mod 8
    "FFFFFFFF00000001",                                                  // 1 mod 2^32
    "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED",  // 5 mod 8
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",                  // 3 mod 4
    "C1",                                                                // 193: 1 mod 64
};

// Results are computed and queued first, and Python runs once at the end over the whole batch. The
// fixed seed makes a failing case repeatable.
TEST(BnPython, RandomCasesMatchPythonIntegers) {
  std::mt19937_64 rng(77);
  UniqueCTX ctx(BN_CTX_new());
  std::ostringstream in;
  std::vector<std::string> got;
  // Every case goes through here, so the n-th input line and the n-th entry of got belong
  // together; the comparison loop relies on that.
  auto add = [&](const std::string &line, const std::string &result) {
    in << line << "\n";
    got.push_back(result);
  };
  for (int i = 0; i < 40; i++) {
    int words = 1 + static_cast<int>(rng() % 5);
    UniqueBN a = RandomBN(rng, words, true);
    // Zero would hardly turn up by chance, yet it has its own answers: no inverse, and a GCD equal
    // to the modulus.
    if (rng() % 5 == 0) BN_zero(a.get());
    const std::string ah = ToHex(a.get());
    add("dec " + ah, ToDec(a.get()));
    int n = static_cast<int>(rng() % 400);
    char nh[16];
    // The oracle parses every argument in base 16, counts included, so 399 has to be sent as 18F.
    snprintf(nh, sizeof nh, "%X", n);
    UniqueBN r = New();
    ASSERT_TRUE(BN_rshift(r.get(), a.get(), n));
    add(std::string("rshift ") + ah + " " + nh, ToHex(r.get()));
    ASSERT_TRUE(BN_lshift(r.get(), a.get(), n));
    add(std::string("lshift ") + ah + " " + nh, ToHex(r.get()));
    UniqueBN mk(BN_dup(a.get()));
    // Masking works in place, so it is done on a copy; a is still needed below. The call must also
    // succeed when n lies beyond the top bit.
    ASSERT_TRUE(BN_mask_bits(mk.get(), n));
    add(std::string("mask ") + ah + " " + nh, ToHex(mk.get()));
    add(std::string("bit ") + ah + " " + nh, BN_is_bit_set(a.get(), n) ? "01" : "0");
    UniqueBN one_bit(BN_dup(a.get()));
    ASSERT_TRUE(BN_rshift1(one_bit.get(), one_bit.get()));
    add("rshift " + ah + " 1", ToHex(one_bit.get()));
    // Inverse, GCD, Jacobi against an odd and an even modulus.
    UniqueBN m = RandomBN(rng, 1 + static_cast<int>(rng() % 4));
    // Modulus 1 becomes 3, which gives two usable rounds: 3 in the odd pass and 2 in the even one.
    if (BN_is_one(m.get())) {
      ASSERT_TRUE(BN_add_word(m.get(), 2));
    }
    for (int parity = 0; parity < 2; parity++) {
      if (parity == 0) m->d[0] |= 1;
      else m->d[0] &= ~static_cast<BN_ULONG>(1);
      // With modulus 0 the oracle's % would raise an exception and cut off all later answers.
      if (BN_is_zero(m.get()) || BN_is_one(m.get())) continue;
      const std::string mh = ToHex(m.get());
      // A null result is a legitimate answer when a and m share a factor, as 4 and 6 do; the
      // oracle says "none" for it.
      UniqueBN inv(BN_mod_inverse(nullptr, a.get(), m.get(), ctx.get()));
      add("inv " + ah + " " + mh, inv ? ToHex(inv.get()) : "none");
      ERR_clear_error();
      UniqueBN g = New();
      ASSERT_TRUE(BN_gcd(g.get(), a.get(), m.get(), ctx.get()));
      add("gcd " + ah + " " + mh, ToHex(g.get()));
      UniqueBN nn = New();
      ASSERT_TRUE(BN_nnmod(nn.get(), a.get(), m.get(), ctx.get()));
      add("mod " + ah + " " + mh, ToHex(nn.get()));
      // The Jacobi symbol is defined only for an odd modulus.
      if (parity == 0) {
        int j = bn_jacobi(a.get(), m.get(), ctx.get());
        add("jac " + ah + " " + mh, j < 0 ? "-01" : (j == 0 ? "0" : "01"));
      }
    }
    // Integer square roots of squares and non-squares.
    UniqueBN sq = New(), pos(BN_dup(a.get()));
    pos->neg = 0;
    ASSERT_TRUE(BN_sqr(sq.get(), pos.get(), ctx.get()));
    // Adding 1 to 5 usually spoils the square but not always: 4 + 5 is 9. The oracle therefore
    // decides which answer is right.
    if (i % 2) {
      ASSERT_TRUE(BN_add_word(sq.get(), 1 + rng() % 5));
    }
    UniqueBN root = New();
    bool ok = BN_sqrt(root.get(), sq.get(), ctx.get());
    ERR_clear_error();
    add("isqrt " + ToHex(sq.get()), ok ? ToHex(root.get()) : "none");
  }
  // Modular square roots: a root is reported exactly for residues.
  for (const char *ph : kPrimes) {
    UniqueBN p = Hex(ph);
    for (int i = 0; i < 8; i++) {
      UniqueBN a = New();
      ASSERT_TRUE(BN_rand_range(a.get(), p.get()));
      UniqueBN root(BN_mod_sqrt(nullptr, a.get(), p.get(), ctx.get()));
      if (root) {
        UniqueBN check = New();
        ASSERT_TRUE(BN_mod_sqr(check.get(), root.get(), p.get(), ctx.get()));
        // Both r and p - r are valid roots, so the root is squared back instead of being compared
        // with one from Python. This works because a is already below p.
        EXPECT_EQ(0, BN_cmp(check.get(), a.get())) << ph << " " << ToHex(a.get());
      } else {
        // Any other failure would pass for a non-residue in the "qr" answer below.
        EXPECT_EQ(BN_R_NOT_A_SQUARE, static_cast<int>(LastErrorReason()));
        ERR_clear_error();
      }
      add("qr " + ToHex(a.get()) + " " + ph, root ? "1" : "0");
    }
  }
  std::string out = quzlc_test::run_python(kOracle, in.str());
  std::istringstream lines(out);
  std::istringstream inputs(in.str());
  std::string want, line;
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_TRUE(std::getline(lines, want)) << "oracle output ends early";
    std::getline(inputs, line);
    // Python prints hexadecimal without the byte padding of BN_bn2hex.
    std::string mine = got[i];
    // Numbers are compared by value, so "0F" equals "F". Decimal text, residue flags and "none"
    // are compared as strings.
    if (want != "none" && mine != "none" && line.rfind("dec ", 0) != 0 &&
        line.rfind("qr ", 0) != 0) {
      UniqueBN w = Hex(want), g = Hex(mine);
      EXPECT_EQ(0, BN_cmp(w.get(), g.get())) << line << ": python " << want << ", ours " << mine;
    } else {
      EXPECT_EQ(want, mine) << line;
    }
  }
}

}  // namespace
