// Diffie-Hellman: RFC 5114 agreements and RFC 3526 primes from the vector
// files, the ffdhe groups and agreement against OpenSSL 3, `openssl
// dhparam` both ways, the check flags, key sizes, the DER form and the
// constant-time paths.
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <quzlc/bytestring.h>
#include <quzlc/dh.h>
#include <quzlc/err.h>

#include "dh/internal.h"
#include <quzlc/mem.h>
#include <quzlc/obj.h>

#include "constant_time.h"
#include "openssl_oracle.h"
#include "oracle.h"
#include "vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lets unique_ptr release a DH through DH_free, so a failed ASSERT that leaves a test early still
// frees the group and the numbers it owns.
struct DHFree {
  void operator()(DH *d) const { DH_free(d); }
};
struct BNFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
using UniqueDH = std::unique_ptr<DH, DHFree>;
using UniqueBN = std::unique_ptr<BIGNUM, BNFree>;

// BN_hex2bn allocates the number itself because bn starts out null, and the returned pointer then
// owns it.
UniqueBN Hex(const std::string &h) {
  BIGNUM *bn = nullptr;
  BN_hex2bn(&bn, h.c_str());
  return UniqueBN(bn);
}
UniqueBN FromBytes(const Bytes &b) { return UniqueBN(BN_bin2bn(b.data(), b.size(), nullptr)); }
// BN_num_bytes gives the minimal length, so the result has no leading zeros and a zero number
// becomes an empty vector. Compare it only with other minimal encodings, not with padded output.
Bytes ToBytes(const BIGNUM *bn) {
  Bytes b(BN_num_bytes(bn));
  BN_bn2bin(bn, b.data());
  return b;
}
// Looks at the newest queued error without removing it. Older entries stay in the queue, which is
// why the tests call ERR_clear_error once they are done with a failure.
int LastReason() { return ERR_GET_REASON(ERR_peek_last_error()); }

// DH_set0_pqg takes ownership of what it is given, so the group gets duplicates and the caller's
// numbers stay valid for further groups. A null q is passed on as null and makes a group with no
// stated subgroup order.
UniqueDH Group(const BIGNUM *p, const BIGNUM *q, const BIGNUM *g) {
  UniqueDH dh(DH_new());
  DH_set0_pqg(dh.get(), BN_dup(p), q == nullptr ? nullptr : BN_dup(q), BN_dup(g));
  return dh;
}

