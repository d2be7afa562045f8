// ML-DSA through the envelope against the committed vectors of an
// independent implementation (tests/mldsa/vectors/oracle.txt), and the
// ML-DSA member's errors.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <quzlc/bytestring.h>
#include <quzlc/evp.h>
#include <quzlc/pqdsa.h>

#include "evp_test_util.h"
#include "vectors.h"

namespace {

using evp_test::Bytes;
using evp_test::LastReason;
using evp_test::UniqueMdCtx;
using evp_test::UniquePkey;
using evp_test::UniquePkeyCtx;

// Splits each line into words at white space and drops empty lines. The test reads word 0 as the
// row kind, 1 as the parameter set and 2 as the seed. Word 3 is the public key in key rows; in the
// others it is the message, followed by the context at 4, the signature at 6 and a non-matching
// context at 7.
std::vector<std::vector<std::string>> MldsaRows() {
  std::ifstream in(QUZLC_EVP_MLDSA_VECTORS);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ss(line);
    std::vector<std::string> f;
    for (std::string w; ss >> w;) f.push_back(w);
    if (!f.empty()) rows.push_back(f);
  }
  return rows;
}

// Splitting at white space can't yield an empty word, so the file writes an empty value as "-".
Bytes MldsaHex(const std::string &h) { return h == "-" ? Bytes() : quzlc_test::from_hex(h); }

// Only "44" and "65" are matched; any other text gives 996.
int MldsaNid(const std::string &n) { return n == "44" ? 994 : n == "65" ? 995 : 996; }

