// ML-KEM through the envelope against the committed vectors of an
// independent implementation (tests/mlkem/*.txt), and the KEM member's
// length and state errors.
#include <string.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <quzlc/bytestring.h>
#include <quzlc/evp.h>
#include <quzlc/kem.h>

#include "evp_test_util.h"
#include "vectors.h"

namespace {

using evp_test::Bytes;
using evp_test::FirstError;
using evp_test::LastReason;
using evp_test::UniquePkey;
using evp_test::UniquePkeyCtx;

using KemRecord = std::map<std::string, Bytes>;

// "name = hex" lines, records separated by blank lines, '#' comments.
std::vector<KemRecord> KemReadRecords(const std::string &path) {
  // A file that can't be opened makes the first getline fail, so the result is an empty vector.
  // The caller has to check for that.
  std::ifstream in(path);
  std::vector<KemRecord> out;
  KemRecord cur;
  for (std::string line; std::getline(in, line);) {
    // A blank line or a comment ends the record being built, so a comment between two fields would
    // split one record in two. Runs of such lines add nothing, because cur is empty after the
    // first.
    if (line.empty() || line[0] == '#') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from map is left in an unspecified state; clearing it gives the next record a
      // known empty start.
      cur.clear();
      continue;
    }
    const size_t eq = line.find(" = ");
    // The comparison covers the whole name before the separator, so only the exact name bad_pos is
    // dropped, before its value can reach from_hex. Lines with no " = " are skipped too.
    if (eq == std::string::npos || line.compare(0, eq, "bad_pos") == 0) continue;
    // The value starts three characters past eq, behind " = ". For "m = 0a", eq is 1, the name is
    // "m" and the value is read from index 4. A name repeated within a record overwrites the
    // earlier value.
    cur[line.substr(0, eq)] = quzlc_test::from_hex(line.substr(eq + 3));
  }
  // The last record is stored here when the file doesn't end in a blank line.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// One row per parameter set: the vector file to read, the identifier used to generate and import
// keys, and the ciphertext length that the length query must report.
struct KemSet {
  const char *file;
  int nid;
  size_t ct_len;
};

class EvpKemVectors : public testing::TestWithParam<KemSet> {};

TEST_P(EvpKemVectors, MatchTheIndependentImplementation) {
  const KemSet &set = GetParam();
  const auto records = KemReadRecords(std::string(QUZLC_EVP_MLKEM_VECTORS_DIR "/") + set.file);
  // Without this check a missing or empty vector file would let the loop run zero times and the
  // test pass.
  ASSERT_GE(records.size(), 1u);
  for (const KemRecord &r : records) {
    UniquePkeyCtx gen(EVP_PKEY_CTX_new_id(EVP_PKEY_KEM, nullptr));
    ASSERT_TRUE(gen);
    // The parameter set is chosen before keygen_init here, while the tests further down choose it
    // after. Both orders have to work.
    ASSERT_TRUE(EVP_PKEY_CTX_kem_set_params(gen.get(), set.nid));
    ASSERT_TRUE(EVP_PKEY_keygen_init(gen.get()));
    size_t seed_len = 0;
    // With no output and no seed the call only reports the seed length. The 64 it stores in
    // seed_len is then passed on as the length of the real seed.
    ASSERT_TRUE(EVP_PKEY_keygen_deterministic(gen.get(), nullptr, nullptr, &seed_len));
    ASSERT_EQ(seed_len, 64u);
    EVP_PKEY *raw = nullptr;
    // at() throws on a missing name, so an incomplete record can't pass as one with empty values.
    const Bytes &seed = r.at("seed");
    ASSERT_TRUE(EVP_PKEY_keygen_deterministic(gen.get(), &raw, seed.data(), &seed_len));
    // The wrapper takes ownership before any further assertion can leave the test early and leak
    // the key.
    UniquePkey key(raw);
    EXPECT_EQ(EVP_PKEY_kem_get_type(key.get()), set.nid);
    Bytes ek(r.at("ek").size()), dk(r.at("dk").size());
    // len goes in as the buffer's capacity. It is set again before the private key is read, since
    // the two encodings differ in length.
    size_t len = ek.size();
    ASSERT_TRUE(EVP_PKEY_get_raw_public_key(key.get(), ek.data(), &len));
    EXPECT_EQ(ek, r.at("ek"));
    len = dk.size();
    ASSERT_TRUE(EVP_PKEY_get_raw_private_key(key.get(), dk.data(), &len));
    EXPECT_EQ(dk, r.at("dk"));

    // Encapsulation to the vector's public key from the vector's m.
    UniquePkey pub(EVP_PKEY_kem_new_raw_public_key(set.nid, ek.data(), ek.size()));
    ASSERT_TRUE(pub);
    UniquePkeyCtx enc(EVP_PKEY_CTX_new(pub.get(), nullptr));
    size_t ct_len = 0, ss_len = 0, m_len = 0;
    // All three buffers are null, so this asks for all three lengths at once. The answers size the
    // buffers below and are the lengths handed to the real call.
    ASSERT_TRUE(EVP_PKEY_encapsulate_deterministic(enc.get(), nullptr, &ct_len, nullptr, &ss_len,
                                                   nullptr, &m_len));
    EXPECT_EQ(ct_len, set.ct_len);
    EXPECT_EQ(ss_len, 32u);
    EXPECT_EQ(m_len, 32u);
    Bytes ct(ct_len), ss(ss_len);
    // Encapsulation normally draws m at random. Passing the vector's m fixes the result, which is
    // why ciphertext and secret can be compared byte for byte.
    ASSERT_TRUE(EVP_PKEY_encapsulate_deterministic(enc.get(), ct.data(), &ct_len, ss.data(),
                                                   &ss_len, r.at("m").data(), &m_len));
    EXPECT_EQ(ct, r.at("ct"));
    EXPECT_EQ(ss, r.at("ss"));

    // Decapsulation of the vector's ciphertexts, good and tampered.
    UniquePkey sec(EVP_PKEY_kem_new_raw_secret_key(set.nid, dk.data(), dk.size()));
    // This key was imported from the secret encoding alone, so decapsulation has to work without a
    // separately supplied public half.
    UniquePkeyCtx dec(EVP_PKEY_CTX_new(sec.get(), nullptr));
    Bytes back(32);
    ss_len = back.size();
    ASSERT_TRUE(EVP_PKEY_decapsulate(dec.get(), back.data(), &ss_len, r.at("ct").data(),
                                     r.at("ct").size()));
    EXPECT_EQ(back, r.at("ss"));
    // ML-KEM rejects implicitly: for a tampered ciphertext of the right length the call still
    // succeeds and returns a secret derived from the secret key and the ciphertext. The caller
    // sees no error, only a value that differs from the sender's, here bad_ss.
    ASSERT_TRUE(EVP_PKEY_decapsulate(dec.get(), back.data(), &ss_len, r.at("bad_ct").data(),
                                     r.at("bad_ct").size()));
    EXPECT_EQ(back, r.at("bad_ss"));

    // The public key's SubjectPublicKeyInfo reads back to the same bytes.
    CBB cbb;
    CBB_init(&cbb, 0);
    ASSERT_TRUE(EVP_marshal_public_key(&cbb, pub.get()));
    const Bytes spki = evp_test::CbbBytes(&cbb);
    CBS cbs;
    CBS_init(&cbs, spki.data(), spki.size());
    UniquePkey reread(EVP_parse_public_key(&cbs));
    ASSERT_TRUE(reread);
    // A result of 1 means equal, so the test compares with 1 rather than testing for non-zero:
    // negative results exist too.
    EXPECT_EQ(EVP_PKEY_cmp(reread.get(), pub.get()), 1);
    // The parser is given nothing but the bytes, so the parameter set must have been recovered
    // from the encoded algorithm identifier.
    EXPECT_EQ(EVP_PKEY_kem_get_type(reread.get()), set.nid);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, EvpKemVectors,
                         testing::Values(KemSet{"mlkem512.txt", NID_MLKEM512, 768},
                                         KemSet{"mlkem768.txt", NID_MLKEM768, 1088},
                                         KemSet{"mlkem1024.txt", NID_MLKEM1024, 1568}));

// One generation context is taken through each refusal and then used successfully, which also
// shows that a failed call leaves it usable.
TEST(EvpKem, LengthAndStateErrors) {
  UniquePkeyCtx gen(EVP_PKEY_CTX_new_id(EVP_PKEY_KEM, nullptr));
  ASSERT_TRUE(EVP_PKEY_keygen_init(gen.get()));
  EVP_PKEY *raw = nullptr;
  EXPECT_FALSE(EVP_PKEY_keygen(gen.get(), &raw));
  EXPECT_EQ(LastReason(), EVP_R_NO_PARAMETERS_SET);
  size_t seed_len = 0;
  EXPECT_FALSE(EVP_PKEY_keygen_deterministic(gen.get(), nullptr, nullptr, &seed_len));
  EXPECT_EQ(LastReason(), EVP_R_NO_PARAMETERS_SET);
  // An unsupported identifier is refused, and the valid one set straight afterwards must still be
  // accepted.
  EXPECT_FALSE(EVP_PKEY_CTX_kem_set_params(gen.get(), 991));
  EXPECT_EQ(LastReason(), EVP_R_UNSUPPORTED_ALGORITHM);
  ASSERT_TRUE(EVP_PKEY_CTX_kem_set_params(gen.get(), NID_MLKEM768));
  // Only the first byte is 7; the initialiser leaves the other 63 at zero.
  uint8_t seed[64] = {7};
  seed_len = 63;
  EXPECT_FALSE(EVP_PKEY_keygen_deterministic(gen.get(), &raw, seed, &seed_len));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_PARAMETERS);
  // The refused call must not hand out a key. The null also matters for the random generation
  // below, which reuses raw as its output.
  EXPECT_EQ(raw, nullptr);
  seed_len = 64;
  EVP_PKEY *a = nullptr, *b = nullptr;
  // The same context and seed are used twice, so the two keys must be separate objects that
  // compare equal.
  ASSERT_TRUE(EVP_PKEY_keygen_deterministic(gen.get(), &a, seed, &seed_len));
  ASSERT_TRUE(EVP_PKEY_keygen_deterministic(gen.get(), &b, seed, &seed_len));
  UniquePkey ka(a), kb(b);
  EXPECT_EQ(EVP_PKEY_cmp(ka.get(), kb.get()), 1);
  // The random form on the same context must not repeat the seeded key, so the comparison below
  // expects 0.
  ASSERT_TRUE(EVP_PKEY_keygen(gen.get(), &raw));
  UniquePkey random_key(raw);
  EXPECT_EQ(EVP_PKEY_cmp(ka.get(), random_key.get()), 0);

  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(ka.get(), nullptr));
  // This context was made from an existing key, which already fixes the parameter set. Setting it
  // is refused even when the set named is the key's own.
  EXPECT_FALSE(EVP_PKEY_CTX_kem_set_params(ctx.get(), NID_MLKEM768));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_OPERATION);
  size_t ct_len = 0, ss_len = 0;
  ASSERT_TRUE(EVP_PKEY_encapsulate(ctx.get(), nullptr, &ct_len, nullptr, &ss_len));
  EXPECT_EQ(ct_len, 1088u);
  EXPECT_EQ(ss_len, 32u);
  Bytes ct(1088), ss(32), back(32);
  // One byte less than the 1088 an ML-KEM-768 ciphertext needs. ss_len still holds the 32 from the
  // query, so only the ciphertext buffer is at fault.
  ct_len = 1087;
  EXPECT_FALSE(EVP_PKEY_encapsulate(ctx.get(), ct.data(), &ct_len, ss.data(), &ss_len));
  EXPECT_EQ(LastReason(), EVP_R_BUFFER_TOO_SMALL);
  // ct_len has not been set back to the full size, yet the reported reason is the missing secret
  // buffer. Presence is therefore checked before size.
  EXPECT_FALSE(EVP_PKEY_encapsulate(ctx.get(), ct.data(), &ct_len, nullptr, &ss_len));
  EXPECT_EQ(LastReason(), EVP_R_MISSING_PARAMETERS);
  ct_len = ct.size();
  ASSERT_TRUE(EVP_PKEY_encapsulate(ctx.get(), ct.data(), &ct_len, ss.data(), &ss_len));
  size_t back_len = back.size();
  ASSERT_TRUE(EVP_PKEY_decapsulate(ctx.get(), back.data(), &back_len, ct.data(), ct.size()));
  EXPECT_EQ(back, ss);
  // A tampered ciphertext of the right size gives another secret, no error.
  ct[5] ^= 1;
  // ct keeps the flipped bit from here on. That does no harm, because the later decapsulations are
  // expected to fail on length or on a missing key half, whatever the content.
  ASSERT_TRUE(EVP_PKEY_decapsulate(ctx.get(), back.data(), &back_len, ct.data(), ct.size()));
  EXPECT_NE(back, ss);
  EXPECT_FALSE(EVP_PKEY_decapsulate(ctx.get(), back.data(), &back_len, ct.data(), 1087));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_BUFFER_SIZE);

  // Keys holding one half only.
  Bytes ek(1184), dk(2400);
  size_t len = ek.size();
  ASSERT_TRUE(EVP_PKEY_get_raw_public_key(ka.get(), ek.data(), &len));
  len = dk.size();
  ASSERT_TRUE(EVP_PKEY_get_raw_private_key(ka.get(), dk.data(), &len));
  // One byte short of the 1184-byte public key. Import returns null, so there is nothing to free.
  EXPECT_EQ(EVP_PKEY_kem_new_raw_public_key(NID_MLKEM768, ek.data(), 1183), nullptr);
  EXPECT_EQ(LastReason(), EVP_R_INVALID_BUFFER_SIZE);
  UniquePkey pub_only(EVP_PKEY_kem_new_raw_public_key(NID_MLKEM768, ek.data(), ek.size()));
  UniquePkey sec_only(EVP_PKEY_kem_new_raw_secret_key(NID_MLKEM768, dk.data(), dk.size()));
  UniquePkeyCtx pub_ctx(EVP_PKEY_CTX_new(pub_only.get(), nullptr));
  UniquePkeyCtx sec_ctx(EVP_PKEY_CTX_new(sec_only.get(), nullptr));
  back_len = back.size();
  // The ciphertext length and the output buffer are both right, so the only possible cause is the
  // missing secret half.
  EXPECT_FALSE(EVP_PKEY_decapsulate(pub_ctx.get(), back.data(), &back_len, ct.data(), ct.size()));
  EXPECT_EQ(LastReason(), EVP_R_NO_KEY_SET);
  ct_len = ct.size();
  ss_len = ss.size();
  // An ML-KEM secret key embeds the public key, but importing the secret encoding alone doesn't
  // make it available for encapsulation.
  EXPECT_FALSE(EVP_PKEY_encapsulate(sec_ctx.get(), ct.data(), &ct_len, ss.data(), &ss_len));
  EXPECT_EQ(LastReason(), EVP_R_NO_KEY_SET);
  // A decapsulation with a 512 key of a 768-sized ciphertext.
  UniquePkeyCtx gen512(EVP_PKEY_CTX_new_id(EVP_PKEY_KEM, nullptr));
  ASSERT_TRUE(EVP_PKEY_keygen_init(gen512.get()));
  ASSERT_TRUE(EVP_PKEY_CTX_kem_set_params(gen512.get(), NID_MLKEM512));
  // raw still points to the key that random_key owns. Clearing it makes keygen produce a new key
  // instead of working on that one, and keeps k512 from owning the same pointer.
  raw = nullptr;
  ASSERT_TRUE(EVP_PKEY_keygen(gen512.get(), &raw));
  UniquePkey k512(raw);
  UniquePkeyCtx ctx512(EVP_PKEY_CTX_new(k512.get(), nullptr));
  // ct has 1088 bytes while ML-KEM-512 expects 768. The length is checked against the key's own
  // parameter set.
  EXPECT_FALSE(EVP_PKEY_decapsulate(ctx512.get(), back.data(), &back_len, ct.data(), ct.size()));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_BUFFER_SIZE);
}

