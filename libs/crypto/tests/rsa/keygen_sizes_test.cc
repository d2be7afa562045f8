// RSA key generation at sizes whose random prime search is too slow for a
// unit test (3072-bit FIPS keys, the prime bound above 4096 bits, moduli
// past the key check's limit). The generator's candidate hook hands it
// known primes (and chosen rejects); every step after the draw runs as in
// use: the bound and distance tests, trial division, Miller-Rabin, the
// inverse, the key check and the FIPS check.
#include <gmp.h>

#include <utility>
#include <vector>

#include "rsa/internal.h"
#include "rsa_test_util.h"

using namespace rsa_test;

namespace {

#include "keygen_primes_8256.inc"

// The candidates a generation is to draw, in order; a draw past the end
// fails (so an unexpected extra draw shows up as a failed generation).
struct KeygenSizesFeed {
  std::vector<UniqueBN> candidates;
  size_t next = 0;
  std::vector<int> widths;  // prime_bits of each draw
  bool known_primes = true;  // skip Miller-Rabin (the values are GMP's primes)
};

int KeygenSizesDraw(BIGNUM *out, int prime_bits, int *known_prime, void *arg) {
  auto *feed = static_cast<KeygenSizesFeed *>(arg);
  *known_prime = feed->known_primes;
  feed->widths.push_back(prime_bits);
  if (feed->next == feed->candidates.size()) return 0;
  return BN_copy(out, feed->candidates[feed->next++].get()) != nullptr;
}

// Installs the feed for the scope's lifetime on this thread.
class KeygenSizesScope {
 public:
  explicit KeygenSizesScope(KeygenSizesFeed *feed) {
    quzlc::rsa::set_prime_candidate_source_for_testing(KeygenSizesDraw, feed);
  }
  ~KeygenSizesScope() { quzlc::rsa::set_prime_candidate_source_for_testing(nullptr, nullptr); }
};

// GMP values, freed on scope exit.
struct KeygenSizesMpz {
  mpz_t v;
  KeygenSizesMpz() { mpz_init(v); }
  ~KeygenSizesMpz() { mpz_clear(v); }
};

UniqueBN KeygenSizesToBN(const mpz_t v) {
  char *hex = mpz_get_str(nullptr, 16, v);
  UniqueBN out = BNFromHex(hex);
  void (*free_fn)(void *, size_t);
  mp_get_memory_functions(nullptr, nullptr, &free_fn);
  free_fn(hex, strlen(hex) + 1);
  return out;
}

// The first prime above `from` whose p - 1 is coprime to 65537.
void KeygenSizesNextPrime(mpz_t out, const mpz_t from) {
  KeygenSizesMpz pm1;
  mpz_set(out, from);
  for (;;) {
    mpz_nextprime(out, out);
    mpz_sub_ui(pm1.v, out, 1);
    if (mpz_fdiv_ui(pm1.v, 65537) != 0) return;
  }
}

// The generator's progress events other than the primality test's own.
struct KeygenSizesEvents {
  std::vector<std::pair<int, int>> seen;
  static int Record(int event, int n, BN_GENCB *cb) {
    if (event != 1) static_cast<KeygenSizesEvents *>(BN_GENCB_get_arg(cb))->seen.emplace_back(event, n);
    return 1;
  }
};

void KeygenSizesSqrtTwo(mpz_t out) {
  mpz_import(out, quzlc::rsa::kQuzLcRSASqrtTwoLen, -1, 8, 0, 0, quzlc::rsa::kQuzLcRSASqrtTwo);
}

// At 4096 bits the prime bound is the constant itself; from 4224 bits it is
// (constant + 1) * 2^(prime_bits - 2048). Candidates at or below the bound,
// and a second prime too close to the first, are drawn again without
// counting a try.
TEST(RsaKeygenSizes, PrimeBoundAndDistanceAbove4096Bits) {
  struct Case {
    int bits;
    int shift;  // prime_bits - 2048
    // The first primes with p - 1 coprime to 65537 above the bound and
    // above p + 2^(prime_bits - 99), as offsets (found once with GMP's
    // mpz_nextprime, which takes a second at these sizes).
    unsigned long dp, dq;
  };
  for (const Case c : {Case{4096, 0, 3428, 382}, Case{4224, 64, 255, 1412}}) {
    SCOPED_TRACE(c.bits);
    const int prime_bits = c.bits / 2;
    KeygenSizesMpz root, bound, naive, p, q, start;
    KeygenSizesSqrtTwo(root.v);
    mpz_set(bound.v, root.v);
    if (c.shift > 0) mpz_add_ui(bound.v, bound.v, 1);
    mpz_mul_2exp(bound.v, bound.v, c.shift);
    // What a bound of constant * 2^shift would accept, just above it.
    mpz_mul_2exp(naive.v, root.v, c.shift);
    mpz_add_ui(naive.v, naive.v, 1);
    mpz_add_ui(p.v, bound.v, c.dp);
    mpz_set_ui(start.v, 0);
    mpz_setbit(start.v, prime_bits - 99);
    mpz_add(start.v, start.v, p.v);
    mpz_add_ui(q.v, start.v, c.dq);
    ASSERT_NE(0, mpz_probab_prime_p(p.v, 1));
    ASSERT_NE(0, mpz_probab_prime_p(q.v, 1));

    KeygenSizesFeed feed;
    size_t rejected_first = 0;
    if (c.shift > 0) {
      feed.candidates.push_back(KeygenSizesToBN(naive.v));
      rejected_first++;
    }
    feed.candidates.push_back(KeygenSizesToBN(bound.v));
    rejected_first++;
    feed.candidates.push_back(KeygenSizesToBN(p.v));
    // Second prime: p + 2 is within 2^(prime_bits - 100) of p.
    KeygenSizesMpz close;
    mpz_add_ui(close.v, p.v, 2);
    feed.candidates.push_back(KeygenSizesToBN(close.v));
    feed.candidates.push_back(KeygenSizesToBN(q.v));

    KeygenSizesEvents events;
    BN_GENCB cb;
    BN_GENCB_set(&cb, KeygenSizesEvents::Record, &events);
    UniqueBN f4(BN_new());
    BN_set_word(f4.get(), RSA_F4);
    UniqueRSA rsa(RSA_new());
    {
      KeygenSizesScope scope(&feed);
      ASSERT_TRUE(RSA_generate_key_ex(rsa.get(), c.bits, f4.get(), &cb)) << ERR_peek_error();
    }
    EXPECT_EQ(feed.candidates.size(), feed.next);
    for (int w : feed.widths) EXPECT_EQ(prime_bits, w);
    EXPECT_EQ((unsigned)c.bits, RSA_bits(rsa.get()));
    // p > q after the swap: q was drawn second but is the larger.
    UniqueBN want_p = KeygenSizesToBN(q.v), want_q = KeygenSizesToBN(p.v);
    EXPECT_EQ(0, BN_cmp(rsa->p, want_p.get()));
    EXPECT_EQ(0, BN_cmp(rsa->q, want_q.get()));
    EXPECT_TRUE(RSA_check_key(rsa.get()));
    std::vector<std::pair<int, int>> want;
    for (size_t i = 0; i <= rejected_first; i++) want.emplace_back(0, (int)i);
    want.emplace_back(3, 0);
    want.emplace_back(0, 0);
    want.emplace_back(0, 1);
    want.emplace_back(3, 1);
    EXPECT_EQ(want, events.seen);  // no event 2: nothing counted as a try
  }
}

// RSA_generate_key_fips at 3072 bits: the FIPS check (SP 800-89 validation
// and the pairwise signature through the envelope) passes on the new key.
// The generator's own Miller-Rabin test runs on both primes here.
TEST(RsaKeygenSizes, Fips3072) {
  gmp_randstate_t state;
  gmp_randinit_default(state);
  gmp_randseed_ui(state, 3072);
  KeygenSizesMpz start, p, q, n;
  KeygenSizesFeed feed;
  feed.known_primes = false;
  for (mpz_t *out : {&p.v, &q.v}) {
    mpz_urandomb(start.v, state, 1534);
    mpz_setbit(start.v, 1535);
    mpz_setbit(start.v, 1534);  // above sqrt(2) * 2^1535
    KeygenSizesNextPrime(*out, start.v);
    feed.candidates.push_back(KeygenSizesToBN(*out));
  }
  gmp_randclear(state);
  mpz_mul(n.v, p.v, q.v);
  UniqueRSA rsa(RSA_new());
  {
    KeygenSizesScope scope(&feed);
    ASSERT_TRUE(RSA_generate_key_fips(rsa.get(), 3072, nullptr)) << ERR_peek_error();
  }
  EXPECT_EQ(2u, feed.next);
  EXPECT_EQ(3072u, RSA_bits(rsa.get()));
  UniqueBN want_n = KeygenSizesToBN(n.v);
  EXPECT_EQ(0, BN_cmp(rsa->n, want_n.get()));
  EXPECT_EQ(65537u, BN_get_word(rsa->e));
  EXPECT_TRUE(RSA_check_fips(rsa.get()));
  EXPECT_TRUE(rsa->private_key_frozen);
}

// 16512 bits and more: both primes are found, then the key check refuses
// the modulus (over 16384 bits) and generation fails, leaving the caller's
// key as it was.
TEST(RsaKeygenSizes, ModulusPastTheKeyCheckLimit) {
  KeygenSizesFeed feed;
  feed.candidates.push_back(BNFromHex(kKeygenSizesPrime8256A));
  feed.candidates.push_back(BNFromHex(kKeygenSizesPrime8256B));
  UniqueBN f4(BN_new());
  BN_set_word(f4.get(), RSA_F4);
  UniqueRSA rsa(RSA_new());
  ERR_clear_error();
  {
    KeygenSizesScope scope(&feed);
    EXPECT_FALSE(RSA_generate_key_ex(rsa.get(), 16512, f4.get(), nullptr));
  }
  EXPECT_EQ(2u, feed.next);  // both primes accepted, no retry
  const std::vector<int> want = {RSA_R_MODULUS_TOO_LARGE, RSA_R_INTERNAL_ERROR};
  EXPECT_EQ(want, DrainReasons());
  EXPECT_EQ(nullptr, rsa->n);
}

}  // namespace
