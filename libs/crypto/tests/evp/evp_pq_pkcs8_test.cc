// PKCS#8 of ML-KEM and ML-DSA keys: the seed, expanded and combined forms
// on the committed vectors of an independent implementation (key bytes
// equal to the vectors), what each form writes back, and the structure and
// identifiers as `openssl asn1parse` reads them (OpenSSL 3.0 has neither
// algorithm).
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <quzlc/bytestring.h>
#include <quzlc/evp.h>
#include <quzlc/kem.h>
#include <quzlc/pqdsa.h>

#include "evp_test_util.h"
#include "oracle.h"
#include "vectors.h"

namespace {

using evp_test::Bytes;
using evp_test::LastReason;
using evp_test::UniquePkey;

// The first record's fields of an ML-KEM vector file ("name = hex").
std::map<std::string, Bytes> PqP8KemRecord(const std::string &file) {
  // A file that cannot be opened yields no lines and so an empty map, which the caller's check of
  // the seed size turns into a failure.
  std::ifstream in(std::string(QUZLC_EVP_MLKEM_VECTORS_DIR "/") + file);
  std::map<std::string, Bytes> out;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines are skipped until a wanted field has been stored; the next one then
    // ends the record. Without the break, later records would overwrite the first.
    if (line.empty() || line[0] == '#') {
      if (!out.empty()) break;
      continue;
    }
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    if (name == "seed" || name == "ek" || name == "dk") {
      // eq + 3 steps over " = ": in "seed = 7c" eq is 4, so the hex starts at 7.
      out[name] = quzlc_test::from_hex(line.substr(eq + 3));
    }
  }
  return out;
}

// The first "key <set> <seed> <public> ..." line of the ML-DSA vectors.
bool PqP8DsaKey(const std::string &set, Bytes *seed, Bytes *pub) {
  std::ifstream in(QUZLC_EVP_MLDSA_VECTORS);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind, name, seed_hex, pub_hex;
    // Missing fields leave their strings empty and further ones are ignored, so blank or other
    // lines simply fail the comparison below.
    fields >> kind >> name >> seed_hex >> pub_hex;
    if (kind == "key" && name == set) {
      *seed = quzlc_test::from_hex(seed_hex);
      *pub = quzlc_test::from_hex(pub_hex);
      return true;
    }
  }
  // No matching line, or no readable file. seed and pub are left untouched.
  return false;
}

// PrivateKeyInfo { 0, { oid }, OCTET STRING { body } } with body written by fill.
template <typename Fill>
Bytes PqP8Pkcs8(const Bytes &oid, Fill fill) {
  // Each CBB is a child of the one it was opened in, and opening key on p8 closes alg and obj and
  // fixes their lengths. No return value is checked on the way; a wrong encoding shows up in the
  // tests that parse the result.
  CBB cbb, p8, alg, obj, key;
  CBB_init(&cbb, 0);
  CBB_add_asn1(&cbb, &p8, CBS_ASN1_SEQUENCE);
  CBB_add_asn1_uint64(&p8, 0);
  CBB_add_asn1(&p8, &alg, CBS_ASN1_SEQUENCE);
  CBB_add_asn1(&alg, &obj, CBS_ASN1_OBJECT);
  CBB_add_bytes(&obj, oid.data(), oid.size());
  CBB_add_asn1(&p8, &key, CBS_ASN1_OCTETSTRING);
  fill(&key);
  return evp_test::CbbBytes(&cbb);
}

// Appends one element with the given tag. The flush is needed because parent keeps a pointer to
// child, which dies when this function returns.
void PqP8Element(CBB *parent, unsigned tag, const Bytes &contents) {
  CBB child;
  CBB_add_asn1(parent, &child, tag);
  CBB_add_bytes(&child, contents.data(), contents.size());
  CBB_flush(parent);
}

// The tag lacks the constructed bit, so the seed bytes sit directly under [0] with no inner OCTET
// STRING. A 64-byte seed becomes 80 40 and then the seed.
Bytes PqP8SeedForm(const Bytes &oid, const Bytes &seed) {
  return PqP8Pkcs8(oid, [&](CBB *k) { PqP8Element(k, CBS_ASN1_CONTEXT_SPECIFIC | 0, seed); });
}

// Gives an OCTET STRING inside the PKCS#8 OCTET STRING, so the parser can tell this form from the
// seed form by the inner tag alone.
Bytes PqP8ExpandedForm(const Bytes &oid, const Bytes &sk) {
  return PqP8Pkcs8(oid, [&](CBB *k) { PqP8Element(k, CBS_ASN1_OCTETSTRING, sk); });
}

