// X25519 and Ed25519: published vectors, edge tables, the rulings on stored
// keys, differential runs against OpenSSL 3 and libsodium, constant time.
#include <gtest/gtest.h>
#include <quzlc/curve25519.h>
#include <quzlc/err.h>
#include <quzlc/sha.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "constant_time.h"
#include "curve25519/internal.h"
#include "oracle.h"
#include "test_util.h"
#include "vectors.h"

using namespace c25519_test;
using namespace c25519_oracle;

namespace {

// One generator with a fixed seed serves every test here, so a run repeats exactly. The values a
// test gets depend on the draws before it, so running a subset of tests or adding a draw changes
// them.
std::mt19937_64 &rng() {
  static std::mt19937_64 r(20261217);
  return r;
}
Bytes random_bytes(size_t n) {
  Bytes b(n);
  for (auto &x : b) x = (uint8_t)rng()();
  return b;
}

// Returns the output buffer even when X25519 reports failure, so callers can check what a refused
// exchange leaves there. Pass ret to see the status; without it a failure goes unnoticed.
Bytes x25519_raw(const Bytes &k, const Bytes &u, int *ret = nullptr) {
  Bytes out(32);
  int r = X25519(out.data(), k.data(), u.data());
  if (ret) *ret = r;
  return out;
}

// ---- X25519 ------------------------------------------------------------------

TEST(X25519Kex, Rfc7748Vectors) {
  auto recs = quzlc_test::read_vectors("asymmetric/X25519/rfc7748.txt");
  ASSERT_EQ(recs.size(), 3u);
  for (const auto &r : recs) {
    Bytes k = hex(r.get("INPUT_SCALAR")), u = hex(r.get("INPUT_U"));
    const std::string want = r.get("OUTPUT_U");
    int ret = 0;
    EXPECT_EQ(to_hex(x25519_raw(k, u, &ret)), want) << "line " << r.line;
    EXPECT_EQ(ret, 1);
    Bytes out(32);
    // The portable path is called directly too, since X25519 may pick another implementation on
    // this machine. Both must give the published answer.
    x25519_scalar_mult_generic_nohw(out.data(), k.data(), u.data());
    EXPECT_EQ(to_hex(out), want);
  }
}

// Runs the iterated test: scalar and u both start at 9, then each round's output becomes the next
// scalar and the old scalar becomes the next u. The old scalar has to be saved into u before it is
// overwritten.
void iterate(int n, Bytes *k) {
  Bytes u(32, 0);
  u[0] = 9;
  k->assign(32, 0);
  (*k)[0] = 9;
  for (int i = 0; i < n; i++) {
    Bytes next = x25519_raw(*k, u);
    u = *k;
    *k = next;
  }
}

TEST(X25519Kex, Iterated1And1000) {
  Bytes k;
  iterate(1, &k);
  EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
  // iterate resets its state, so this is round 1000 counted from the start and not 1001.
  iterate(1000, &k);
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// The DISABLED_ prefix makes gtest skip this unless disabled tests are asked for.
TEST(X25519Kex, DISABLED_MillionIterations) {
  Bytes k;
  iterate(1000000, &k);
  EXPECT_EQ(to_hex(k), "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424");
}

// Peer values of small order (and their non-canonical twins) give the
// all-zero secret, which X25519 refuses.
TEST(X25519Kex, SmallOrderPeerRefused) {
  // Little-endian hex, so the first byte is the lowest: p = 2^255 - 19 begins with ed and ends
  // with 7f. The last entry sets just the top bit, which X25519 ignores, so it reads as u = 0.
  const char *kSmall[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
      "0000000000000000000000000000000000000000000000000000000000000080",  // 2^255
  };
  for (const char *h : kSmall) {
    // The scalar doesn't matter: clamping makes it a multiple of 8, and that sends each of these
    // points to the identity. Four random scalars stand in for them all.
    for (int trial = 0; trial < 4; trial++) {
      Bytes k = random_bytes(32);
      // Starts at neither result code, so a status that was never written can't pass for a
      // refusal.
      int ret = -1;
      Bytes out = x25519_raw(k, hex(h), &ret);
      EXPECT_EQ(ret, 0) << h;
      // The output is written on refusal as well, as 32 zero bytes.
      EXPECT_EQ(out, Bytes(32, 0)) << h;
    }
  }
}

TEST(X25519Kex, InputMaskingAndClamping) {
  for (int i = 0; i < 16; i++) {
    Bytes k = random_bytes(32), u = random_bytes(32);
    // Bit 255 is cleared first, so u and u_top are sure to differ in that ignored bit and in
    // nothing else.
    u[31] &= 0x7f;
    Bytes u_top = u;
    u_top[31] |= 0x80;
    Bytes ref = x25519_raw(k, u);
    EXPECT_EQ(x25519_raw(k, u_top), ref);
    Bytes k2 = k;
    // Flips just the five bits that clamping overwrites. A first byte of 0x0d becomes 0x0a, and
    // both clamp to 0x08. A last byte of 0x35 becomes 0xf5, and both clamp to 0x75. The shared
    // secret and the public value must therefore stay the same.
    k2[0] ^= 7;
    k2[31] ^= 0xc0;
    EXPECT_EQ(x25519_raw(k2, u), ref);
    Bytes p1(32), p2(32);
    X25519_public_from_private(p1.data(), k.data());
    X25519_public_from_private(p2.data(), k2.data());
    EXPECT_EQ(p1, p2);
  }
  // 2^255 - 1 stands for 18.
  Bytes k = random_bytes(32), u18(32, 0), ones(32, 0xff);
  // All ones with the top bit dropped is 2^255 - 1 = p + 18. Values from p upward are reduced and
  // not refused, so it must act as 18.
  u18[0] = 18;
  EXPECT_EQ(x25519_raw(k, ones), x25519_raw(k, u18));
}

TEST(X25519Kex, KeypairIsAntiClampedAndConsistent) {
  for (int i = 0; i < 8; i++) {
    uint8_t pub[32], priv[32], again[32];
    X25519_keypair(pub, priv);
    // The stored key has the reverse of the clamped bits: low three set where clamping clears
    // them, top two 10 where clamping makes 01. Code that uses the key without clamping then
    // computes a different public value, while X25519_public_from_private, which clamps, still
    // matches.
    EXPECT_EQ(priv[0] & 7, 7);
    EXPECT_EQ(priv[31] & 0xc0, 0x80);
    X25519_public_from_private(again, priv);
    EXPECT_EQ(0, memcmp(pub, again, 32));
    uint8_t nohw[32];
    x25519_public_from_private_nohw(nohw, priv);
    EXPECT_EQ(0, memcmp(pub, nohw, 32));
  }
}

// The public value comes from a base-point routine, while x25519_raw takes any u. With u = 9, the
// base point, the two must agree.
TEST(X25519Kex, BaseEqualsLadderAtNine) {
  Bytes nine(32, 0);
  nine[0] = 9;
  for (int i = 0; i < 32; i++) {
    Bytes k = random_bytes(32), pub(32);
    X25519_public_from_private(pub.data(), k.data());
    EXPECT_EQ(pub, x25519_raw(k, nine));
  }
}

TEST(X25519Kex, AgreesWithOpenSslAndSodium) {
  for (int i = 0; i < 64; i++) {
    Bytes a = random_bytes(32), b = random_bytes(32), pa(32), pb(32);
    X25519_public_from_private(pa.data(), a.data());
    X25519_public_from_private(pb.data(), b.data());
    Bytes o;
    ASSERT_TRUE(openssl_x25519_public(a, &o));
    EXPECT_EQ(pa, o);
    sodium_x25519_base(a, &o);
    EXPECT_EQ(pa, o);
    Bytes s1 = x25519_raw(a, pb), s2 = x25519_raw(b, pa);
    // Both sides must reach the same secret, a * (b * B) = b * (a * B), before it is compared with
    // the other libraries.
    EXPECT_EQ(s1, s2);
    ASSERT_TRUE(openssl_x25519(a, pb, &o));
    EXPECT_EQ(s1, o);
    ASSERT_TRUE(sodium_x25519(a, pb, &o));
    EXPECT_EQ(s1, o);
    // Random (mostly off-curve: twist) peer values too.
    Bytes u = random_bytes(32);
    // These bytes are unmasked, so bit 255 is set about half the time and the handling of that bit
    // is compared as well.
    ASSERT_TRUE(openssl_x25519(a, u, &o));
    EXPECT_EQ(x25519_raw(a, u), o);
  }
}

// ---- Ed25519 -----------------------------------------------------------------

TEST(Ed25519, SignInputVectors) {
  const std::string path = quzlc_test::vectors_dir() + "/asymmetric/Ed25519/sign.input";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ':')) f.push_back(part);
    while (f.size() < 4) f.push_back("");
    // Fields are the seed with the public key, the public key, the message, and the signature with
    // the message. The padding above keeps all four indexes valid when a line splits into fewer
    // pieces.
    Bytes sk = hex(f[0]), pk = hex(f[1]), msg = hex(f[2]), sigmsg = hex(f[3]);
    // The fourth field carries the message after the signature, so just its first 64 bytes are
    // compared.
    Bytes want(sigmsg.begin(), sigmsg.begin() + 64);
    uint8_t pub[32], priv[64], sig[64];
    ED25519_keypair_from_seed(pub, priv, sk.data());
    ASSERT_EQ(0, memcmp(pub, pk.data(), 32)) << count;
    // The private key is the 32-byte seed followed by the 32-byte public key, the same layout as
    // the file's first field.
    ASSERT_EQ(0, memcmp(priv, sk.data(), 64)) << count;
    ASSERT_EQ(1, ED25519_sign(sig, msg.data(), msg.size(), priv));
    ASSERT_EQ(to_hex(sig, 64), to_hex(want)) << count;
    ASSERT_EQ(1, ED25519_verify(msg.data(), msg.size(), sig, pub)) << count;
    uint8_t twin[64];
    // Ed25519 signing is deterministic, so the variant must give the same bytes and not merely a
    // signature that verifies.
    ASSERT_EQ(1, ED25519_sign_no_self_test(twin, msg.data(), msg.size(), priv));
    ASSERT_EQ(0, memcmp(twin, sig, 64)) << count;
    ASSERT_EQ(1, ED25519_verify_no_self_test(msg.data(), msg.size(), sig, pub)) << count;
    // An empty message has no byte to flip.
    if (!msg.empty()) {
      msg[0] ^= 1;
      EXPECT_EQ(0, ED25519_verify(msg.data(), msg.size(), sig, pub)) << count;
    }
    count++;
  }
  // Guards against a truncated file, which would otherwise pass with fewer lines checked.
  EXPECT_EQ(count, 1024);
}

