// The typed API beside the library calls it wraps, in the same run: X25519
// agreement, Ed25519 signing and verification, ECDSA P-256, RSA-2048 and
// ML-DSA-65 signing and verification, ML-KEM-768 encapsulation and
// decapsulation. The goal is a wrapper overhead under 5 %: compare each
// `_Typed` row with its `_Raw` twin (interleaved, pinned), or read the
// `paired/typed/...` rows, which time one typed and one raw call per
// iteration in alternating order ("ratio": raw median over typed median,
// above 0.95 meets the goal; p50 and p99 of both).
#include <benchmark/benchmark.h>
#include <quzlc/bytestring.h>
#include <quzlc/curve25519.h>
#include <quzlc/ec.h>
#include <quzlc/evp.h>
#include <quzlc/kem.h>
#include <quzlc/mem.h>
#include <quzlc/pqdsa.h>
#include <quzlc/rsa.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/paired_samples.h"
#include "quzlc/api/agreement.h"
#include "quzlc/api/kem.h"
#include "quzlc/api/signature.h"

namespace {

namespace agr = quzlc::api::agreement;
namespace sig = quzlc::api::signature;
namespace qkem = quzlc::api::kem;

const uint8_t kTypedMsg[64] = {9, 8, 7};

// Serialises the public half as SubjectPublicKeyInfo DER. The CBB starts without capacity and
// grows as needed; CBB_finish hands its heap buffer to the caller, so the bytes are copied into
// the vector and the buffer is released with the library's own free.
std::vector<uint8_t> typed_spki(EVP_PKEY *pkey) {
  CBB cbb;
  CBB_init(&cbb, 0);
  EVP_marshal_public_key(&cbb, pkey);
  uint8_t *der = nullptr;
  size_t len = 0;
  CBB_finish(&cbb, &der, &len);
  std::vector<uint8_t> out(der, der + len);
  ZIDUVUD_free(der);
  return out;
}

// Signs kTypedMsg in two passes: the call with a null output only reports the largest possible
// length, the second writes the signature and its real length. ECDSA signatures in DER vary in
// size, hence the final resize. md is null for ML-DSA, which takes the message itself. The raw
// signing rows time this whole function, context set-up and vector allocation included.
std::vector<uint8_t> typed_sign(EVP_PKEY *pkey, const EVP_MD *md) {
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  size_t len = 0;
  EVP_DigestSignInit(&ctx, nullptr, md, nullptr, pkey);
  EVP_DigestSign(&ctx, nullptr, &len, kTypedMsg, sizeof(kTypedMsg));
  std::vector<uint8_t> out(len);
  EVP_DigestSign(&ctx, out.data(), &len, kTypedMsg, sizeof(kTypedMsg));
  out.resize(len);
  EVP_MD_CTX_cleanup(&ctx);
  return out;
}

// Same buffer handover as in typed_spki, here for the private key as PKCS#8, the form that
// RsaKeyPair::from_pkcs8 reads.
std::vector<uint8_t> typed_pkcs8(EVP_PKEY *pkey) {
  CBB cbb;
  CBB_init(&cbb, 0);
  EVP_marshal_private_key(&cbb, pkey);
  uint8_t *der = nullptr;
  size_t len = 0;
  CBB_finish(&cbb, &der, &len);
  std::vector<uint8_t> out(der, der + len);
  ZIDUVUD_free(der);
  return out;
}

// What the typed verification does underneath, called directly.
bool typed_raw_verify(EVP_PKEY *pkey, const EVP_MD *md, const std::vector<uint8_t> &s) {
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  const bool ok = EVP_DigestVerifyInit(&ctx, nullptr, md, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(&ctx, s.data(), s.size(), kTypedMsg, sizeof(kTypedMsg)) == 1;
  EVP_MD_CTX_cleanup(&ctx);
  return ok;
}

// The meaning of nid depends on type: a curve NID for EC, the modulus size in bits for RSA (2048
// here), the parameter set for KEM. These settings have to come between keygen_init and keygen.
// The caller owns the returned key.
EVP_PKEY *typed_keygen(int type, int nid) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  EVP_PKEY_keygen_init(ctx);
  if (type == EVP_PKEY_EC) EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, nid);
  if (type == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, nid);
  if (type == EVP_PKEY_KEM) EVP_PKEY_CTX_kem_set_params(ctx, nid);
  EVP_PKEY *pkey = nullptr;
  EVP_PKEY_keygen(ctx, &pkey);
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

// --- X25519. ------------------------------------------------------------------------

void BM_TypedX25519Agree_Typed(benchmark::State &st) {
  auto own = agr::PrivateKey::generate(agr::X25519);
  auto peer = agr::PrivateKey::generate(agr::X25519).value().compute_public_key().value();
  // Keys and peer bytes are ready before the loop, so an iteration covers building the
  // UnparsedPublicKey, the agreement and the callback, which returns just the first byte it is
  // given.
  const std::vector<uint8_t> peer_bytes(peer.as_ref().begin(), peer.as_ref().end());
  struct Failed {};
  for (auto _ : st) {
    auto r = agr::agree(own.value(), agr::UnparsedPublicKey{&agr::X25519, peer_bytes}, Failed{},
                        [](std::span<const uint8_t> s) -> wuk::Result<uint8_t, Failed> { return s[0]; });
    benchmark::DoNotOptimize(r.is_ok());
  }
}
void BM_TypedX25519Agree_Raw(benchmark::State &st) {
  uint8_t pub[32], priv[32], peer_pub[32], peer_priv[32], out[32];
  X25519_keypair(pub, priv);
  X25519_keypair(peer_pub, peer_priv);
  for (auto _ : st) benchmark::DoNotOptimize(X25519(out, priv, peer_pub));
}

// --- Ed25519. -----------------------------------------------------------------------

void BM_TypedEd25519Sign_Typed(benchmark::State &st) {
  const uint8_t seed[32] = {1};
  auto pair = sig::Ed25519KeyPair::from_seed_unchecked(seed);
  for (auto _ : st) benchmark::DoNotOptimize(pair.value().sign(kTypedMsg).as_ref().data());
}
void BM_TypedEd25519Sign_Raw(benchmark::State &st) {
  const uint8_t seed[32] = {1};
  uint8_t pub[32], priv[64], s[64];
  ED25519_keypair_from_seed(pub, priv, seed);
  for (auto _ : st) benchmark::DoNotOptimize(ED25519_sign(s, kTypedMsg, sizeof(kTypedMsg), priv));
}
void BM_TypedEd25519Verify_Typed(benchmark::State &st) {
  const uint8_t seed[32] = {1};
  auto pair = sig::Ed25519KeyPair::from_seed_unchecked(seed);
  // Signature and public key are made before the loop; each iteration then verifies starting from
  // the plain key bytes.
  const auto s = pair.value().sign(kTypedMsg);
  const std::vector<uint8_t> pub(pair.value().public_key().begin(), pair.value().public_key().end());
  for (auto _ : st) benchmark::DoNotOptimize(sig::ED25519.verify_sig(pub, kTypedMsg, s.as_ref()).is_ok());
}
void BM_TypedEd25519Verify_Raw(benchmark::State &st) {
  const uint8_t seed[32] = {1};
  uint8_t pub[32], priv[64], s[64];
  ED25519_keypair_from_seed(pub, priv, seed);
  ED25519_sign(s, kTypedMsg, sizeof(kTypedMsg), priv);
  for (auto _ : st) benchmark::DoNotOptimize(ED25519_verify(kTypedMsg, sizeof(kTypedMsg), s, pub));
}

// --- ECDSA P-256, RSA-2048 and ML-DSA-65 verification. -------------------------------

struct TypedSigned {
  // pkey and pub belong to the static array in typed_signed and are kept until the process ends,
  // so users of an entry must not free them.
  EVP_PKEY *pkey;
  EVP_PKEY *pub;  // the public half read back from its SubjectPublicKeyInfo
  std::vector<uint8_t> spki, signature;
};

// Returns the entry for which (0 ECDSA P-256, 1 RSA-2048, 2 ML-DSA-65) and makes it on first use.
// The reference stays valid for the life of the process. Any other index would fall outside the
// array.
TypedSigned &typed_signed(int which) {
  static TypedSigned items[3];
  TypedSigned &t = items[which];
  // Static storage is zeroed before use, so a null pkey marks an entry that has not been made yet.
  if (t.pkey == nullptr) {
    if (which == 0) {
      t.pkey = typed_keygen(EVP_PKEY_EC, 415);
      t.signature = typed_sign(t.pkey, EVP_sha256());
    } else if (which == 1) {
      t.pkey = typed_keygen(EVP_PKEY_RSA, 2048);
      t.signature = typed_sign(t.pkey, EVP_sha256());
    } else {
      // The signing rows give the same seed to PqdsaKeyPair::from_seed, so the typed and raw sides
      // sign with one ML-DSA key.
      const uint8_t seed[32] = {2};
      t.pkey = EVP_PKEY_pqdsa_new_raw_private_key(NID_MLDSA65, seed, sizeof(seed));
      t.signature = typed_sign(t.pkey, nullptr);
    }
    t.spki = typed_spki(t.pkey);
    // The CBS is only a view of t.spki, which outlives it. The key parsed from it has no private
    // half, so the raw verification starts from the same public encoding as the typed one.
    CBS cbs;
    CBS_init(&cbs, t.spki.data(), t.spki.size());
    t.pub = EVP_parse_public_key(&cbs);
  }
  return t;
}

// Must keep the numbering of typed_signed, or a signature would be checked under the wrong
// algorithm.
const sig::VerificationAlgorithm &typed_alg(int which) {
  if (which == 0) return sig::ECDSA_P256_SHA256_ASN1;
  if (which == 1) return sig::RSA_PKCS1_2048_8192_SHA256;
  return sig::ML_DSA_65;
}

// Range 0: ECDSA P-256, 1: RSA-2048, 2: ML-DSA-65. Parsed once (as the
// TLS library keeps a certificate's key), then verified; the raw twin
// verifies with the same public key read by the library directly.
void BM_TypedVerify_Typed(benchmark::State &st) {
  const int which = (int)st.range(0);
  TypedSigned &t = typed_signed(which);
  auto parsed = sig::parse_public_key(t.spki, typed_alg(which));
  for (auto _ : st)
    benchmark::DoNotOptimize(
        parsed.value().parsed_algorithm().parsed_verify_sig(parsed.value(), kTypedMsg, t.signature).is_ok());
}
void BM_TypedVerify_Raw(benchmark::State &st) {
  const int which = (int)st.range(0);
  TypedSigned &t = typed_signed(which);
  // Has to agree with the digest that typed_signed signed with: null for ML-DSA, SHA-256 for the
  // other two.
  const EVP_MD *md = which == 2 ? nullptr : EVP_sha256();
  for (auto _ : st) benchmark::DoNotOptimize(typed_raw_verify(t.pub, md, t.signature));
}

// Signing, range 0: ECDSA P-256 (SHA-256), 1: RSA-2048 (PKCS#1 v1.5,
// SHA-256), 2: ML-DSA-65; the raw twin signs through the envelope with the
// same key.
void BM_TypedSign_Typed(benchmark::State &st) {
  const int which = (int)st.range(0);
  // The ECDSA key is generated here, and the raw twin generates one of its own; for RSA and ML-DSA
  // both sides use the same key.
  if (which == 0) {
    auto pair = sig::EcdsaKeyPair::generate(sig::ECDSA_P256_SHA256_ASN1_SIGNING);
    for (auto _ : st) benchmark::DoNotOptimize(pair.value().sign(kTypedMsg).is_ok());
  } else if (which == 1) {
    // Carries the shared RSA key into the typed API by way of PKCS#8. The output buffer is as long
    // as the modulus: 2048 / 8 = 256 bytes.
    auto pair = sig::RsaKeyPair::from_pkcs8(typed_pkcs8(typed_signed(1).pkey));
    std::vector<uint8_t> out(pair.value().public_modulus_len());
    for (auto _ : st)
      benchmark::DoNotOptimize(pair.value().sign(sig::RSA_PKCS1_SHA256, kTypedMsg, out).is_ok());
  } else {
    const uint8_t seed[32] = {2};
    auto pair = sig::PqdsaKeyPair::from_seed(sig::ML_DSA_65_SIGNING, seed);
    // 3309 bytes is the length of an ML-DSA-65 signature.
    std::vector<uint8_t> out(3309);
    for (auto _ : st) benchmark::DoNotOptimize(pair.value().sign(kTypedMsg, out).is_ok());
  }
}
void BM_TypedSign_Raw(benchmark::State &st) {
  const int which = (int)st.range(0);
  EVP_PKEY *pkey = which == 0 ? typed_keygen(EVP_PKEY_EC, 415) : typed_signed(which).pkey;
  const EVP_MD *md = which == 2 ? nullptr : EVP_sha256();
  for (auto _ : st) benchmark::DoNotOptimize(typed_sign(pkey, md).size());
  // Only the EC key belongs to this function; the others are borrowed from typed_signed, which
  // goes on handing them out.
  if (which == 0) EVP_PKEY_free(pkey);
}

// --- ML-KEM-768. --------------------------------------------------------------------

void BM_TypedMlKem768Encaps_Typed(benchmark::State &st) {
  auto dk = qkem::DecapsulationKey::generate(qkem::ML_KEM_768);
  auto ek = dk.value().encapsulation_key();
  for (auto _ : st) benchmark::DoNotOptimize(ek.value().encapsulate().is_ok());
}
void BM_TypedMlKem768Encaps_Raw(benchmark::State &st) {
  EVP_PKEY *pkey = typed_keygen(EVP_PKEY_KEM, NID_MLKEM768);
  // ML-KEM-768 sizes: a 1088-byte ciphertext and a 32-byte shared secret.
  std::vector<uint8_t> ct(1088), ss(32);
  for (auto _ : st) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // Both lengths go in as buffer sizes and come out as the lengths written, so they are set
    // again in each iteration. Creating and freeing the context also counts towards the raw time.
    size_t ct_len = ct.size(), ss_len = ss.size();
    benchmark::DoNotOptimize(EVP_PKEY_encapsulate(ctx, ct.data(), &ct_len, ss.data(), &ss_len));
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(pkey);
}
void BM_TypedMlKem768Decaps_Typed(benchmark::State &st) {
  auto dk = qkem::DecapsulationKey::generate(qkem::ML_KEM_768);
  auto enc = dk.value().encapsulation_key().value().encapsulate();
  const std::vector<uint8_t> ct(enc.value().first.as_ref().begin(), enc.value().first.as_ref().end());
  for (auto _ : st) benchmark::DoNotOptimize(dk.value().decapsulate(qkem::Ciphertext(ct)).is_ok());
}
void BM_TypedMlKem768Decaps_Raw(benchmark::State &st) {
  EVP_PKEY *pkey = typed_keygen(EVP_PKEY_KEM, NID_MLKEM768);
  std::vector<uint8_t> ct(1088), ss(32);
  EVP_PKEY_CTX *ectx = EVP_PKEY_CTX_new(pkey, nullptr);
  size_t ct_len = ct.size(), ss_len = ss.size();
  // One encapsulation under this key supplies the ciphertext that the loop decapsulates; the
  // secret left in ss is overwritten there.
  EVP_PKEY_encapsulate(ectx, ct.data(), &ct_len, ss.data(), &ss_len);
  EVP_PKEY_CTX_free(ectx);
  for (auto _ : st) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    ss_len = ss.size();
    benchmark::DoNotOptimize(EVP_PKEY_decapsulate(ctx, ss.data(), &ss_len, ct.data(), ct.size()));
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(pkey);
}

// --- The same operations, typed and raw alternating in one loop. ----------------

struct TypedPair {
  // Both callables return true on success, and both go through std::function, so the cost of the
  // indirect call falls on both sides alike.
  std::function<bool()> typed, raw;
};

// Keys, messages and signatures made once and shared by every case.
TypedPair typed_pair(const std::string &name) {
  // The statics in this function are initialised once per process, when control first reaches
  // them, and lambdas can use them without a capture. Typed objects made anew on each call are
  // held through shared_ptr instead: std::function needs a copyable callable, and the copy keeps
  // them alive after the return.
  if (name == "x25519-agree") {
    static auto own = agr::PrivateKey::generate(agr::X25519).value();
    static auto peer = agr::PrivateKey::generate(agr::X25519).value().compute_public_key().value();
    static uint8_t priv[32];
    // The flag exists for its initialiser, which copies the typed private key into priv so that
    // both sides work with the same key and peer.
    static bool once = [] {
      auto raw = own.as_be_bytes<quzlc::api::encoding::Curve25519SeedBin>().value();
      memcpy(priv, raw.as_ref().data(), 32);
      return true;
    }();
    (void)once;
    struct Failed {};
    return {[] {
              return agr::agree(own, agr::UnparsedPublicKey{&agr::X25519, peer.as_ref()}, Failed{},
                                [](std::span<const uint8_t> s) -> wuk::Result<uint8_t, Failed> {
                                  return s[0];
                                })
                  .is_ok();
            },
            [] {
              uint8_t out[32];
              return X25519(out, priv, peer.as_ref().data()) == 1;
            }};
  }
  // Must stay ahead of the general -verify branch, which would otherwise take ed25519-verify and
  // treat it as ML-DSA-65.
  if (name == "ed25519-sign" || name == "ed25519-verify") {
    static const uint8_t seed[32] = {1};
    static auto pair = sig::Ed25519KeyPair::from_seed_unchecked(seed).value();
    static uint8_t pub[32], priv[64], s[64];
    // Fills the raw key and the signature once; the typed verification reads pub and s too, so
    // both sides check identical bytes.
    static bool once = [] {
      ED25519_keypair_from_seed(pub, priv, seed);
      return ED25519_sign(s, kTypedMsg, sizeof(kTypedMsg), priv) == 1;
    }();
    (void)once;
    if (name == "ed25519-sign") {
      return {[] { return pair.sign(kTypedMsg).as_ref().size() == 64; },
              [] {
                uint8_t out[64];
                return ED25519_sign(out, kTypedMsg, sizeof(kTypedMsg), priv) == 1;
              }};
    }
    return {[] { return sig::ED25519.verify_sig(pub, kTypedMsg, s).is_ok(); },
            [] { return ED25519_verify(kTypedMsg, sizeof(kTypedMsg), s, pub) == 1; }};
  }
  if (name.ends_with("-verify")) {
    const int which = name == "ecdsa-p256-verify" ? 0 : name == "rsa2048-verify" ? 1 : 2;
    TypedSigned &t = typed_signed(which);
    auto parsed = std::make_shared<sig::ParsedPublicKey>(
        sig::parse_public_key(t.spki, typed_alg(which)).value());
    const EVP_MD *md = which == 2 ? nullptr : EVP_sha256();
    // t refers to the static array in typed_signed, so the reference is still valid after this
    // function returns; parsed lives on through the captured shared_ptr.
    return {[&t, parsed] {
              return parsed->parsed_algorithm().parsed_verify_sig(*parsed, kTypedMsg, t.signature).is_ok();
            },
            [&t, md] { return typed_raw_verify(t.pub, md, t.signature); }};
  }
  if (name == "ecdsa-p256-sign") {
    auto pair = std::make_shared<sig::EcdsaKeyPair>(
        sig::EcdsaKeyPair::generate(sig::ECDSA_P256_SHA256_ASN1_SIGNING).value());
    EVP_PKEY *pkey = typed_keygen(EVP_PKEY_EC, 415);
    return {[pair] { return pair->sign(kTypedMsg).is_ok(); },
            [pkey] { return !typed_sign(pkey, EVP_sha256()).empty(); }};
  }
  if (name == "rsa2048-sign") {
    auto pair = std::make_shared<sig::RsaKeyPair>(
        sig::RsaKeyPair::from_pkcs8(typed_pkcs8(typed_signed(1).pkey)).value());
    // The typed side reuses this buffer between calls, while typed_sign allocates a new vector
    // each time.
    auto out = std::make_shared<std::vector<uint8_t>>(pair->public_modulus_len());
    return {[pair, out] { return pair->sign(sig::RSA_PKCS1_SHA256, kTypedMsg, *out).is_ok(); },
            [] { return !typed_sign(typed_signed(1).pkey, EVP_sha256()).empty(); }};
  }
  if (name == "mldsa65-sign") {
    const uint8_t seed[32] = {2};
    auto pair = std::make_shared<sig::PqdsaKeyPair>(
        sig::PqdsaKeyPair::from_seed(sig::ML_DSA_65_SIGNING, seed).value());
    auto out = std::make_shared<std::vector<uint8_t>>(3309);
    return {[pair, out] { return pair->sign(kTypedMsg, *out).is_ok(); },
            [] { return !typed_sign(typed_signed(2).pkey, nullptr).empty(); }};
  }
  // ML-KEM-768: the typed keys and a raw key of their own.
  static auto dk = qkem::DecapsulationKey::generate(qkem::ML_KEM_768).value();
  // dk and ek form one key pair; raw is a separate key, so each side needs ciphertexts of its own.
  static auto ek = dk.encapsulation_key().value();
  static EVP_PKEY *raw = typed_keygen(EVP_PKEY_KEM, NID_MLKEM768);
  if (name == "mlkem768-encaps") {
    return {[] { return ek.encapsulate().is_ok(); },
            [] {
              uint8_t ct[1088], ss[32];
              size_t ct_len = sizeof(ct), ss_len = sizeof(ss);
              EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(raw, nullptr);
              const bool ok = EVP_PKEY_encapsulate(ctx, ct, &ct_len, ss, &ss_len) == 1;
              EVP_PKEY_CTX_free(ctx);
              return ok;
            }};
  }
  // Two ciphertexts, each made under the key that will open it. ML-KEM rejects implicitly:
  // decapsulating a ciphertext of the right length under the wrong key still succeeds but yields
  // another secret, so the boolean results would not reveal a mix-up.
  static std::vector<uint8_t> typed_ct, raw_ct(1088);
  static bool once = [] {
    auto enc = ek.encapsulate().value();
    typed_ct.assign(enc.first.as_ref().begin(), enc.first.as_ref().end());
    uint8_t ss[32];
    size_t ct_len = raw_ct.size(), ss_len = sizeof(ss);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(raw, nullptr);
    const bool ok = EVP_PKEY_encapsulate(ctx, raw_ct.data(), &ct_len, ss, &ss_len) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
  }();
  (void)once;
  // A name that matched no test above also ends here, which makes decapsulation the fallback.
  return {[] { return dk.decapsulate(qkem::Ciphertext(typed_ct)).is_ok(); },
          [] {
            uint8_t ss[32];
            size_t ss_len = sizeof(ss);
            EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(raw, nullptr);
            const bool ok =
                EVP_PKEY_decapsulate(ctx, ss, &ss_len, raw_ct.data(), raw_ct.size()) == 1;
            EVP_PKEY_CTX_free(ctx);
            return ok;
          }};
}

void BM_TypedPaired(benchmark::State &st, const std::string &name) {
  // typed_pair runs first, so the parsing, key conversion and encapsulation it does itself are not
  // part of the paired loop. The 1.0 takes the place of the byte count that paired_digest passes.
  const TypedPair pair = typed_pair(name);
  zul_bench::run_paired(st, 1.0, pair.typed, pair.raw);
}

// The initialiser registers the paired rows during static initialisation, so they exist when the
// benchmarks are started; the flag's value carries no information. Each name selects a branch of
// typed_pair.
const bool kTypedPairedRows = [] {
  for (const char *name : {"x25519-agree", "ed25519-sign", "ed25519-verify", "ecdsa-p256-sign",
                           "ecdsa-p256-verify", "rsa2048-sign", "rsa2048-verify", "mldsa65-sign",
                           "mldsa65-verify", "mlkem768-encaps", "mlkem768-decaps"}) {
    benchmark::RegisterBenchmark((std::string("paired/typed/") + name).c_str(), BM_TypedPaired,
                                 std::string(name));
  }
  return true;
}();

}  // namespace

