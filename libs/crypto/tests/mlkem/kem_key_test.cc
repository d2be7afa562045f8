// The KEM descriptors, method tables and key object.
#include <string.h>

#include <thread>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/kem.h>
#include <quzlc/mlkem.h>

#include "evp/internal.h"
#include "test_util.h"

namespace {

// Lets unique_ptr release the key through KEM_KEY_free, so an ASSERT that returns early from a
// test still frees it.
struct KeyDeleter {
  void operator()(KEM_KEY *k) const { KEM_KEY_free(k); }
};
using KeyPtr = std::unique_ptr<KEM_KEY, KeyDeleter>;

// Takes the oldest queued error and then empties the queue, so entries left by one failing call
// can't be mistaken for those of the next. The pair is the library number and the reason code.
std::pair<int, int> last_error() {
  const uint32_t e = ERR_get_error();
  ERR_clear_error();
  return {ERR_GET_LIB(e), ERR_GET_REASON(e)};
}

TEST(KemDescriptor, Table) {
  const struct {
    int nid;
    const char *name;
    // The sizes grow with the rank k = 2, 3, 4: pk is 384k + 32 and sk is 768k + 96. For k = 3
    // that gives 1184 and 2400.
    size_t pk, sk, ct;
    uint8_t last_oid_byte;
  } rows[] = {{988, "MLKEM512 ", 800, 1632, 768, 1},
              {989, "MLKEM768 ", 1184, 2400, 1088, 2},
              {990, "MLKEM1024 ", 1568, 3168, 1568, 3}};
  for (const auto &r : rows) {
    const KEM *k = KEM_find_kem_by_nid(r.nid);
    ASSERT_NE(k, nullptr);
    // A repeated lookup returns the same address, so descriptors can be compared by pointer.
    EXPECT_EQ(k, KEM_find_kem_by_nid(r.nid));
    EXPECT_EQ(k->nid, r.nid);
    EXPECT_STREQ(k->name, r.name);
    EXPECT_EQ(k->public_key_len, r.pk);
    EXPECT_EQ(k->secret_key_len, r.sk);
    EXPECT_EQ(k->ciphertext_len, r.ct);
    EXPECT_EQ(k->shared_secret_len, 32u);
    EXPECT_EQ(k->keygen_seed_len, 64u);
    EXPECT_EQ(k->encaps_seed_len, 32u);
    // Must stop the test on failure, because the checks below read the OID up to index 8.
    ASSERT_EQ(k->oid_len, 9);
    const uint8_t prefix[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04};
    EXPECT_EQ(0, memcmp(k->oid, prefix, 8));
    EXPECT_EQ(k->oid[8], r.last_oid_byte);
    ASSERT_NE(k->method, nullptr);
    // The three parameter sets share one ASN.1 method, so it alone can't tell which set a key
    // belongs to.
    EXPECT_EQ(KEM_find_asn1_by_nid(r.nid), KEM_find_asn1_by_nid(988));
  }
  EXPECT_NE(KEM_find_asn1_by_nid(988), nullptr);
  EXPECT_EQ(KEM_find_asn1_by_nid(988)->pkey_id, EVP_PKEY_KEM);
  // 987 and 991 lie just outside the range 988 to 990 and catch a bound that is off by one.
  EXPECT_EQ(KEM_find_asn1_by_nid(987), nullptr);
  EXPECT_EQ(KEM_find_asn1_by_nid(991), nullptr);
  EXPECT_EQ(KEM_find_kem_by_nid(991), nullptr);
}

// The method slots return 1 for success and 0 for failure, the reverse of the exported ml_kem
// functions, which return 0 for success. This test follows both outcomes through the slots.
TEST(KemDescriptor, SlotsConvertResults) {
  const KEM *k = KEM_find_kem_by_nid(NID_MLKEM512);
  const KEM_METHOD *m = k->method;
  uint8_t seed[64] = {4}, es[32] = {5};
  std::vector<uint8_t> pk(800), sk(1632), ct(768, 0xAB), ss(32), back(32);
  // Each length goes in as the buffer's capacity and comes out as the number of bytes written. 799
  // is one byte short of the 800 needed.
  size_t pk_len = 799, sk_len = 1632;
  EXPECT_EQ(0, m->keygen_deterministic(pk.data(), &pk_len, sk.data(), &sk_len, seed));
  pk_len = 800;
  EXPECT_EQ(1, m->keygen_deterministic(pk.data(), &pk_len, sk.data(), &sk_len, seed));
  EXPECT_EQ(pk_len, 800u);

  size_t ct_len = 767, ss_len = 32;
  EXPECT_EQ(0, m->encaps_deterministic(ct.data(), &ct_len, ss.data(), &ss_len, pk.data(), es));
  // The fill byte is still there, so the call was refused before it wrote any ciphertext.
  EXPECT_EQ(ct[0], 0xAB);
  ct_len = 768;
  ss_len = 31;
  EXPECT_EQ(0, m->encaps(ct.data(), &ct_len, ss.data(), &ss_len, pk.data()));
  ss_len = 32;
  EXPECT_EQ(1, m->encaps_deterministic(ct.data(), &ct_len, ss.data(), &ss_len, pk.data(), es));
  EXPECT_EQ(ct_len, 768u);
  size_t back_len = 32;
  EXPECT_EQ(1, m->decaps(back.data(), &back_len, ct.data(), sk.data()));
  EXPECT_EQ(back, ss);
  // The same as the exported deterministic encapsulation.
  std::vector<uint8_t> ct2(768), ss2(32);
  size_t l1 = 768, l2 = 32;
  ASSERT_EQ(0, ml_kem_512_encapsulate_deterministic(ct2.data(), &l1, ss2.data(), &l2, pk.data(), es));
  EXPECT_EQ(ct2, ct);

  ct[0] ^= 1;  // rejected ciphertext: still success
  // Decapsulation reports success for an altered ciphertext and yields a different secret, so a
  // caller can't detect the change from the return value.
  EXPECT_EQ(1, m->decaps(back.data(), &back_len, ct.data(), sk.data()));
  EXPECT_NE(back, ss);
  // The secret key holds 768 bytes of vector, the 800-byte public key, its 32-byte hash and 32
  // more bytes. The hash therefore starts at 768 + 800 = 1568.
  sk[1568] ^= 1;  // stored H(ek) wrong
  EXPECT_EQ(0, m->decaps(back.data(), &back_len, ct.data(), sk.data()));
  // A public key failing the modulus check.
  pk[0] = 0xFF;
  // The first 12-bit field is pk[0] plus the low nibble of pk[1]. Both are now all ones, giving
  // 4095, which is not below q = 3329.
  pk[1] |= 0x0F;
  EXPECT_EQ(0, m->encaps_deterministic(ct.data(), &ct_len, ss.data(), &ss_len, pk.data(), es));
}

TEST(KemDescriptor, ConcurrentFirstLookups) {
  // Many threads ask at once; each gets the one filled descriptor.
  const KEM *seen[8][3] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&seen, t] {
      // Each thread writes its own row of the array, so the results need no lock.
      for (int i = 0; i < 3; i++) seen[t][i] = KEM_find_kem_by_nid(988 + i);
    });
  // Joining first makes the threads' writes visible to the checks below.
  for (auto &th : threads) th.join();
  for (int i = 0; i < 3; i++)
    for (int t = 0; t < 8; t++) {
      ASSERT_EQ(seen[t][i], seen[0][i]);
      // A non-null method, with its decaps slot set, shows that no thread was handed a descriptor
      // before it was filled.
      ASSERT_NE(seen[t][i]->method, nullptr);
      ASSERT_NE(seen[t][i]->method->decaps, nullptr);
    }
}