Bytes PqP8BothForm(const Bytes &oid, const Bytes &seed, const Bytes &sk) {
  return PqP8Pkcs8(oid, [&](CBB *k) {
    CBB both;
    CBB_add_asn1(k, &both, CBS_ASN1_SEQUENCE);
    PqP8Element(&both, CBS_ASN1_OCTETSTRING, seed);
    PqP8Element(&both, CBS_ASN1_OCTETSTRING, sk);
    // both is a local of this lambda, so it has to be closed before control goes back to
    // PqP8Pkcs8.
    CBB_flush(k);
  });
}

// A refused input gives an empty pointer, and the reason stays in the error queue for LastReason.
UniquePkey PqP8Parse(const Bytes &der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  return UniquePkey(EVP_parse_private_key(&cbs));
}

// Empty means the key could not be written in that form; several checks below rely on this. A
// failed CBB is cleaned up here, while a good one is handed to CbbBytes.
Bytes PqP8Write(const EVP_PKEY *pkey, bool is_private) {
  CBB cbb;
  CBB_init(&cbb, 0);
  if (!(is_private ? EVP_marshal_private_key(&cbb, pkey) : EVP_marshal_public_key(&cbb, pkey))) {
    CBB_cleanup(&cbb);
    return {};
  }
  return evp_test::CbbBytes(&cbb);
}

// Asks for the length first, then the bytes. Empty means the key does not hold, or will not give,
// that half.
Bytes PqP8Raw(const EVP_PKEY *pkey, bool is_private) {
  size_t len = 0;
  if (!(is_private ? EVP_PKEY_get_raw_private_key(pkey, nullptr, &len)
                   : EVP_PKEY_get_raw_public_key(pkey, nullptr, &len))) {
    return {};
  }
  Bytes out(len);
  if (!(is_private ? EVP_PKEY_get_raw_private_key(pkey, out.data(), &len)
                   : EVP_PKEY_get_raw_public_key(pkey, out.data(), &len))) {
    return {};
  }
  return out;
}

// `openssl asn1parse` of der (and of the private key's inner OCTET STRING
// when strparse is given).
std::string PqP8Asn1Parse(const Bytes &der, const std::string &extra = "") {
  int status;
  const std::string out = quzlc_test::run_command(
      quzlc_test::openssl_tool() + " asn1parse -inform DER " + extra + " 2>&1", std::string(der.begin(), der.end()),
      &status);
  // 2>&1 puts the tool's error text into out, so a failure message shows why it refused the input.
  EXPECT_EQ(0, status) << out;
  return out;
}

struct PqP8Set {
  const char *name;   // vector file or ML-DSA set
  int nid;
  Bytes oid;          // DER contents of the identifier
  // Must name the same identifier as oid: the parser is tested with the bytes, the tool's output
  // with this text.
  const char *dotted;
};

// Identifier contents only, since PqP8Pkcs8 adds tag and length. last is the final arc and must
// stay below 128 to fit one byte. The ML-DSA version below differs in the arc before it, 3 instead
// of 4.
Bytes PqP8Oid(uint8_t last) { return {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, last}; }
Bytes PqP8DsaOid(uint8_t last) { return {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, last}; }