TEST(DhVectors, Rfc5114Agreements) {
  // Each test spreads over several records (blank lines between the
  // group, the two key pairs and the result): gather them up to "Result".
  std::vector<std::map<std::string, std::string>> tests;
  // Fields are merged by name, so a later record overwrites an equal name. Clearing after "Result"
  // keeps one test's keys from leaking into the next.
  std::map<std::string, std::string> acc;
  for (const auto &r : quzlc_test::read_vectors("asymmetric/DH/RFC5114.txt")) {
    for (const auto &[k, v] : r.fields) acc[k] = v;
    if (r.has("Result")) {
      tests.push_back(acc);
      acc.clear();
    }
  }
  int count = 0;
  for (const auto &fields : tests) {
    // A small view over the merged map that answers "" for an absent field, where calling at()
    // directly would throw.
    struct {
      const std::map<std::string, std::string> &f;
      std::string get(const std::string &k) const { return f.count(k) ? f.at(k) : ""; }
      int line = 0;
    } rec{fields};
    UniqueBN p = Hex(rec.get("P")), q = Hex(rec.get("Q")), g = Hex(rec.get("G"));
    UniqueDH dh = Group(p.get(), q.get(), g.get());
    // The public value comes first and the private one second. Both are released because the DH
    // becomes their owner.
    DH_set0_key(dh.get(), Hex(rec.get("YstatIUT")).release(), Hex(rec.get("XstatIUT")).release());
    UniqueBN peer = Hex(rec.get("YstatCAVS"));
    Bytes out(DH_size(dh.get()));
    ASSERT_EQ(DH_size(dh.get()), DH_compute_key_padded(out.data(), peer.get(), dh.get()));
    UniqueBN z = Hex(rec.get("Z"));
    Bytes want(DH_size(dh.get()));
    // The expected value is widened to the size of p, since the padded agreement keeps leading
    // zeros and the two buffers are compared byte for byte.
    BN_bn2bin_padded(want.data(), want.size(), z.get());
    EXPECT_EQ(want, out) << rec.line;
    // The entry the known-answer tests use gives the same padded value.
    Bytes twin(DH_size(dh.get()));
    ASSERT_EQ(DH_size(dh.get()), dh_compute_key_padded_no_self_test(twin.data(), peer.get(), dh.get()));
    EXPECT_EQ(want, twin) << rec.line;
    // The public value follows from the private one.
    UniqueDH again = Group(p.get(), q.get(), g.get());
    // Only the private key is set here. DH_generate_key keeps it and fills in g^x mod p, which has
    // to equal the public value in the file.
    DH_set0_key(again.get(), nullptr, Hex(rec.get("XstatIUT")).release());
    ASSERT_TRUE(DH_generate_key(again.get()));
    EXPECT_EQ(0, BN_cmp(again->pub_key, dh->pub_key));
    count++;
  }
  // Without this count, a file that yielded no complete test would pass, because the loop above
  // would never run.
  EXPECT_EQ(3, count);
  // The built-in 2048/256 group is section 2.3's.
  UniqueDH builtin(DH_get_2048_256());
  bool found = false;
  for (const auto &f : tests) {
    // Once P matches, Q and G decide the result, so a group that shares only the prime does not
    // count as found.
    if (BN_cmp(Hex(f.at("P")).get(), builtin->p) == 0) {
      found = BN_cmp(Hex(f.at("Q")).get(), builtin->q) == 0 &&
              BN_cmp(Hex(f.at("G")).get(), builtin->g) == 0;
    }
  }
  EXPECT_TRUE(found);
}

TEST(DhGroups, Rfc3526PrimesAndFfdheAgainstOpenSSL) {
  // The order matters: the n-th getter is compared with the n-th record in the file that has a P.
  // Reordering either side breaks the pairing.
  BIGNUM *(*const getters[])(BIGNUM *) = {
      BN_get_rfc3526_prime_1536, BN_get_rfc3526_prime_2048, BN_get_rfc3526_prime_3072,
      BN_get_rfc3526_prime_4096, BN_get_rfc3526_prime_6144, BN_get_rfc3526_prime_8192};
  size_t i = 0;
  for (const auto &rec : quzlc_test::read_vectors("asymmetric/DH/rfc3526.txt")) {
    if (!rec.has("P")) continue;
    // Stops before the index can run past the six getters if the file holds more primes than that.
    ASSERT_LT(i, 6u);
    // The index advances here, so the number printed by a mismatch below counts from 1. A null
    // argument asks the getter for a newly allocated number, which got then owns.
    UniqueBN got(getters[i++](nullptr));
    EXPECT_EQ(0, BN_cmp(Hex(rec.get("P")).get(), got.get())) << i;
  }
  EXPECT_EQ(6u, i);
  // Into a caller's number.
  UniqueBN mine(BN_new());
  // When the caller supplies a number, the getter fills that one and returns the same pointer, so
  // mine remains the sole owner.
  EXPECT_EQ(mine.get(), BN_get_rfc3526_prime_2048(mine.get()));
  EXPECT_EQ(2048u, BN_num_bits(mine.get()));

  const struct {
    DH *(*get)(void);
    int bits, nid;
  } ffdhe[] = {{DH_get_rfc7919_2048, 2048, NID_ffdhe2048},
               {DH_get_rfc7919_3072, 3072, NID_ffdhe3072},
               {DH_get_rfc7919_4096, 4096, NID_ffdhe4096},
               {DH_get_rfc7919_8192, 8192, NID_ffdhe8192}};
  for (const auto &f : ffdhe) {
    UniqueDH dh(f.get());
    ASSERT_TRUE(dh);
    EXPECT_EQ(dh_oracle::ffdhe_prime(f.bits), ToBytes(dh->p)) << f.bits;
    // For an odd p, shifting right by one bit gives (p - 1)/2, as 23 gives 11. These groups must
    // carry exactly that value as q.
    UniqueBN half(BN_new());
    BN_rshift1(half.get(), dh->p);
    EXPECT_EQ(0, BN_cmp(half.get(), dh->q));
    EXPECT_TRUE(BN_is_word(dh->g, 2));
    UniqueDH by_nid(DH_new_by_nid(f.nid));
    EXPECT_EQ(0, BN_cmp(by_nid->p, dh->p));
    // Starts at a value other than 0, so the comparison below fails if DH_check returns success
    // without writing its flags.
    int flags = -1;
    EXPECT_TRUE(DH_check(dh.get(), &flags));
    EXPECT_EQ(0, flags);
  }
  // An identifier that is not accepted must give null and leave a reason on the error queue.
  EXPECT_EQ(nullptr, DH_new_by_nid(28));
  EXPECT_EQ(DH_R_INVALID_NID, LastReason());
  ERR_clear_error();
}