struct KeyPair {
  uint8_t pub[32];
  uint8_t priv[64];
};
// Reads 32 bytes from the decoded seed, so seed_hex must hold at least 64 hex digits.
KeyPair from_seed(const std::string &seed_hex) {
  KeyPair kp;
  Bytes seed = hex(seed_hex);
  ED25519_keypair_from_seed(kp.pub, kp.priv, seed.data());
  return kp;
}

TEST(Ed25519, Rfc8032CtxAndPh) {
  // Section 7.2 (context "foo").
  KeyPair c = from_seed("0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6");
  EXPECT_EQ(to_hex(c.pub, 32), "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292");
  Bytes msg = hex("f726936d19c800494e3fdaff20b276a8"), ctx = hex("666f6f");
  uint8_t sig[64];
  ASSERT_EQ(1, ED25519ctx_sign(sig, msg.data(), msg.size(), c.priv, ctx.data(), ctx.size()));
  EXPECT_EQ(to_hex(sig, 64),
            "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a"
            "8b36950b95130022907a7fb7c4e9b2d5f6cca685a587b4b21f4b888e4e7edb0d");
  EXPECT_EQ(1, ED25519ctx_verify(msg.data(), msg.size(), sig, c.pub, ctx.data(), ctx.size()));
  Bytes bar = hex("626172");
  // The context is part of what is signed: "bar" must fail where "foo" passed, and plain Ed25519
  // must refuse the signature too.
  EXPECT_EQ(0, ED25519ctx_verify(msg.data(), msg.size(), sig, c.pub, bar.data(), bar.size()));
  EXPECT_EQ(0, ED25519_verify(msg.data(), msg.size(), sig, c.pub));

  // Section 7.3 (prehash, empty context).
  KeyPair p = from_seed("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
  EXPECT_EQ(to_hex(p.pub, 32), "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  Bytes abc = hex("616263");
  ASSERT_EQ(1, ED25519ph_sign(sig, abc.data(), abc.size(), p.priv, nullptr, 0));
  EXPECT_EQ(to_hex(sig, 64),
            "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
            "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");
  EXPECT_EQ(1, ED25519ph_verify(abc.data(), abc.size(), sig, p.pub, nullptr, 0));
  uint8_t digest[64];
  SHA512(abc.data(), abc.size(), digest);
  // Ed25519ph signs the SHA-512 digest of the message, so a caller holding just the digest can
  // verify the same signature.
  EXPECT_EQ(1, ED25519ph_verify_digest(digest, sig, p.pub, nullptr, 0));
  uint8_t pure[64];
  ASSERT_EQ(1, ED25519_sign(pure, abc.data(), abc.size(), p.priv));
  // Same key and message, but plain and prehashed signatures must differ, and neither scheme may
  // accept the other's. Otherwise a signature could be moved from one to the other.
  EXPECT_NE(0, memcmp(pure, sig, 64));
  EXPECT_EQ(0, ED25519_verify(abc.data(), abc.size(), sig, p.pub));

  // The twins without a self test give the same RFC answers.
  uint8_t twin[64];
  ASSERT_EQ(1, ED25519ph_sign_no_self_test(twin, abc.data(), abc.size(), p.priv, nullptr, 0));
  EXPECT_EQ(0, memcmp(twin, sig, 64));
  ASSERT_EQ(1, ED25519ph_sign_digest_no_self_test(twin, digest, p.priv, nullptr, 0));
  EXPECT_EQ(0, memcmp(twin, sig, 64));
  EXPECT_EQ(1, ED25519ph_verify_no_self_test(abc.data(), abc.size(), sig, p.pub, nullptr, 0));
  EXPECT_EQ(1, ED25519ph_verify_digest_no_self_test(digest, sig, p.pub, nullptr, 0));
  ASSERT_EQ(1, ED25519ctx_sign_no_self_test(twin, msg.data(), msg.size(), c.priv, ctx.data(),
                                            ctx.size()));
  EXPECT_EQ(to_hex(twin, 64),
            "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a"
            "8b36950b95130022907a7fb7c4e9b2d5f6cca685a587b4b21f4b888e4e7edb0d");
  EXPECT_EQ(1, ED25519ctx_verify_no_self_test(msg.data(), msg.size(), twin, c.pub, ctx.data(),
                                              ctx.size()));
}

// Removes and returns the oldest queued error, or 0 if there is none. The order of the checks
// below therefore follows the order in which errors were raised.
uint32_t pop_error() { return ERR_get_error(); }

TEST(Ed25519, ContextAndLengthErrors) {
  KeyPair k = from_seed("0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6");
  uint8_t sig[64];
  Bytes m = hex("00"), ctx255(255, 'c'), ctx256(256, 'c');
  // Drops errors left by earlier tests, which would be popped first and shift every check below.
  ERR_clear_error();
  // ED25519ctx_sign refuses an empty context, although the ph variant accepts one.
  EXPECT_EQ(0, ED25519ctx_sign(sig, m.data(), 1, k.priv, nullptr, 0));
  EXPECT_EQ(pop_error(), ERR_PACK(14, 14));
  // 255 bytes is the longest context accepted; 256 is refused just below.
  EXPECT_EQ(1, ED25519ctx_sign(sig, m.data(), 1, k.priv, ctx255.data(), 255));
  EXPECT_EQ(1, ED25519ctx_verify(m.data(), 1, sig, k.pub, ctx255.data(), 255));
  EXPECT_EQ(0, ED25519ctx_sign(sig, m.data(), 1, k.priv, ctx256.data(), 256));
  EXPECT_EQ(pop_error(), ERR_PACK(14, 14));
  // A null context with a nonzero length queues two errors, so two pops are needed before the next
  // call.
  EXPECT_EQ(0, ED25519ctx_sign(sig, m.data(), 1, k.priv, nullptr, 3));
  EXPECT_EQ(pop_error(), ERR_PACK(14, 67));
  EXPECT_EQ(pop_error(), ERR_PACK(14, 14));
  Bytes d63(63, 1), d65(65, 1);
  // Calls the internal signer to reach lengths the public functions don't pass. One byte below and
  // one above the 64 of a SHA-512 digest must both be refused.
  EXPECT_EQ(0, ed25519_sign_internal(2, sig, d63.data(), 63, k.priv, nullptr, 0));
  EXPECT_EQ(pop_error(), ERR_PACK(14, 14));
  EXPECT_EQ(0, ed25519_sign_internal(2, sig, d65.data(), 65, k.priv, nullptr, 0));
  EXPECT_EQ(pop_error(), ERR_PACK(14, 14));
  // Plain Ed25519 has no context, so being given one is an error and not silently ignored.
  EXPECT_EQ(0, ed25519_sign_internal(0, sig, m.data(), 1, k.priv, m.data(), 1));
  EXPECT_EQ(pop_error(), ERR_PACK(14, 14));
  // An empty queue shows that no failure raised more errors than were popped and that the
  // successful calls raised none.
  EXPECT_EQ(pop_error(), 0u);
}

// A private key whose second half is not its seed's public key would leak the
// secret scalar (one nonce, two challenges): the signers refuse it and leave
// the signature buffer as it was.
TEST(Ed25519, MismatchedPublicHalfRefused) {
  KeyPair k = from_seed("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  uint8_t bad[64];
  memcpy(bad, k.priv, 64);
  // Byte 40 is byte 8 of the public half, so the seed is intact and just the stored public key is
  // wrong.
  bad[40] ^= 0x01;
  uint8_t sig[64];
  // A known fill makes any write to the buffer visible after the four refused calls.
  memset(sig, 0xa5, 64);
  Bytes m = hex("616263"), ctx = hex("01"), d(64, 2);
  EXPECT_EQ(0, ED25519_sign(sig, m.data(), m.size(), bad));
  EXPECT_EQ(0, ED25519ctx_sign(sig, m.data(), m.size(), bad, ctx.data(), 1));
  EXPECT_EQ(0, ED25519ph_sign(sig, m.data(), m.size(), bad, nullptr, 0));
  EXPECT_EQ(0, ED25519ph_sign_digest(sig, d.data(), bad, nullptr, 0));
  EXPECT_EQ(Bytes(sig, sig + 64), Bytes(64, 0xa5));
  // The same call with the intact key works, so the refusals came from the flipped bit.
  EXPECT_EQ(1, ED25519_sign(sig, m.data(), m.size(), k.priv));
}

// The group order L = 2^252 + 27742317777372353535851937790883648493 as 32 little-endian bytes,
// which is why the 0x10 of 2^252 stands last.
const char kL[] = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// S at and around the group order; the top-bits shortcut.
TEST(Ed25519, SRangeCutoffs) {
  KeyPair k = from_seed("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  Bytes m = hex("72");
  uint8_t sig[64];
  ASSERT_EQ(1, ED25519_sign(sig, m.data(), 1, k.priv));
  ASSERT_EQ(1, ED25519_verify(m.data(), 1, sig, k.pub));
  // S + L (still below 2^256 since S < L < 2^253): same value mod L, rejected.
  Bytes L = hex(kL);
  uint8_t big[64];
  memcpy(big, sig, 64);
  unsigned carry = 0;
  // Adds L byte by byte from the low end. If S starts with 0x20, then 0x20 + 0xed = 0x10d, so 0x0d
  // is stored and 1 carried. The sum stands for the same scalar, so without the range check this
  // second signature for the same message would verify.
  for (int i = 0; i < 32; i++) {
    unsigned s = big[32 + i] + L[i] + carry;
    big[32 + i] = (uint8_t)s;
    carry = s >> 8;
  }
  EXPECT_EQ(0, ED25519_verify(m.data(), 1, big, k.pub));
  // S = L rejected, S = L - 1 passes the range check (and then fails the
  // equation), byte 63 >= 0x20 rejected.
  uint8_t s_l[64];
  memcpy(s_l, sig, 32);
  memcpy(s_l + 32, L.data(), 32);
  EXPECT_EQ(0, ED25519_verify(m.data(), 1, s_l, k.pub));
  // With 0x20 in its top byte, S is at least 2^253, more than L, whatever the lower bytes hold.
  s_l[63] = 0x20;
  EXPECT_EQ(0, ED25519_verify(m.data(), 1, s_l, k.pub));
}

// S = L - 1 passes the range check and is then decided by the equation: with
// an R that does not match, verification returns 0 (and does not stop).
TEST(Ed25519, SEqualLMinusOneGoesToTheEquation) {
  KeyPair k = from_seed("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  Bytes m = hex("72");
  Bytes S = hex(kL);
  // L's low byte is 0xed, so this gives 0xec with no borrow.
  S[0] -= 1;
  uint8_t sig[64];
  memset(sig, 0, 32);
  // R becomes the encoding of the identity: y = 1 with x = 0.
  sig[0] = 1;
  memcpy(sig + 32, S.data(), 32);
  EXPECT_EQ(0, ED25519_verify(m.data(), 1, sig, k.pub));
  // With R = (L - 1) B - k A for the R hashed into k, it would verify; that R
  // cannot be chosen before k is known, so instead check the small-order key
  // case, where k A vanishes: A = identity, R = (L - 1) B.
  Bytes ident = hex("0100000000000000000000000000000000000000000000000000000000000000");
  uint8_t R[32];
  uint8_t s_clamped_free[32];
  memcpy(s_clamped_free, S.data(), 32);
  // The helper has to multiply B by these bytes as given. If it clamped them, the low byte 0xec
  // would become 0xe8, R would no longer be (L - 1) B and the check below would fail.
  ed25519_public_key_from_hashed_seed_nohw(R, s_clamped_free);
  memcpy(sig, R, 32);
  // With A the identity, k A vanishes for every k, so the equation is just S B = R and the largest
  // S in range is accepted.
  EXPECT_EQ(1, ED25519_verify(m.data(), 1, sig, ident.data()));
}

TEST(Ed25519, PublicKeyDecodingEdges) {
  Bytes y_p = hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  Bytes ident = hex("0100000000000000000000000000000000000000000000000000000000000000");
  Bytes ident_sign = ident;
  // The identity has x = 0, which has no negative, so an encoding with the sign bit set is
  // invalid.
  ident_sign[31] |= 0x80;
  EXPECT_EQ(0, ED25519_check_public_key(y_p.data()));
  EXPECT_EQ(1, ED25519_check_public_key(ident.data()));
  EXPECT_EQ(0, ED25519_check_public_key(ident_sign.data()));
  // All 19 non-canonical y values (p .. 2^255 - 1), both signs: refused.
  for (int i = 0; i < 19; i++) {
    Bytes y = y_p;
    // Steps from p to 2^255 - 1 in the low byte alone: 0xed + 18 = 0xff, so there is never a carry
    // into the next byte.
    y[0] = (uint8_t)(0xed + i);
    EXPECT_EQ(0, ED25519_check_public_key(y.data())) << i;
    y[31] |= 0x80;
    EXPECT_EQ(0, ED25519_check_public_key(y.data())) << i;
  }
  // y = 2 is not on the curve ((y^2 - 1)/(d y^2 + 1) is not a square).
  Bytes y2(32, 0);
  y2[0] = 2;
  EXPECT_EQ(0, ED25519_check_public_key(y2.data()));
  // y = -1 (order 2), x = 0: accepted without the sign bit.
  Bytes m1 = hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_EQ(1, ED25519_check_public_key(m1.data()));
  m1[31] |= 0x80;
  EXPECT_EQ(0, ED25519_check_public_key(m1.data()));
}

// Cofactorless verification accepts small-order keys: with A the identity,
// S B = R holds for R = S B whatever k is.
TEST(Ed25519, SmallOrderKeyAccepted) {
  Bytes ident = hex("0100000000000000000000000000000000000000000000000000000000000000");
  Bytes m = hex("6869");
  // The scalar 5, little-endian with the other bytes zero. R = 5 B then satisfies the equation
  // without any private key.
  uint8_t S[32] = {5};
  uint8_t R[32];
  ed25519_public_key_from_hashed_seed_nohw(R, S);
  uint8_t sig[64];
  memcpy(sig, R, 32);
  memcpy(sig + 32, S, 32);
  EXPECT_EQ(1, ED25519_verify(m.data(), m.size(), sig, ident.data()));
  // libsodium is stricter here: it refuses small-order public keys.
  EXPECT_FALSE(sodium_ed25519_verify(ident, m, Bytes(sig, sig + 64)));
}

TEST(Ed25519, AgreesWithOpenSslAndSodium) {
  for (int i = 0; i < 48; i++) {
    // Lengths run from 0 to 299, so empty messages and ones that span several hash blocks can both
    // occur.
    Bytes seed = random_bytes(32), msg = random_bytes(rng()() % 300);
    uint8_t pub[32], priv[64], sig[64];
    ED25519_keypair_from_seed(pub, priv, seed.data());
    Bytes o, spub, spriv;
    ASSERT_TRUE(openssl_ed25519_public(seed, &o));
    EXPECT_EQ(Bytes(pub, pub + 32), o);
    sodium_ed25519_keypair(seed, &spub, &spriv);
    // libsodium also stores the seed followed by the public key, so the whole 64 bytes can be
    // compared.
    EXPECT_EQ(Bytes(priv, priv + 64), spriv);
    ASSERT_EQ(1, ED25519_sign(sig, msg.data(), msg.size(), priv));
    Bytes bsig(sig, sig + 64);
    ASSERT_TRUE(openssl_ed25519_sign(seed, msg, &o));
    // Equal bytes are expected, not just mutual acceptance, since signing uses no randomness.
    EXPECT_EQ(bsig, o);
    sodium_ed25519_sign(spriv, msg, &o);
    EXPECT_EQ(bsig, o);
    EXPECT_TRUE(openssl_ed25519_verify(o.empty() ? spub : spub, msg, bsig));
    EXPECT_TRUE(sodium_ed25519_verify(spub, msg, bsig));
    // Ed25519ph with an empty context: libsodium's multi-part API.
    ASSERT_EQ(1, ED25519ph_sign(sig, msg.data(), msg.size(), priv, nullptr, 0));
    EXPECT_TRUE(sodium_ed25519ph_verify(spub, msg, Bytes(sig, sig + 64)));
    // Corrupted signatures: all three refuse.
    bsig[rng()() % 64] ^= (uint8_t)(1u << (rng()() % 8));
    // One of the signature's 512 bits was flipped, in R or in S; either must make verification
    // fail.
    EXPECT_EQ(0, ED25519_verify(msg.data(), msg.size(), bsig.data(), pub));
    EXPECT_FALSE(openssl_ed25519_verify(spub, msg, bsig));
  }
}

TEST(Ed25519, KeypairSignsAndVerifies) {
  uint8_t pub[32], priv[64], sig[64];
  ED25519_keypair(pub, priv);
  Bytes m = random_bytes(40);
  ASSERT_EQ(1, ED25519_sign(sig, m.data(), m.size(), priv));
  EXPECT_EQ(1, ED25519_verify(m.data(), m.size(), sig, pub));
}

// ---- Scalars -----------------------------------------------------------------

TEST(Curve25519Scalar, ModN25519Edges) {
  using quzlc::c25519::kOrder;
  using quzlc::c25519::mod_n25519;
  // Scalars are 64-bit limbs, lowest first. Cases sit on both sides of the order n: n gives 0, n -
  // 1 is left alone and n + 1 gives 1. Missing or doing one subtraction too many breaks one of
  // them.
  uint64_t z[4];
  const uint64_t n[4] = {kOrder[0], kOrder[1], kOrder[2], kOrder[3]};
  mod_n25519(z, 4, n);
  EXPECT_EQ(z[0] | z[1] | z[2] | z[3], 0u);
  // The low limb of n is neither zero nor all ones, so changing it by one needs no borrow or carry
  // into the others.
  uint64_t nm1[4] = {n[0] - 1, n[1], n[2], n[3]};
  mod_n25519(z, 4, nm1);
  EXPECT_EQ(0, memcmp(z, nm1, 32));
  uint64_t np1[4] = {n[0] + 1, n[1], n[2], n[3]};
  mod_n25519(z, 4, np1);
  EXPECT_EQ(z[0], 1u);
  EXPECT_EQ(z[1] | z[2] | z[3], 0u);
  uint64_t small[3] = {1, 2, 3};
  // Three limbs are fewer than the output holds: the value is below n and must come back
  // unchanged, with the top limb filled with zero.
  mod_n25519(z, 3, small);
  EXPECT_EQ(z[0], 1u);
  EXPECT_EQ(z[2], 3u);
  EXPECT_EQ(z[3], 0u);
  // No limbs means the value 0, and the null pointer is allowed. z still holds the previous
  // result, so this also shows that the output is written.
  mod_n25519(z, 0, nullptr);
  EXPECT_EQ(z[0] | z[1] | z[2] | z[3], 0u);
}

// x25519_sc_reduce and the multiply-add against Python's integers.
TEST(Curve25519Scalar, ReduceAndMaddAgainstPython) {
  std::string input;
  std::vector<Bytes> wide, a, b, c;
  for (int i = 0; i < 64; i++) {
    Bytes w = random_bytes(64);
    // The first rows are extremes: 2^512 - 1 and 0 for the reduction, then a = b = c = 2^256 - 1
    // in row 2. There a * b + c = 2^256 * (2^256 - 1), which still fits in 512 bits.
    if (i == 0) w.assign(64, 0xff);
    if (i == 1) w.assign(64, 0);
    wide.push_back(w);
    a.push_back(random_bytes(32));
    b.push_back(random_bytes(32));
    c.push_back(random_bytes(32));
    if (i == 2) a.back().assign(32, 0xff), b.back().assign(32, 0xff), c.back().assign(32, 0xff);
    input += to_hex(w) + " " + to_hex(a.back()) + " " + to_hex(b.back()) + " " +
             to_hex(c.back()) + "\n";
  }
  // One Python process handles all rows. It prints two results per input line, in order, so the
  // loop below pairs the nth line with index n.
  const std::string prog =
      "import sys\n"
      "L = 2**252 + 27742317777372353535851937790883648493\n"
      "le = lambda h: int.from_bytes(bytes.fromhex(h), 'little')\n"
      "for line in sys.stdin:\n"
      "  w, a, b, c = line.split()\n"
      "  print((le(w) % L).to_bytes(32, 'little').hex(), ((le(a)*le(b)+le(c)) % L).to_bytes(32, 'little').hex())\n";
  std::string out = quzlc_test::run_python(prog, input);
  std::stringstream ss(out);
  for (size_t i = 0; i < wide.size(); i++) {
    std::string want_r, want_m;
    ss >> want_r >> want_m;
    Bytes w = wide[i];
    // Reduces in place: the result replaces the first 32 bytes, and the check below shows the
    // upper 32 are left as they were.
    x25519_sc_reduce(w.data());
    EXPECT_EQ(to_hex(w.data(), 32), want_r) << i;
    EXPECT_EQ(Bytes(w.begin() + 32, w.end()), Bytes(wide[i].begin() + 32, wide[i].end()));
    uint64_t x[4], y[4], cc[4], z[4];
    // Copying bytes straight into limbs, and reading z back as bytes, matches Python's
    // little-endian output on a little-endian machine.
    memcpy(x, a[i].data(), 32);
    memcpy(y, b[i].data(), 32);
    memcpy(cc, c[i].data(), 32);
    quzlc::c25519::madd_n25519(z, x, y, cc);
    EXPECT_EQ(to_hex((uint8_t *)z, 32), want_m) << i;
  }
}

// ---- Constant time -----------------------------------------------------------

TEST(Curve25519ConstantTime, SharedSecretAndPublicValue) {
  uint8_t k[32], u[32], out[32];
  for (int i = 0; i < 32; i++) k[i] = (uint8_t)(i * 7 + 1), u[i] = (uint8_t)(i * 13 + 5);
  // Both inputs are marked secret, so the point arithmetic is checked for the peer's value as well
  // as for the scalar.
  CONSTTIME_SECRET(k, 32);
  CONSTTIME_SECRET(u, 32);
  int r = X25519(out, k, u);
  // The status is derived from secret data and EXPECT_EQ branches on it, so it has to be
  // declassified before the comparison.
  CONSTTIME_DECLASSIFY(&r, sizeof(r));
  CONSTTIME_DECLASSIFY(out, 32);
  EXPECT_EQ(r, 1);
  X25519_public_from_private(out, k);
  // Declassified again because the call above wrote new bytes derived from k.
  CONSTTIME_DECLASSIFY(out, 32);
}

TEST(Curve25519ConstantTime, Ed25519KeypairAndSign) {
  uint8_t seed[32], pub[32], priv[64], sig[64];
  for (int i = 0; i < 32; i++) seed[i] = (uint8_t)(i * 11 + 3);
  CONSTTIME_SECRET(seed, 32);
  ED25519_keypair_from_seed(pub, priv, seed);
  CONSTTIME_DECLASSIFY(pub, 32);
  // The public half is public; the seed stays secret.
  memcpy(priv + 32, pub, 32);
  // Overwrites priv's second half with the same bytes from the declassified pub, so the signer can
  // compare and hash the public key without touching marked data. Doing this before pub is
  // declassified would bring the mark back.
  const uint8_t msg[5] = {1, 2, 3, 4, 5};
  int r = ED25519_sign(sig, msg, sizeof(msg), priv);
  CONSTTIME_DECLASSIFY(&r, sizeof(r));
  CONSTTIME_DECLASSIFY(sig, 64);
  EXPECT_EQ(r, 1);
  // Signing is over, so the seed's mark can be lifted. Verification below takes just public values
  // and may branch on them.
  CONSTTIME_DECLASSIFY(priv, 64);
  EXPECT_EQ(1, ED25519_verify(msg, sizeof(msg), sig, pub));
}

TEST(Curve25519ConstantTime, ScalarReduceAndMadd) {
  uint8_t w[64];
  for (int i = 0; i < 64; i++) w[i] = (uint8_t)(i * 29 + 7);
  CONSTTIME_SECRET(w, 64);
  x25519_sc_reduce(w);
  uint64_t x[4], y[4], c[4], z[4];
  // The three operands are overlapping windows of w at offsets 0, 8 and 16, mixing reduced and
  // untouched bytes. The copies carry the secret mark along, so the multiply-add runs on marked
  // input. No values are compared here; the test against Python does that.
  memcpy(x, w, 32);
  memcpy(y, w + 8, 32);
  memcpy(c, w + 16, 32);
  quzlc::c25519::madd_n25519(z, x, y, c);
  CONSTTIME_DECLASSIFY(z, 32);
  CONSTTIME_DECLASSIFY(w, 64);
}

}  // namespace