TEST(EvpPqPkcs8, MlKemSeedAndExpandedForms) {
  const PqP8Set sets[] = {
      {"mlkem512.txt", NID_MLKEM512, PqP8Oid(1), "2.16.840.1.101.3.4.4.1"},
      {"mlkem768.txt", NID_MLKEM768, PqP8Oid(2), "2.16.840.1.101.3.4.4.2"},
      {"mlkem1024.txt", NID_MLKEM1024, PqP8Oid(3), "2.16.840.1.101.3.4.4.3"},
  };
  for (const PqP8Set &set : sets) {
    SCOPED_TRACE(set.name);
    auto r = PqP8KemRecord(set.name);
    ASSERT_EQ(64u, r["seed"].size());
    const Bytes seed_form = PqP8SeedForm(set.oid, r["seed"]);
    UniquePkey key = PqP8Parse(seed_form);
    ASSERT_TRUE(key) << LastReason();
    EXPECT_EQ(EVP_PKEY_KEM, EVP_PKEY_id(key.get()));
    EXPECT_EQ(set.nid, EVP_PKEY_kem_get_type(key.get()));
    EXPECT_EQ(r["ek"], PqP8Raw(key.get(), false));
    // ek and dk come from the vectors while the key was built from the seed alone, so these two
    // checks cover the whole key expansion.
    EXPECT_EQ(r["dk"], PqP8Raw(key.get(), true));
    EXPECT_EQ(seed_form, PqP8Write(key.get(), true));  // the seed form again
    const std::string parsed = PqP8Asn1Parse(seed_form);
    EXPECT_NE(std::string::npos, parsed.find(std::string(":") + set.dotted)) << parsed;
    // 18 is where the private key's OCTET STRING starts: 2 bytes of outer header, 3 of version and
    // 13 of algorithm. The outer header is 2 bytes only while the contents stay under 128, here
    // 84, so this offset does not suit the expanded form.
    const std::string inner = PqP8Asn1Parse(seed_form, "-strparse 18");
    EXPECT_NE(std::string::npos, inner.find("cont [ 0 ]")) << inner;
    EXPECT_NE(std::string::npos, inner.find("l=  64 prim")) << inner;
    const std::string spki = PqP8Asn1Parse(PqP8Write(key.get(), false));
    EXPECT_NE(std::string::npos, spki.find(std::string(":") + set.dotted)) << spki;
    EXPECT_NE(std::string::npos, spki.find("BIT STRING")) << spki;

    // The expanded key alone: no public half, written back expanded.
    const Bytes expanded_form = PqP8ExpandedForm(set.oid, r["dk"]);
    UniquePkey expanded = PqP8Parse(expanded_form);
    ASSERT_TRUE(expanded) << LastReason();
    EXPECT_EQ(r["dk"], PqP8Raw(expanded.get(), true));
    // An ML-KEM dk contains ek, yet a key loaded this way does not give out a public half. The
    // refused request leaves an error behind, which the next line clears.
    EXPECT_TRUE(PqP8Raw(expanded.get(), false).empty());
    ERR_clear_error();
    EXPECT_EQ(expanded_form, PqP8Write(expanded.get(), true));

    // Refused: both together, wrong lengths, another element.
    EXPECT_FALSE(PqP8Parse(PqP8BothForm(set.oid, r["seed"], r["dk"])));
    // Two reasons are kept apart: DECODE_ERROR for a structure that is not accepted,
    // INVALID_BUFFER_SIZE for an accepted one of the wrong length. LastReason must be read before
    // another call can add errors.
    EXPECT_EQ(EVP_R_DECODE_ERROR, LastReason());
    // One byte off in each direction: a 63-byte seed here, and a dk one byte too long below.
    Bytes short_seed(r["seed"].begin(), r["seed"].end() - 1);
    EXPECT_FALSE(PqP8Parse(PqP8SeedForm(set.oid, short_seed)));
    EXPECT_EQ(EVP_R_INVALID_BUFFER_SIZE, LastReason());
    Bytes long_dk = r["dk"];
    long_dk.push_back(0);
    EXPECT_FALSE(PqP8Parse(PqP8ExpandedForm(set.oid, long_dk)));
    EXPECT_EQ(EVP_R_INVALID_BUFFER_SIZE, LastReason());
    // Well-formed DER, so only the unexpected tag can cause the refusal.
    EXPECT_FALSE(PqP8Parse(PqP8Pkcs8(set.oid, [](CBB *k) { PqP8Element(k, CBS_ASN1_INTEGER, {1}); })));
    EXPECT_EQ(EVP_R_DECODE_ERROR, LastReason());
  }
  // A public key has no private form.
  auto r = PqP8KemRecord("mlkem768.txt");
  UniquePkey pub(EVP_PKEY_kem_new_raw_public_key(NID_MLKEM768, r["ek"].data(), r["ek"].size()));
  ASSERT_TRUE(pub);
  EXPECT_TRUE(PqP8Write(pub.get(), true).empty());
  EXPECT_EQ(EVP_R_NOT_A_PRIVATE_KEY, LastReason());
}