TEST(DhCheck, Flags) {
  int flags;
  UniqueDH group(DH_get_2048_256());
  EXPECT_TRUE(DH_check(group.get(), &flags));
  EXPECT_EQ(0, flags);
  // A MODP prime is known too, and (p - 1)/2 as q is accepted.
  UniqueBN p(BN_get_rfc3526_prime_2048(nullptr)), g(BN_new()), q(BN_new());
  BN_set_word(g.get(), 2);
  // Built without a q and kept for the public value checks at the end of this test, which need a
  // group of that kind.
  UniqueDH modp = Group(p.get(), nullptr, g.get());
  EXPECT_TRUE(DH_check(modp.get(), &flags));
  EXPECT_EQ(0, flags);
  // A small group computed here: p = 23 (safe), q = 11, g = 4 (order 11).
  struct Case {
    // All three numbers are hexadecimal strings: "17" is 23 and "B" is 11. A null q leaves the
    // subgroup order out of the group.
    const char *p, *q, *g;
    int want;
  };
  // The row with q = 9 collects three flags: 9 is composite, it does not divide p - 1 = 22, and
  // 4^9 mod 23 is 13 rather than 1. The valid row has 4^11 mod 23 = 1.
  const Case cases[] = {
      {"17", "B", "4", 0},
      {"17", nullptr, "5", 0},                       // safe prime, no q
      {"17", "B", "5", DH_CHECK_NOT_SUITABLE_GENERATOR},  // 5 has order 22
      {"17", "9", "4", DH_CHECK_NOT_SUITABLE_GENERATOR | DH_CHECK_Q_NOT_PRIME |
                           DH_CHECK_INVALID_Q_VALUE},
      {"17", "17", "4", DH_CHECK_INVALID_Q_VALUE},   // p <= q
      {"15", nullptr, "2", DH_CHECK_P_NOT_PRIME},    // 21
      {"1D", nullptr, "2", DH_CHECK_P_NOT_SAFE_PRIME},  // 29: 14 not prime
  };
  for (const Case &c : cases) {
    UniqueBN cp = Hex(c.p), cg = Hex(c.g);
    UniqueBN cq = c.q ? Hex(c.q) : nullptr;
    UniqueDH dh = Group(cp.get(), cq.get(), cg.get());
    // The return value says whether the check could run at all. What it found wrong with the group
    // is reported through flags, so bad groups still return true here.
    ASSERT_TRUE(DH_check(dh.get(), &flags)) << c.p << " " << (c.q ? c.q : "-") << " " << c.g;
    EXPECT_EQ(c.want, flags) << c.p << " " << (c.q ? c.q : "-") << " " << c.g;
  }
  // Parameters the fast check refuses.
  UniqueBN even = Hex("16"), two = Hex("2");
  UniqueDH bad = Group(even.get(), nullptr, two.get());
  EXPECT_FALSE(DH_check(bad.get(), &flags));
  EXPECT_EQ(DH_R_INVALID_PARAMETERS, LastReason());
  // A DH without any numbers must be turned down by the check and by key generation, and must
  // report size 0 rather than read a missing p.
  UniqueDH empty(DH_new());
  EXPECT_FALSE(DH_check(empty.get(), &flags));
  EXPECT_FALSE(DH_generate_key(empty.get()));
  EXPECT_EQ(0, DH_size(empty.get()));
  ERR_clear_error();

  // Public values: the range flags on a group without q (with q, p - 1 is
  // also outside the subgroup), the subgroup flag on one with q.
  UniqueBN v(BN_new());
  const struct {
    int which;
    int want;
  } pubs[] = {{1, DH_CHECK_PUBKEY_TOO_SMALL}, {2, DH_CHECK_PUBKEY_TOO_LARGE},
              {3, DH_CHECK_PUBKEY_TOO_LARGE}, {4, DH_CHECK_PUBKEY_INVALID}, {5, 0}};
  // The values run along the edges of the range: 1, p - 1 and p are refused, while g itself lies
  // in the subgroup it generates and passes. The first three use the group without q, the last two
  // the group with q.
  for (const auto &c : pubs) {
    switch (c.which) {
      case 1: BN_one(v.get()); break;
      case 2: BN_copy(v.get(), modp->p); BN_sub_word(v.get(), 1); break;
      case 3: BN_copy(v.get(), modp->p); break;
      case 4: BN_set_word(v.get(), 2); break;  // 2 is outside the order-q subgroup
      case 5: BN_copy(v.get(), group->g); break;
    }
    ASSERT_TRUE(DH_check_pub_key(c.which <= 3 ? modp.get() : group.get(), v.get(), &flags));
    EXPECT_EQ(c.want, flags) << c.which;
  }
}