// The 99th percentile of the repetitions (pk_bench.cc).
double pk_p99(const std::vector<double> &v);

// ComputeStatistics adds a p99 row computed over the repetitions, so it appears when a run has
// more than one.
BENCHMARK(BM_TypedX25519Agree_Typed)->ComputeStatistics("p99", pk_p99);
BENCHMARK(BM_TypedX25519Agree_Raw)->ComputeStatistics("p99", pk_p99);
BENCHMARK(BM_TypedEd25519Sign_Typed)->ComputeStatistics("p99", pk_p99);
BENCHMARK(BM_TypedEd25519Sign_Raw)->ComputeStatistics("p99", pk_p99);
BENCHMARK(BM_TypedEd25519Verify_Typed)->ComputeStatistics("p99", pk_p99);
BENCHMARK(BM_TypedEd25519Verify_Raw)->ComputeStatistics("p99", pk_p99);
// The arguments are the index used by typed_signed and typed_alg, so they must stay within 0 to 2.
BENCHMARK(BM_TypedVerify_Typed)->Arg(0)->Arg(1)->Arg(2)->ComputeStatistics("p99", pk_p99);
BENCHMARK(BM_TypedVerify_Raw)->Arg(0)->Arg(1)->Arg(2)->ComputeStatistics("p99", pk_p99);
BENCHMARK(BM_TypedSign_Typed)->Arg(0)->Arg(1)->Arg(2)->ComputeStatistics("p99", pk_p99);
BENCHMARK(BM_TypedSign_Raw)->Arg(0)->Arg(1)->Arg(2)->ComputeStatistics("p99", pk_p99);
BENCHMARK(BM_TypedMlKem768Encaps_Typed)->ComputeStatistics("p99", pk_p99);
BENCHMARK(BM_TypedMlKem768Encaps_Raw)->ComputeStatistics("p99", pk_p99);
BENCHMARK(BM_TypedMlKem768Decaps_Typed)->ComputeStatistics("p99", pk_p99);
BENCHMARK(BM_TypedMlKem768Decaps_Raw)->ComputeStatistics("p99", pk_p99);