// Deterministic encapsulation checks the three length pointers before the
// buffers, wants all three buffers or none, and leaves the lengths as given
// whenever it fails.
TEST(EvpKem, DeterministicEncapsulationArgumentOrder) {
  UniquePkeyCtx gen(EVP_PKEY_CTX_new_id(EVP_PKEY_KEM, nullptr));
  ASSERT_TRUE(EVP_PKEY_keygen_init(gen.get()));
  ASSERT_TRUE(EVP_PKEY_CTX_kem_set_params(gen.get(), NID_MLKEM768));
  EVP_PKEY *raw = nullptr;
  ASSERT_TRUE(EVP_PKEY_keygen(gen.get(), &raw));
  UniquePkey key(raw);
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  Bytes ct(1088), ss(32), seed(32, 9);
  // Each row says which pointers are passed and what the length variables hold beforehand. The
  // sizes are filled in even where the pointer is withheld, so the loop can compare them
  // afterwards in every failing case.
  struct Case {
    const char *what;
    bool ct, ss, seed;           // buffers given
    bool ct_len, ss_len, m_len;  // length pointers given
    size_t ct_size, ss_size, m_size;
    // Library and reason code. The loop tests only the first member, so a library code of 0 marks
    // a row that must succeed.
    std::pair<int, int> error;   // {0, 0}: success
  };
  const std::pair<int, int> kNull = evp_test::Err(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
  // Several rows break more than one rule to pin the order of checks. In "seed only" the sizes 5
  // and 6 are also too small, yet the missing buffers are reported. Those odd values also make any
  // write to the lengths visible.
  const Case cases[] = {
      {"no ciphertext length", false, false, false, false, true, true, 0, 0, 0, kNull},
      {"no secret length", false, false, false, true, false, true, 0, 0, 0, kNull},
      {"no seed length", false, false, false, true, true, false, 0, 0, 0, kNull},
      {"buffers, no ciphertext length", true, true, true, false, true, true, 0, 32, 32, kNull},
      {"lengths asked", false, false, false, true, true, true, 0, 0, 0, {0, 0}},
      {"seed only", false, false, true, true, true, true, 5, 6, 32,
       evp_test::Err(ERR_LIB_EVP, EVP_R_MISSING_PARAMETERS)},
      {"no seed", true, true, false, true, true, true, 1088, 32, 32,
       evp_test::Err(ERR_LIB_EVP, EVP_R_MISSING_PARAMETERS)},
      {"short ciphertext buffer", true, true, true, true, true, true, 1087, 32, 32,
       evp_test::Err(ERR_LIB_EVP, EVP_R_BUFFER_TOO_SMALL)},
      {"seed of 31 bytes", true, true, true, true, true, true, 1088, 32, 31,
       evp_test::Err(ERR_LIB_EVP, EVP_R_INVALID_PARAMETERS)},
      {"all given", true, true, true, true, true, true, 1088, 32, 32, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Errors left by the previous row must not be taken for this row's.
    ERR_clear_error();
    // The call works on copies, so the row keeps the starting values for the comparison at the
    // end.
    size_t ct_len = c.ct_size, ss_len = c.ss_size, m_len = c.m_size;
    const int ok = EVP_PKEY_encapsulate_deterministic(
        ctx.get(), c.ct ? ct.data() : nullptr, c.ct_len ? &ct_len : nullptr, c.ss ? ss.data() : nullptr,
        c.ss_len ? &ss_len : nullptr, c.seed ? seed.data() : nullptr, c.m_len ? &m_len : nullptr);
    // Both successful rows end with the same lengths. "lengths asked" gets from 0, 0, 0 to 1088,
    // 32, 32, while "all given" starts with those values and keeps them.
    if (c.error.first == 0) {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(ct_len, 1088u);
      EXPECT_EQ(ss_len, 32u);
      EXPECT_EQ(m_len, 32u);
      continue;
    }
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(FirstError(), c.error);
    // A failed call must not touch the lengths: after "short ciphertext buffer" ct_len is still
    // 1087, not the 1088 that was needed.
    EXPECT_EQ(ct_len, c.ct_size);
    EXPECT_EQ(ss_len, c.ss_size);
    EXPECT_EQ(m_len, c.m_size);
  }
}

}  // namespace

namespace {

// Builds a key from a seed of 64 equal bytes, so the same nid and seed_byte give the same key
// every time and different bytes give unrelated pairs. Any failing step returns null, which
// callers can assert on.
UniquePkey KemGenerate(int nid, uint8_t seed_byte) {
  UniquePkeyCtx gen(EVP_PKEY_CTX_new_id(EVP_PKEY_KEM, nullptr));
  EVP_PKEY *raw = nullptr;
  uint8_t seed[64];
  memset(seed, seed_byte, sizeof(seed));
  size_t seed_len = sizeof(seed);
  if (!EVP_PKEY_keygen_init(gen.get()) || !EVP_PKEY_CTX_kem_set_params(gen.get(), nid) ||
      !EVP_PKEY_keygen_deterministic(gen.get(), &raw, seed, &seed_len)) {
    return nullptr;
  }
  return UniquePkey(raw);
}

// Reads one half of a key with the usual two calls, first for the length and then for the bytes.
// Both getters share one signature, so a single pointer serves for either half. Failure gives an
// empty result.
Bytes KemRaw(const EVP_PKEY *pkey, bool secret) {
  size_t len = 0;
  auto get = secret ? EVP_PKEY_get_raw_private_key : EVP_PKEY_get_raw_public_key;
  if (!get(pkey, nullptr, &len)) return {};
  Bytes out(len);
  if (!get(pkey, out.data(), &len)) return {};
  return out;
}

// One way to damage a key pair and the verdict expected from the checks. mangle is a plain
// function pointer, so the lambdas assigned to it can't capture; all they need comes in as
// arguments.
struct KemCheckCase {
  const char *name;
  // Changes the halves of a valid pair (a second valid pair at hand).
  void (*mangle)(Bytes &ek, Bytes &dk, const Bytes &other_ek, const Bytes &other_dk);
  // Selects the import function and also which checks run. When false, dk is never imported, so
  // changing it would have no effect.
  bool with_secret;
  int reason;  // 0: the key is valid
};

}  // namespace

// The key check's steps: encoding of the public key, the hash the secret
// key embeds, and the pairwise test that catches halves of different pairs.
TEST(EvpKem, KeyCheckStepsAndReasons) {
  // Each damaged row is meant to be caught at a particular step. In "halves of two pairs" both
  // halves are well formed and the secret key's hash matches its own embedded public key, so only
  // the pairwise test can notice.
  const KemCheckCase cases[] = {
      {"valid pair", [](Bytes &, Bytes &, const Bytes &, const Bytes &) {}, true, 0},
      {"public key alone", [](Bytes &, Bytes &, const Bytes &, const Bytes &) {}, false, 0},
      // The first 12-bit coefficient becomes 4095, not below q = 3329.
      {"public coefficient out of range",
       [](Bytes &ek, Bytes &, const Bytes &, const Bytes &) {
         // Coefficients are packed little-endian in 12 bits: the first takes all of byte 0 and the
         // low four bits of byte 1, giving 0xff + 0xf00 = 4095. The OR in the next line leaves the
         // high four bits alone, since they belong to the second coefficient.
         ek[0] = 0xff;
         ek[1] |= 0x0f;
       },
       false, EVP_R_INVALID_PUBLIC_KEY},
      {"public coefficient out of range with a secret key",
       [](Bytes &ek, Bytes &, const Bytes &, const Bytes &) {
         ek[0] = 0xff;
         ek[1] |= 0x0f;
       },
       true, EVP_R_INVALID_PUBLIC_KEY},
      // The stored hash of the embedded public key sits 64 bytes from the end.
      {"secret key hash damaged",
       [](Bytes &, Bytes &dk, const Bytes &, const Bytes &) { dk[dk.size() - 64] ^= 1; }, true,
       EVP_R_INVALID_PRIVATE_KEY},
      {"halves of two pairs",
       [](Bytes &, Bytes &dk, const Bytes &, const Bytes &other_dk) { dk = other_dk; }, true,
       EVP_R_KEM_PCT_FAILED},
  };
  for (int nid : {NID_MLKEM512, NID_MLKEM768, NID_MLKEM1024}) {
    UniquePkey a = KemGenerate(nid, 1), b = KemGenerate(nid, 2);
    ASSERT_TRUE(a && b);
    const Bytes other_ek = KemRaw(b.get(), false), other_dk = KemRaw(b.get(), true);
    for (const KemCheckCase &c : cases) {
      SCOPED_TRACE(testing::Message() << nid << " " << c.name);
      // The halves are read afresh for each case, so damage from one row doesn't carry over to the
      // next.
      Bytes ek = KemRaw(a.get(), false), dk = KemRaw(a.get(), true);
      c.mangle(ek, dk, other_ek, other_dk);
      UniquePkey key(c.with_secret ? EVP_PKEY_kem_new_raw_key(nid, ek.data(), ek.size(),
                                                              dk.data(), dk.size())
                                   : EVP_PKEY_kem_new_raw_public_key(nid, ek.data(), ek.size()));
      // Import succeeds for the damaged halves as well. It doesn't judge their content, so a
      // caller who needs that must run one of the checks below.
      ASSERT_TRUE(key);
      // get0 lends the pointer without passing ownership, so kem_key is valid only while key
      // lives.
      const KEM_KEY *kem_key = static_cast<const KEM_KEY *>(EVP_PKEY_get0(key.get()));
      EXPECT_EQ(KEM_check_key(kem_key), c.reason == 0 ? 1 : 0);
      // For a valid key the expected reason is 0, so success must not leave an error behind
      // either.
      EXPECT_EQ(LastReason(), c.reason);
      UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
      // The public check is given the whole key and must reach the same verdict as the full one.
      // With a secret half present it also fails on a damaged hash or on mismatched halves, not
      // just on a bad public key.
      EXPECT_EQ(EVP_PKEY_public_check(ctx.get()), c.reason == 0 ? 1 : 0);
      EXPECT_EQ(LastReason(), c.reason);
      if (c.with_secret) {
        EXPECT_EQ(EVP_PKEY_check(ctx.get()), c.reason == 0 ? 1 : 0);
        EXPECT_EQ(LastReason(), c.reason);
        EXPECT_EQ(EVP_PKEY_kem_check_key(key.get()), c.reason == 0 ? 1 : 0);
        EXPECT_EQ(LastReason(), c.reason);
      } else {
        // The full check needs the secret half.
        EXPECT_EQ(EVP_PKEY_check(ctx.get()), 0);
        EXPECT_EQ(LastReason(), EVP_R_MISSING_PRIVATE_KEY);
        // And so does the envelope's check, which names the missing half
        // as a missing argument.
        ERR_clear_error();
        EXPECT_EQ(EVP_PKEY_kem_check_key(key.get()), 0);
        EXPECT_EQ(FirstError(),
                  std::make_pair(static_cast<int>(ERR_LIB_EVP), ERR_R_PASSED_NULL_PARAMETER));
      }
    }
  }
  // A secret key without its public half.
  UniquePkey a = KemGenerate(NID_MLKEM768, 3);
  const Bytes dk = KemRaw(a.get(), true);
  UniquePkey sec_only(EVP_PKEY_kem_new_raw_secret_key(NID_MLKEM768, dk.data(), dk.size()));
  // The public half is required even though the secret encoding embeds a copy of it.
  EXPECT_EQ(KEM_check_key(static_cast<const KEM_KEY *>(EVP_PKEY_get0(sec_only.get()))), 0);
  EXPECT_EQ(LastReason(), EVP_R_MISSING_PUBLIC_KEY);
  EXPECT_EQ(KEM_check_key(nullptr), 0);
  EXPECT_EQ(FirstError(), std::make_pair(static_cast<int>(ERR_LIB_EVP), ERR_R_PASSED_NULL_PARAMETER));
}

// The seed export: the 64 bytes a generated key came from; imported raw
// keys keep none.
TEST(EvpKem, PrivateSeedOfGeneratedAndImportedKeys) {
  UniquePkey key = KemGenerate(NID_MLKEM1024, 0x5a);
  ASSERT_TRUE(key);
  size_t len = 0;
  ASSERT_TRUE(EVP_PKEY_get_private_seed(key.get(), nullptr, &len));
  EXPECT_EQ(len, 64u);
  // Six bytes longer than the seed, so that a write past the 64th byte would show up.
  Bytes seed(70, 0);
  len = 63;
  EXPECT_FALSE(EVP_PKEY_get_private_seed(key.get(), seed.data(), &len));
  EXPECT_EQ(LastReason(), EVP_R_BUFFER_TOO_SMALL);
  // len goes in as the capacity, 70, and must come back as the number of bytes written, 64.
  len = seed.size();
  ASSERT_TRUE(EVP_PKEY_get_private_seed(key.get(), seed.data(), &len));
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(Bytes(seed.begin(), seed.begin() + 64), Bytes(64, 0x5a));
  EXPECT_EQ(Bytes(seed.begin() + 64, seed.end()), Bytes(6, 0));

  const Bytes ek = KemRaw(key.get(), false), dk = KemRaw(key.get(), true);
  UniquePkey imported(
      EVP_PKEY_kem_new_raw_key(NID_MLKEM1024, ek.data(), ek.size(), dk.data(), dk.size()));
  len = seed.size();
  // This key has both halves, so the reason differs from that of the keys below: it is a private
  // key, but one without a seed.
  EXPECT_FALSE(EVP_PKEY_get_private_seed(imported.get(), seed.data(), &len));
  EXPECT_EQ(LastReason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  UniquePkey pub_only(EVP_PKEY_kem_new_raw_public_key(NID_MLKEM1024, ek.data(), ek.size()));
  EXPECT_FALSE(EVP_PKEY_get_private_seed(pub_only.get(), seed.data(), &len));
  EXPECT_EQ(LastReason(), EVP_R_NOT_A_PRIVATE_KEY);
  // A key that has a parameter set but neither half is reported like a public key.
  UniquePkey untyped(EVP_PKEY_new());
  ASSERT_TRUE(EVP_PKEY_kem_set_params(untyped.get(), NID_MLKEM768));
  EXPECT_FALSE(EVP_PKEY_get_private_seed(untyped.get(), seed.data(), &len));
  EXPECT_EQ(LastReason(), EVP_R_NOT_A_PRIVATE_KEY);

  EXPECT_FALSE(EVP_PKEY_get_private_seed(nullptr, seed.data(), &len));
  // These null checks report the CRYPTO library, unlike the KEM calls above, which report EVP.
  EXPECT_EQ(FirstError(), std::make_pair(static_cast<int>(ERR_LIB_CRYPTO), ERR_R_PASSED_NULL_PARAMETER));
  EXPECT_FALSE(EVP_PKEY_get_private_seed(key.get(), seed.data(), nullptr));
  EXPECT_EQ(FirstError(), std::make_pair(static_cast<int>(ERR_LIB_CRYPTO), ERR_R_PASSED_NULL_PARAMETER));
  // Types without a seed.
  UniquePkey mac(EVP_PKEY_new_mac_key(EVP_PKEY_HMAC, nullptr, seed.data(), 16));
  EXPECT_FALSE(EVP_PKEY_get_private_seed(mac.get(), seed.data(), &len));
  EXPECT_EQ(LastReason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
}

// Comparison of KEM keys: parameter sets first, then the public keys.
TEST(EvpKem, CompareParameterSetsThenPublicKeys) {
  // a and a2 come from the same seed but are separate objects, so equality has to be found by
  // content. c shares their seed byte and differs in its parameter set.
  UniquePkey a = KemGenerate(NID_MLKEM768, 1), a2 = KemGenerate(NID_MLKEM768, 1);
  UniquePkey b = KemGenerate(NID_MLKEM768, 2), c = KemGenerate(NID_MLKEM1024, 1);
  EXPECT_EQ(EVP_PKEY_cmp(a.get(), a2.get()), 1);
  EXPECT_EQ(EVP_PKEY_cmp(a.get(), b.get()), 0);
  EXPECT_EQ(EVP_PKEY_cmp(a.get(), c.get()), 0);
  EXPECT_EQ(EVP_PKEY_cmp_parameters(a.get(), b.get()), 1);
  EXPECT_EQ(EVP_PKEY_cmp_parameters(a.get(), c.get()), 0);
  UniquePkey empty(EVP_PKEY_new());
  ASSERT_TRUE(EVP_PKEY_kem_set_params(empty.get(), NID_MLKEM768));
  // empty has the same parameter set as a but no public key. The result is -2, not the 0 that
  // stands for two different keys.
  EXPECT_EQ(EVP_PKEY_cmp(a.get(), empty.get()), -2);
}