TEST(DhKeys, AgreementAndOpenSSL) {
  UniqueDH a(DH_get_rfc7919_2048()), b(DH_get_rfc7919_2048());
  ASSERT_TRUE(DH_generate_key(a.get()));
  ASSERT_TRUE(DH_generate_key(b.get()));
  Bytes ka(DH_size(a.get())), kb(DH_size(b.get()));
  // 256 bytes is the full width of a 2048-bit p. The padded form returns that length even when the
  // shared value has leading zero bytes.
  ASSERT_EQ(256, DH_compute_key_padded(ka.data(), b->pub_key, a.get()));
  ASSERT_EQ(256, DH_compute_key_padded(kb.data(), a->pub_key, b.get()));
  EXPECT_EQ(ka, kb);
  // Unpadded: the same value without leading zeros.
  Bytes raw(256);
  const int n = DH_compute_key(raw.data(), b->pub_key, a.get());
  ASSERT_GT(n, 0);
  raw.resize(n);
  // The unpadded result must be the tail of the padded one. If the shared value has one leading
  // zero byte, n is 255 and raw equals bytes 1 to 255 of ka. The next check requires the skipped
  // bytes to be zero.
  EXPECT_EQ(Bytes(ka.end() - n, ka.end()), raw);
  EXPECT_TRUE(std::all_of(ka.begin(), ka.end() - n, [](uint8_t x) { return x == 0; }));
  // Hashed.
  uint8_t digest[64];
  size_t digest_len;
  ASSERT_TRUE(DH_compute_key_hashed(a.get(), digest, &digest_len, sizeof(digest), b->pub_key,
                                    EVP_sha256()));
  EXPECT_EQ(32u, digest_len);
  Bytes want(32);
  // The expected digest is taken over all 256 padded bytes, so a hash of the unpadded value would
  // differ whenever the shared value starts with a zero byte.
  EVP_Digest(ka.data(), ka.size(), want.data(), nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(want, Bytes(digest, digest + 32));
  // One byte less than SHA-256 needs. The call must fail and set the length to SIZE_MAX, so a
  // caller who ignores the return value does not see a plausible length.
  EXPECT_FALSE(DH_compute_key_hashed(a.get(), digest, &digest_len, 31, b->pub_key, EVP_sha256()));
  EXPECT_EQ(SIZE_MAX, digest_len);

  // OpenSSL's keys against ours, both ways.
  const Bytes p = ToBytes(a->p), g = ToBytes(a->g);
  // Each round takes a fresh OpenSSL key against the same key a. Our side combines a's private key
  // with their public value, and OpenSSL combines its private key with a's public value.
  for (int i = 0; i < 4; i++) {
    Bytes their_priv, their_pub, theirs;
    ASSERT_TRUE(dh_oracle::generate(p, g, &their_priv, &their_pub));
    UniqueBN their_pub_bn = FromBytes(their_pub);
    Bytes ours(256);
    ASSERT_EQ(256, DH_compute_key_padded(ours.data(), their_pub_bn.get(), a.get()));
    ASSERT_TRUE(dh_oracle::derive(p, g, their_priv, ToBytes(a->pub_key), &theirs));
    EXPECT_EQ(theirs, ours);
  }

  // Degenerate peers and a missing private key.
  UniqueBN pm1(BN_dup(a->p));
  BN_sub_word(pm1.get(), 1);
  EXPECT_EQ(-1, DH_compute_key(raw.data(), pm1.get(), a.get()));
  EXPECT_EQ(DH_R_INVALID_PUBKEY, LastReason());
  UniqueDH no_priv(DH_get_rfc7919_2048());
  // The peer is the same refused value as before, yet the expected reason is the missing private
  // key, so that condition has to be tested before the peer's value.
  EXPECT_EQ(-1, DH_compute_key(raw.data(), pm1.get(), no_priv.get()));
  EXPECT_EQ(DH_R_NO_PRIVATE_VALUE, LastReason());
  ERR_clear_error();
}

// Without q, the private key is bounded by the requested length and by (p - 1)/2. Several keys are
// drawn for each length, since a single draw could fall below a bound by chance.
TEST(DhKeys, PrivateKeyBounds) {
  UniqueBN p(BN_get_rfc3526_prime_2048(nullptr)), g(BN_new()), half(BN_new()), bound(BN_new());
  BN_set_word(g.get(), 2);
  BN_rshift1(half.get(), p.get());
  // Length 0 requests no particular size. 2047 tests the clamp: (p - 1)/2 is below 2^2047, so a
  // bound based on the length alone would admit keys that are too large.
  for (unsigned length : {0u, 160u, 2047u}) {
    for (int i = 0; i < 8; i++) {
      UniqueDH dh = Group(p.get(), nullptr, g.get());
      DH_set_length(dh.get(), length);
      ASSERT_TRUE(DH_generate_key(dh.get()));
      if (length == 160) {
        BN_zero(bound.get());
        // Setting bit 160 of zero gives 2^160, the smallest number that needs 161 bits, so a key
        // below it fits in 160 bits.
        BN_set_bit(bound.get(), 160);
        EXPECT_LT(BN_cmp(dh->priv_key, bound.get()), 0);
      } else {
        EXPECT_LT(BN_cmp(dh->priv_key, half.get()), 0);
      }
      EXPECT_FALSE(BN_is_zero(dh->priv_key));
    }
  }
  // With q, the key is below q and priv_length is ignored.
  UniqueDH sub(DH_get_2048_256());
  // Far longer than this group's 256-bit q, so a key drawn by length would almost surely exceed q
  // and fail the comparison below.
  DH_set_length(sub.get(), 1000);
  ASSERT_TRUE(DH_generate_key(sub.get()));
  EXPECT_LT(BN_cmp(sub->priv_key, sub->q), 0);
  // A second call keeps the private key and recomputes the public value.
  BIGNUM *priv = sub->priv_key;
  ASSERT_TRUE(DH_generate_key(sub.get()));
  EXPECT_EQ(priv, sub->priv_key);
}

TEST(DhParams, GenerationDerAndDhparamInterop) {
  UniqueDH dh(DH_new());
  EXPECT_FALSE(DH_generate_parameters_ex(dh.get(), 10001, 2, nullptr));
  // This reads the oldest queued error, whereas LastReason reads the newest, so the queue has to
  // be empty before each call whose reason is examined.
  EXPECT_EQ(DH_R_MODULUS_TOO_LARGE, ERR_GET_REASON(ERR_peek_error()));
  ERR_clear_error();
  EXPECT_FALSE(DH_generate_parameters_ex(dh.get(), 256, 1, nullptr));
  EXPECT_EQ(DH_R_BAD_GENERATOR, ERR_GET_REASON(ERR_peek_error()));
  ERR_clear_error();
  for (int generator : {2, 5}) {
    UniqueDH made(DH_new());
    ASSERT_TRUE(DH_generate_parameters_ex(made.get(), 256, generator, nullptr));
    EXPECT_EQ(256u, BN_num_bits(made->p));
    int flags;
    ASSERT_TRUE(DH_check(made.get(), &flags));
    EXPECT_EQ(0, flags) << generator;
    // p = 11 mod 24 for generator 2, 3 mod 10 for generator 5.
    EXPECT_EQ(generator == 2 ? 11u : 3u, BN_mod_word(made->p, generator == 2 ? 24 : 10))
        << generator;
  }

  // DER: privateValueLength omitted at 0, written from 1.
  UniqueDH g2048(DH_get_rfc7919_2048());
  uint8_t *der = nullptr;
  // A null output pointer makes the encoder allocate the buffer, so der is freed and reset to null
  // before each further call.
  const int len0 = i2d_DHparams(g2048.get(), &der);
  ASSERT_GT(len0, 0);
  ZIDUVUD_free(der);
  DH_set_length(g2048.get(), 1);
  der = nullptr;
  const int len1 = i2d_DHparams(g2048.get(), &der);
  // The extra field is the INTEGER 02 01 01: tag, length and value, one byte each.
  EXPECT_EQ(len0 + 3, len1);
  ZIDUVUD_free(der);
  // The fixed part encodes p = 23 and g = 2. Two hex digits make a byte, so an empty tail gives
  // the header 3006 and a seven-byte tail 300d. The single length byte is valid only for bodies
  // under 128 bytes.
  auto der_with_length = [](const char *length_hex) {
    std::string body = "020117020102" + std::string(length_hex);
    char hdr[16];  // room for any length the format can print
    snprintf(hdr, sizeof(hdr), "30%02x", (unsigned)body.size() / 2);
    return quzlc_test::from_hex(hdr + body);
  };
  // The private length must fit in 32 bits: 00ffffffff is 2^32 - 1 and parses, 0100000000 is 2^32
  // and does not. The last tail adds a second integer after the optional one, which must not be
  // accepted as trailing data.
  const struct {
    const char *tail;
    bool ok;
  } tails[] = {{"", true},
               {"020500ffffffff", true},
               {"02050100000000", false},
               {"020100020100", false}};
  for (const auto &t : tails) {
    const Bytes d = der_with_length(t.tail);
    CBS cbs;
    CBS_init(&cbs, d.data(), d.size());
    UniqueDH parsed(DH_parse_parameters(&cbs));
    EXPECT_EQ(t.ok, parsed != nullptr) << t.tail;
    if (!t.ok) { EXPECT_EQ(DH_R_DECODE_ERROR, LastReason()); }
    ERR_clear_error();
  }
  // In DER a first byte of 80 sets the sign bit, making p = -128; 16 is 22.
  for (const char *bad : {"3006020180020102", "3006020116020102"}) {  // negative, even
    const Bytes d = quzlc_test::from_hex(bad);
    CBS cbs;
    CBS_init(&cbs, d.data(), d.size());
    EXPECT_EQ(nullptr, DH_parse_parameters(&cbs)) << bad;
    ERR_clear_error();
  }

  // `openssl dhparam` reads ours and we read its own.
  quzlc_test::ToolDir scratch("quzlc-dh");
  ASSERT_FALSE(scratch.path().empty());
  const std::string d = scratch.path();
  der = nullptr;
  // Back to 0, so the optional length is left out again and the file holds just p and g.
  DH_set_length(g2048.get(), 0);
  const int n = i2d_DHparams(g2048.get(), &der);
  FILE *f = fopen((d + "/ours.der").c_str(), "wb");
  fwrite(der, 1, n, f);
  fclose(f);
  ZIDUVUD_free(der);
  int status;
  // Error output is folded into the captured text so that a failing status prints the tool's own
  // explanation.
  const std::string check = quzlc_test::run_command(
      "openssl dhparam -inform DER -in " + d + "/ours.der -check -noout 2>&1", "", &status);
  EXPECT_EQ(0, status) << check;
  quzlc_test::run_command("openssl dhparam -outform DER -out " + d + "/theirs.der 512 2>/dev/null",
                          "", &status);
  ASSERT_EQ(0, status);
  f = fopen((d + "/theirs.der").c_str(), "rb");
  Bytes theirs;
  // c is an int so that a byte of 0xff stays distinct from EOF; with a narrower type the loop
  // could stop in the middle of the data.
  for (int c; (c = fgetc(f)) != EOF;) theirs.push_back((uint8_t)c);
  fclose(f);
  const uint8_t *p = theirs.data();
  UniqueDH read(d2i_DHparams(nullptr, &p, (long)theirs.size()));
  ASSERT_TRUE(read);
  // d2i_DHparams moves p past what it consumed, so this demands that the whole file was one
  // parameter structure with nothing after it.
  EXPECT_EQ(theirs.data() + theirs.size(), p);
  int flags;
  ASSERT_TRUE(DH_check(read.get(), &flags));
  EXPECT_EQ(0, flags);
}

TEST(DhConstantTime, KeyGenerationAndAgreement) {
  UniqueDH a(DH_get_rfc7919_2048()), b(DH_get_rfc7919_2048());
  ASSERT_TRUE(DH_generate_key(b.get()));
  // A secret private key of our own choosing (uniform draws are not marked
  // by the generator).
  UniqueBN priv(BN_new());
  // At most 2000 bits, which keeps the key well below the 2048-bit p.
  ASSERT_TRUE(BN_rand(priv.get(), 2000, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
  // The words are marked while priv still points to them, because the next call hands the number
  // over to the DH.
  CONSTTIME_SECRET(priv->d, sizeof(BN_ULONG) * priv->width);
  DH_set0_key(a.get(), nullptr, priv.release());
  int ok = DH_generate_key(a.get());
  // The results below are derived from the secret key, so each is declassified before an assertion
  // branches on it. Without this the test's own comparison would count as a secret-dependent
  // branch.
  CONSTTIME_DECLASSIFY(&ok, sizeof(ok));
  ASSERT_EQ(1, ok);
  // The public value is meant to be revealed, and b uses it as an ordinary peer value further
  // down.
  CONSTTIME_DECLASSIFY(a->pub_key->d, sizeof(BN_ULONG) * a->pub_key->width);
  Bytes out(256);
  int n = DH_compute_key_padded(out.data(), b->pub_key, a.get());
  CONSTTIME_DECLASSIFY(&n, sizeof(n));
  CONSTTIME_DECLASSIFY(out.data(), out.size());
  EXPECT_EQ(256, n);
  Bytes theirs(256);
  ASSERT_EQ(256, DH_compute_key_padded(theirs.data(), a->pub_key, b.get()));
  EXPECT_EQ(theirs, out);
}

}  // namespace