// Verifies in one shot and returns false for any failure, setup included. Callers that expect a
// bad signature therefore check the error reason as well.
bool MldsaVerify(EVP_PKEY *key, const Bytes &sig, const Bytes &msg, const Bytes &context) {
  UniqueMdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX *pctx = nullptr;
  if (!EVP_DigestVerifyInit(md.get(), &pctx, nullptr, nullptr, key)) return false;
  // The context has to be set between init and verify. pctx belongs to md and must not be freed
  // here. An empty context is left unset, which is the default.
  if (!context.empty() &&
      !EVP_PKEY_CTX_set_signature_context(pctx, context.data(), context.size())) {
    return false;
  }
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

TEST(EvpMldsa, KeysAndSignaturesOfTheIndependentImplementation) {
  int keys = 0, sigs = 0;
  for (const auto &row : MldsaRows()) {
    const int nid = MldsaNid(row[1]);
    const Bytes seed = MldsaHex(row[2]);
    UniquePkey key(EVP_PKEY_pqdsa_new_raw_private_key(nid, seed.data(), seed.size()));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_pqdsa_get_type(key.get()), nid);
    size_t pk_len = 0;
    ASSERT_TRUE(EVP_PKEY_get_raw_public_key(key.get(), nullptr, &pk_len));
    Bytes pk(pk_len);
    ASSERT_TRUE(EVP_PKEY_get_raw_public_key(key.get(), pk.data(), &pk_len));
    // This key holds the public half only, so the verifications below can't lean on the private
    // key.
    UniquePkey pub(EVP_PKEY_pqdsa_new_raw_public_key(nid, pk.data(), pk.size()));
    ASSERT_TRUE(pub);
    if (row[0] == "key") {
      EXPECT_EQ(pk, MldsaHex(row[3]));
      // The expanded private key gives the same public key.
      size_t sk_len = 0;
      ASSERT_TRUE(EVP_PKEY_get_raw_private_key(key.get(), nullptr, &sk_len));
      Bytes sk(sk_len);
      ASSERT_TRUE(EVP_PKEY_get_raw_private_key(key.get(), sk.data(), &sk_len));
      // The same function takes either the seed or the expanded key, and it has only the length to
      // tell them apart.
      UniquePkey expanded(EVP_PKEY_pqdsa_new_raw_private_key(nid, sk.data(), sk.size()));
      ASSERT_TRUE(expanded);
      EXPECT_EQ(EVP_PKEY_cmp(expanded.get(), pub.get()), 1);
      // The seed comes back from the key made from it; the expanded key and
      // the public key have none.
      Bytes seed_back(32);
      size_t seed_len = seed_back.size();
      ASSERT_TRUE(EVP_PKEY_get_private_seed(key.get(), seed_back.data(), &seed_len));
      EXPECT_EQ(seed_back, seed);
      seed_len = 31;
      EXPECT_FALSE(EVP_PKEY_get_private_seed(key.get(), seed_back.data(), &seed_len));
      EXPECT_EQ(LastReason(), EVP_R_BUFFER_TOO_SMALL);
      // Set back to 32, so that the next two refusals come from the kind of key and not from a
      // short buffer.
      seed_len = seed_back.size();
      EXPECT_FALSE(EVP_PKEY_get_private_seed(expanded.get(), seed_back.data(), &seed_len));
      EXPECT_EQ(LastReason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
      EXPECT_FALSE(EVP_PKEY_get_private_seed(pub.get(), seed_back.data(), &seed_len));
      EXPECT_EQ(LastReason(), EVP_R_NOT_A_PRIVATE_KEY);
      // SubjectPublicKeyInfo round trip with the parameter set's identifier.
      CBB cbb;
      CBB_init(&cbb, 0);
      ASSERT_TRUE(EVP_marshal_public_key(&cbb, pub.get()));
      const Bytes spki = evp_test::CbbBytes(&cbb);
      CBS cbs;
      CBS_init(&cbs, spki.data(), spki.size());
      UniquePkey back(EVP_parse_public_key(&cbs));
      ASSERT_TRUE(back);
      EXPECT_EQ(EVP_PKEY_pqdsa_get_type(back.get()), nid);
      EXPECT_EQ(EVP_PKEY_cmp(back.get(), pub.get()), 1);
      keys++;
      continue;
    }
    const Bytes msg = MldsaHex(row[3]), context = MldsaHex(row[4]), want = MldsaHex(row[6]);
    const Bytes other = MldsaHex(row[7]);
    EXPECT_TRUE(MldsaVerify(pub.get(), want, msg, context));
    // The signature is bound to its context: with the same key and message, another context must
    // make it invalid.
    EXPECT_FALSE(MldsaVerify(pub.get(), want, msg, other));
    EXPECT_EQ(LastReason(), EVP_R_INVALID_SIGNATURE);
    // Our own signature over the same message and context verifies.
    UniqueMdCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    ASSERT_TRUE(EVP_DigestSignInit(md.get(), &pctx, nullptr, nullptr, key.get()));
    if (!context.empty()) {
      ASSERT_TRUE(EVP_PKEY_CTX_set_signature_context(pctx, context.data(), context.size()));
    }
    size_t sig_len = 0;
    ASSERT_TRUE(EVP_DigestSign(md.get(), nullptr, &sig_len, msg.data(), msg.size()));
    EXPECT_EQ(sig_len, want.size());
    Bytes sig(sig_len);
    // The length query before this doesn't use up the context, so the same md can go on to sign.
    ASSERT_TRUE(EVP_DigestSign(md.get(), sig.data(), &sig_len, msg.data(), msg.size()));
    // ML-DSA signing may be randomised, so the new signature is checked by verifying it and not by
    // comparing it with the vector's bytes.
    EXPECT_TRUE(MldsaVerify(pub.get(), sig, msg, context));
    sigs++;
  }
  // The exact counts catch a vector file that is missing or cut short, for which the loop would
  // otherwise pass with few rows or none. They have to change along with the file.
  EXPECT_EQ(keys, 9);
  EXPECT_EQ(sigs, 24);
}

TEST(EvpMldsa, MemberErrors) {
  UniquePkeyCtx gen(EVP_PKEY_CTX_new_id(EVP_PKEY_PQDSA, nullptr));
  ASSERT_TRUE(EVP_PKEY_keygen_init(gen.get()));
  EVP_PKEY *raw = nullptr;
  EXPECT_FALSE(EVP_PKEY_keygen(gen.get(), &raw));
  EXPECT_EQ(LastReason(), EVP_R_NO_PARAMETERS_SET);
  ASSERT_TRUE(EVP_PKEY_CTX_pqdsa_set_params(gen.get(), NID_MLDSA65));
  ASSERT_TRUE(EVP_PKEY_keygen(gen.get(), &raw));
  UniquePkey key(raw);
  static const uint8_t kSeed[64] = {1};
  // 64 bytes is neither the 32-byte seed nor the length of an expanded key.
  EXPECT_EQ(EVP_PKEY_pqdsa_new_raw_private_key(NID_MLDSA65, kSeed, 64), nullptr);
  EXPECT_EQ(LastReason(), EVP_R_INVALID_BUFFER_SIZE);

  // Digest signing with ML-DSA takes no digest.
  UniqueMdCtx md(EVP_MD_CTX_new());
  // ML-DSA hashes the message itself, so naming a digest is an error and init must be given null.
  EXPECT_FALSE(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()));
  EXPECT_EQ(LastReason(), EVP_R_COMMAND_NOT_SUPPORTED);

  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // As with KEM keys, a context made from a key takes its parameter set from that key and refuses
  // to have it set, even to the same value.
  EXPECT_FALSE(EVP_PKEY_CTX_pqdsa_set_params(ctx.get(), NID_MLDSA65));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_OPERATION);
  ASSERT_TRUE(EVP_PKEY_sign_init(ctx.get()));
  size_t len = 0;
  uint8_t mu[64] = {0};
  ASSERT_TRUE(EVP_PKEY_sign(ctx.get(), nullptr, &len, mu, 64));
  EXPECT_EQ(len, 3309u);
  Bytes sig(3309);
  len = 3308;
  EXPECT_FALSE(EVP_PKEY_sign(ctx.get(), sig.data(), &len, mu, 64));
  EXPECT_EQ(LastReason(), EVP_R_BUFFER_TOO_SMALL);
  len = sig.size();
  // len is back at full capacity, so the refusal concerns the input: this form signs a 64-byte mu
  // and accepts no other length.
  EXPECT_FALSE(EVP_PKEY_sign(ctx.get(), sig.data(), &len, mu, 63));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_BUFFER_SIZE);
  ASSERT_TRUE(EVP_PKEY_sign(ctx.get(), sig.data(), &len, mu, 64));
  UniquePkeyCtx vctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_TRUE(EVP_PKEY_verify_init(vctx.get()));
  EXPECT_TRUE(EVP_PKEY_verify(vctx.get(), sig.data(), len, mu, 64));
  // Flipping one bit of mu is enough to make the signature invalid.
  mu[0] ^= 1;
  EXPECT_FALSE(EVP_PKEY_verify(vctx.get(), sig.data(), len, mu, 64));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_SIGNATURE);

  // The context string: 255 bytes, not 256; none reads as (null, 0); with
  // one set the external-mu form is refused.
  const uint8_t *got = reinterpret_cast<const uint8_t *>(1);
  // got and got_len start with values the call would not return, so the checks show that both
  // outputs are really written when no context is set.
  size_t got_len = 7;
  ASSERT_TRUE(EVP_PKEY_CTX_get0_signature_context(ctx.get(), &got, &got_len));
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(got_len, 0u);
  Bytes context(256, 'c');
  EXPECT_FALSE(EVP_PKEY_CTX_set_signature_context(ctx.get(), context.data(), 256));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_PARAMETERS);
  // The refused 256-byte attempt must not block a valid one; 255 is the longest context ML-DSA
  // allows.
  ASSERT_TRUE(EVP_PKEY_CTX_set_signature_context(ctx.get(), context.data(), 255));
  ASSERT_TRUE(EVP_PKEY_CTX_get0_signature_context(ctx.get(), &got, &got_len));
  EXPECT_EQ(got_len, 255u);
  len = sig.size();
  // The same call succeeded before the context was set. In ML-DSA the context is already hashed
  // into mu, so it can't be applied to a mu computed by the caller, and the call is refused
  // instead of ignoring the context.
  EXPECT_FALSE(EVP_PKEY_sign(ctx.get(), sig.data(), &len, mu, 64));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_OPERATION);
}

}  // namespace