TEST(KemKey, LifeCycle) {
  KEM_KEY_free(nullptr);
  EXPECT_EQ(KEM_KEY_get0_secret_key(nullptr), nullptr);
  KeyPtr key(KEM_KEY_new());
  ASSERT_NE(key, nullptr);
  // A new key has no descriptor until KEM_KEY_init binds one.
  EXPECT_EQ(key->kem, nullptr);
  EXPECT_EQ(0, KEM_KEY_init(nullptr, KEM_find_kem_by_nid(989)));
  EXPECT_EQ(0, KEM_KEY_init(key.get(), nullptr));
  ASSERT_EQ(1, KEM_KEY_init(key.get(), KEM_find_kem_by_nid(989)));
  EXPECT_NE(key->public_key, nullptr);
  EXPECT_EQ(KEM_KEY_get0_secret_key(key.get()), key->secret_key);
  // Initialisation provides the key buffers but no seed; the seed field is filled by the import
  // from a seed.
  EXPECT_EQ(key->seed, nullptr);
  // Re-binding replaces the buffers.
  ASSERT_EQ(1, KEM_KEY_init(key.get(), KEM_find_kem_by_nid(990)));
  EXPECT_EQ(key->kem->nid, 990);
}

TEST(KemKey, SeedImport) {
  // Drops errors left by earlier tests, since last_error reads the oldest entry first.
  ERR_clear_error();
  // One byte more than a valid seed, so the 65-byte case below stays inside the array.
  uint8_t bytes[65];
  for (int i = 0; i < 65; i++) bytes[i] = static_cast<uint8_t>(i * 3);
  CBS seed;

  EXPECT_EQ(0, KEM_KEY_set_raw_keypair_from_seed(nullptr, &seed));
  EXPECT_EQ(last_error(), std::make_pair(14, 67));
  KeyPtr empty(KEM_KEY_new());
  CBS_init(&seed, bytes, 64);
  EXPECT_EQ(0, KEM_KEY_set_raw_keypair_from_seed(empty.get(), &seed));  // no descriptor
  EXPECT_EQ(last_error(), std::make_pair(14, 67));

  for (size_t len : {size_t{63}, size_t{65}}) {
    KeyPtr key(KEM_KEY_new());
    // The descriptor is set directly, not through KEM_KEY_init, because init also creates the key
    // buffers and the import refuses a key that already has them.
    key->kem = KEM_find_kem_by_nid(988);
    CBS_init(&seed, bytes, len);
    EXPECT_EQ(0, KEM_KEY_set_raw_keypair_from_seed(key.get(), &seed));
    EXPECT_EQ(last_error(), std::make_pair(14, 69));
    // A seed of the wrong length is refused before a public key is attached, so the key stays
    // empty.
    EXPECT_EQ(key->public_key, nullptr);
  }

  KeyPtr filled(KEM_KEY_new());
  ASSERT_EQ(1, KEM_KEY_init(filled.get(), KEM_find_kem_by_nid(988)));
  CBS_init(&seed, bytes, 64);
  EXPECT_EQ(0, KEM_KEY_set_raw_keypair_from_seed(filled.get(), &seed));
  // Reason 66 marks a key that already holds key material, distinct from 67 for a missing key or
  // descriptor and 69 for a bad seed length.
  EXPECT_EQ(last_error(), std::make_pair(14, 66));

  for (int nid : {988, 989, 990}) {
    KeyPtr key(KEM_KEY_new());
    key->kem = KEM_find_kem_by_nid(nid);
    CBS_init(&seed, bytes, 64);
    ASSERT_EQ(1, KEM_KEY_set_raw_keypair_from_seed(key.get(), &seed));
    ASSERT_NE(key->seed, nullptr);
    EXPECT_EQ(0, memcmp(key->seed, bytes, 64));
    // The same pair as the key-generation slot with that seed.
    const KEM *k = key->kem;
    std::vector<uint8_t> pk(k->public_key_len), sk(k->secret_key_len);
    size_t pl = pk.size(), sl = sk.size();
    ASSERT_EQ(1, k->method->keygen_deterministic(pk.data(), &pl, sk.data(), &sl, bytes));
    EXPECT_EQ(0, memcmp(key->public_key, pk.data(), pk.size()));
    EXPECT_EQ(0, memcmp(KEM_KEY_get0_secret_key(key.get()), sk.data(), sk.size()));
  }
  // The successful imports must leave nothing in the error queue.
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
