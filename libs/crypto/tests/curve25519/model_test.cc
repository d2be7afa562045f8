// Ed25519 in all three forms against a small model of RFC 8032 in Python's
// integers and hashlib (Ed25519ctx and Ed25519ph with non-empty contexts have
// no other oracle here: OpenSSL 3.0 and libsodium lack them).
#include <gtest/gtest.h>
#include <quzlc/curve25519.h>

#include <random>
#include <sstream>

#include "oracle.h"
#include "test_util.h"

using namespace c25519_test;

namespace {

// Reads one case per line as variant, seed, context and message in hex, and prints the public key
// and the signature. A "-" stands for an empty field, since split() would otherwise drop it and
// shift the rest. The table test reuses everything before the first "for line", so that text must
// not appear earlier than the main loop, and the helpers above it must work without the loop.
const char kModel[] = R"PY(
import sys, hashlib
p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
def inv(x): return pow(x, p - 2, p)
def add(P, Q):  # extended coordinates (X, Y, Z, T), RFC 8032 section 5.1.4
    A, B = (P[1] - P[0]) * (Q[1] - Q[0]) % p, (P[1] + P[0]) * (Q[1] + Q[0]) % p
    C, D = 2 * P[3] * Q[3] * d % p, 2 * P[2] * Q[2] % p
    E, F, G, H = B - A, D - C, D + C, B + A
    return (E * F % p, G * H % p, F * G % p, E * H % p)
def mul(k, P):
    R = (0, 1, 1, 0)
    while k:
        if k & 1: R = add(R, P)
        P = add(P, P); k >>= 1
    return R
By = 4 * inv(5) % p
def xrec(y):
    x2 = (y * y - 1) * inv(d * y * y + 1) % p
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p: x = x * pow(2, (p - 1) // 4, p) % p
    return p - x if x & 1 else x
B = (xrec(By), By, 1, xrec(By) * By % p)
def enc(P):
    zi = inv(P[2]); x, y = P[0] * zi % p, P[1] * zi % p
    return (y | ((x & 1) << 255)).to_bytes(32, 'little')
H = lambda b: hashlib.sha512(b).digest()
for line in sys.stdin:
    v, seed, ctx, msg = (line.split() + [''])[:4]
    seed, ctx, msg = bytes.fromhex(seed), bytes.fromhex(ctx if ctx != '-' else ''), bytes.fromhex(msg if msg != '-' else '')
    h = H(seed)
    a = int.from_bytes(h[:32], 'little') & ((1 << 254) - 8) | (1 << 254)
    A = enc(mul(a, B))
    if v == 'pure': dom = b''
    else: dom = b'SigEd25519 no Ed25519 collisions' + bytes([1 if v == 'ph' else 0, len(ctx)]) + ctx
    if v == 'ph': msg = H(msg)
    r = int.from_bytes(H(dom + h[32:] + msg), 'little') % L
    R = enc(mul(r, B))
    k = int.from_bytes(H(dom + R + A + msg), 'little') % L
    S = (r + k * a) % L
    print(A.hex(), (R + S.to_bytes(32, 'little')).hex())
)PY";

TEST(Ed25519Model, AllVariantsAgainstPython) {
  std::mt19937_64 rng(8032);
  auto rnd = [&](size_t n) {
    Bytes b(n);
    for (auto &x : b) x = (uint8_t)rng();
    return b;
  };
  struct Case {
    std::string variant;
    Bytes seed, ctx, msg;
  };
  std::vector<Case> cases;
  const char *variants[] = {"pure", "ctx", "ph"};
  // Cycles through the variants, which gives eight cases of each.
  for (int i = 0; i < 24; i++) {
    Case c;
    c.variant = variants[i % 3];
    c.seed = rnd(32);
    // Ed25519ctx gets 1 to 255 context bytes, never none; Ed25519ph gets 0 to 39, so an empty
    // context can occur there; the pure form takes no context.
    if (c.variant != "pure") c.ctx = rnd(c.variant == "ctx" ? 1 + rng() % 255 : rng() % 40);
    // Case 4 is a "ctx" case (4 % 3 = 1), so the longest context that the one-byte length in the
    // model can hold is tested for certain.
    if (i == 4) c.ctx = rnd(255);
    c.msg = rnd(rng() % 200);
    cases.push_back(c);
  }
  std::string input;
  for (const auto &c : cases) {
    input += c.variant + " " + to_hex(c.seed) + " " + (c.ctx.empty() ? "-" : to_hex(c.ctx)) + " " +
             (c.msg.empty() ? "-" : to_hex(c.msg)) + "\n";
  }
  // The model prints one line per case in input order, so answers are matched by position. Missing
  // output would leave the expected strings empty and fail the comparison.
  std::stringstream out(quzlc_test::run_python(kModel, input));
  for (const auto &c : cases) {
    std::string want_pub, want_sig;
    out >> want_pub >> want_sig;
    // The model and the library start from the same seed but derive their keys separately, so the
    // key derivation is checked before any signature.
    uint8_t pub[32], priv[64], sig[64];
    ED25519_keypair_from_seed(pub, priv, c.seed.data());
    EXPECT_EQ(to_hex(pub, 32), want_pub);
    int ok = 0, ver = 0;
    if (c.variant == "pure") {
      ok = ED25519_sign(sig, c.msg.data(), c.msg.size(), priv);
      ver = ED25519_verify(c.msg.data(), c.msg.size(), sig, pub);
    } else if (c.variant == "ctx") {
      ok = ED25519ctx_sign(sig, c.msg.data(), c.msg.size(), priv, c.ctx.data(), c.ctx.size());
      ver = ED25519ctx_verify(c.msg.data(), c.msg.size(), sig, pub, c.ctx.data(), c.ctx.size());
    } else {
      ok = ED25519ph_sign(sig, c.msg.data(), c.msg.size(), priv, c.ctx.data(), c.ctx.size());
      ver = ED25519ph_verify(c.msg.data(), c.msg.size(), sig, pub, c.ctx.data(), c.ctx.size());
    }
    // Asserted, because sig has no meaning if signing failed. Signatures are deterministic, so the
    // bytes can be compared with the model's; verification alone would accept a different valid
    // nonce.
    ASSERT_EQ(ok, 1) << c.variant;
    EXPECT_EQ(ver, 1) << c.variant;
    EXPECT_EQ(to_hex(sig, 64), want_sig) << c.variant << " ctx " << c.ctx.size();
  }
}

}  // namespace