TEST(EvpPqPkcs8, MlDsaSeedExpandedAndBothForms) {
  const PqP8Set sets[] = {
      {"44", NID_MLDSA44, PqP8DsaOid(17), "2.16.840.1.101.3.4.3.17"},
      {"65", NID_MLDSA65, PqP8DsaOid(18), "2.16.840.1.101.3.4.3.18"},
      {"87", NID_MLDSA87, PqP8DsaOid(19), "2.16.840.1.101.3.4.3.19"},
  };
  for (const PqP8Set &set : sets) {
    SCOPED_TRACE(set.name);
    Bytes seed, pub;
    ASSERT_TRUE(PqP8DsaKey(set.name, &seed, &pub));
    ASSERT_EQ(32u, seed.size());
    const Bytes seed_form = PqP8SeedForm(set.oid, seed);
    UniquePkey key = PqP8Parse(seed_form);
    ASSERT_TRUE(key) << LastReason();
    EXPECT_EQ(EVP_PKEY_PQDSA, EVP_PKEY_id(key.get()));
    EXPECT_EQ(set.nid, EVP_PKEY_pqdsa_get_type(key.get()));
    EXPECT_EQ(pub, PqP8Raw(key.get(), false));
    EXPECT_EQ(seed_form, PqP8Write(key.get(), true));
    const std::string parsed = PqP8Asn1Parse(seed_form);
    EXPECT_NE(std::string::npos, parsed.find(std::string(":") + set.dotted)) << parsed;
    const std::string inner = PqP8Asn1Parse(seed_form, "-strparse 18");
    EXPECT_NE(std::string::npos, inner.find("cont [ 0 ]")) << inner;
    EXPECT_NE(std::string::npos, inner.find("l=  32 prim")) << inner;
    EXPECT_NE(std::string::npos,
              PqP8Asn1Parse(PqP8Write(key.get(), false)).find(std::string(":") + set.dotted));
    if (set.nid == NID_MLDSA65) {
      // The bits are those of the public key, 1952 bytes * 8 = 15616; the size is the longest
      // signature, 3309 bytes.
      EXPECT_EQ(15616, EVP_PKEY_bits(key.get()));
      EXPECT_EQ(3309, EVP_PKEY_size(key.get()));
    }

    // The expanded form derives the public key; it reads but is not written.
    const Bytes sk = PqP8Raw(key.get(), true);
    // The raw private key is the expanded key even when the key was loaded from a seed, so it can
    // serve as input for the other two forms.
    ASSERT_FALSE(sk.empty());
    UniquePkey expanded = PqP8Parse(PqP8ExpandedForm(set.oid, sk));
    ASSERT_TRUE(expanded) << LastReason();
    EXPECT_EQ(pub, PqP8Raw(expanded.get(), false));
    EXPECT_EQ(sk, PqP8Raw(expanded.get(), true));
    // Writing needs the seed, which cannot be recovered from the expanded key. The reason is
    // therefore NOT_A_PRIVATE_KEY although the raw private key can be read, unlike ML-KEM, which
    // writes its expanded form back.
    EXPECT_TRUE(PqP8Write(expanded.get(), true).empty());
    EXPECT_EQ(EVP_R_NOT_A_PRIVATE_KEY, LastReason());

    // Both together load when they agree, and write back as the seed form.
    UniquePkey both = PqP8Parse(PqP8BothForm(set.oid, seed, sk));
    ASSERT_TRUE(both) << LastReason();
    EXPECT_EQ(seed_form, PqP8Write(both.get(), true));
    Bytes other_seed = seed;
    // One changed bit keeps every length and tag valid, so only the comparison of the seed with
    // the expanded key can refuse this input.
    other_seed[0] ^= 1;
    EXPECT_FALSE(PqP8Parse(PqP8BothForm(set.oid, other_seed, sk)));
    EXPECT_EQ(EVP_R_DECODE_ERROR, LastReason());
    EXPECT_FALSE(PqP8Parse(PqP8SeedForm(set.oid, Bytes(31, 7))));
    EXPECT_EQ(EVP_R_INVALID_BUFFER_SIZE, LastReason());
    EXPECT_FALSE(PqP8Parse(PqP8ExpandedForm(set.oid, Bytes(sk.begin(), sk.end() - 1))));
    EXPECT_EQ(EVP_R_INVALID_BUFFER_SIZE, LastReason());
    // A SEQUENCE holding just the seed: the combined form needs both elements, and a lone seed is
    // accepted only under [0].
    EXPECT_FALSE(PqP8Parse(PqP8Pkcs8(set.oid, [&](CBB *k) {
      CBB both_seq;
      CBB_add_asn1(k, &both_seq, CBS_ASN1_SEQUENCE);
      PqP8Element(&both_seq, CBS_ASN1_OCTETSTRING, seed);
      CBB_flush(k);
    })));
    EXPECT_EQ(EVP_R_DECODE_ERROR, LastReason());
  }
}

}  // namespace