namespace {

// Every entry of the base-point table, reached alone: the scalar (j + 1) 256^i
// selects row i, entry j (entry 8 through its negation and a carry).
TEST(Curve25519Tables, BaseTableEntriesMatchTheirRule) {
  std::string input;
  std::vector<Bytes> scalars;
  for (int i = 0; i < 32; i++) {
    for (int j = 0; j < 8; j++) {
      Bytes s(32, 0);
      // One nonzero byte at position i gives the scalar (j + 1) 256^i. With i = 2 and j = 4 that
      // is 5 * 65536 = 327680; the largest, 8 * 256^31, is 2^251.
      s[i] = (uint8_t)(j + 1);
      scalars.push_back(s);
      input += to_hex(s) + "\n";
    }
  }
  // Keeps the model's definitions and replaces its main loop with one that multiplies B by each
  // scalar as given, with no hashing or clamping.
  const std::string prog = std::string(kModel).substr(0, std::string(kModel).find("for line")) +
      "for line in sys.stdin:\n"
      "    print(enc(mul(int.from_bytes(bytes.fromhex(line.strip()), 'little'), B)).hex())\n";
  std::stringstream out(quzlc_test::run_python(prog, input));
  for (size_t n = 0; n < scalars.size(); n++) {
    std::string want;
    out >> want;
    uint8_t pub[32];
    // Takes the scalar bytes directly, which is what lets a single table entry be picked out.
    ed25519_public_key_from_hashed_seed_nohw(pub, scalars[n].data());
    // Scalars were added row by row, so n = 8 i + j: n = 20 reports row 2, entry 4.
    EXPECT_EQ(to_hex(pub, 32), want) << "row " << n / 8 << " entry " << n % 8;
  }
}

}  // namespace
