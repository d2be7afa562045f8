// Signature verification of the typed API over the key envelope. Every
// verification makes and frees its own library contexts; the library's
// error queue is cleared afterwards, since the result says all there is.
#include "quzlc/api/signature.h"

#include <string.h>

#include <memory>
#include <utility>

#include <quzlc/bn.h>
#include <quzlc/bytestring.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/evp_md.h>
#include <quzlc/mem.h>
#include <quzlc/pqdsa.h>
#include <quzlc/rsa.h>

#include "quzlc/api/hex.h"
#include "wuk/runtime/panic.h"

namespace quzlc::api::signature {

namespace {

using error::KeyRejected;
using error::Unspecified;

// Lets SigPkey free a decoded key on each return path of the one-shot verify methods.
struct SigPkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using SigPkey = std::unique_ptr<EVP_PKEY, SigPkeyFree>;

VerifyResult sig_ok() { return wuk::ok; }
// Shared failure exit of the verifiers: whatever went wrong, the caller sees one Unspecified, and
// the thread's error queue is emptied so that a later library call does not find stale entries.
VerifyResult sig_fail() {
  ERR_clear_error();
  return wuk::err(Unspecified{});
}

// SubjectPublicKeyInfo filling the whole input, or null.
EVP_PKEY *sig_parse_spki(std::span<const uint8_t> bytes) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  EVP_PKEY *pkey = EVP_parse_public_key(&cbs);
  // EVP_parse_public_key reads one structure and leaves the rest in cbs. A remainder means the
  // input was not exactly one key, so the parsed key is dropped and the caller gets null, as for a
  // parse failure.
  if (pkey != nullptr && CBS_len(&cbs) != 0) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  ERR_clear_error();
  return pkey;
}

// Digest signing's verification over the whole message; md may be null.
VerifyResult sig_digest_verify(EVP_PKEY *pkey, const EVP_MD *md, std::span<const uint8_t> msg,
                               std::span<const uint8_t> sig, int rsa_padding = 0,
                               int salt_len = 0) {
  // ctx lives on the stack, so it must be initialised before use and cleaned up on the way out
  // whatever the result. pctx is only borrowed: it belongs to ctx and goes with the cleanup, so it
  // is not freed here.
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  EVP_PKEY_CTX *pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(&ctx, &pctx, md, nullptr, pkey) == 1;
  // The padding can be set only after the init call above has created pctx. With the default
  // rsa_padding of 0 the block is skipped and salt_len is ignored, which is what the ECDSA,
  // Ed25519 and ML-DSA callers rely on.
  if (ok && rsa_padding == RSA_PKCS1_PSS_PADDING) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_len) == 1;
  }
  // The message goes in with a single call because Ed25519 and ML-DSA, which come here with a null
  // md, offer no piecewise verification.
  ok = ok && EVP_DigestVerify(&ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_cleanup(&ctx);
  return ok ? sig_ok() : sig_fail();
}

// A verification over a digest the caller computed.
VerifyResult sig_pkey_verify(EVP_PKEY *pkey, const EVP_MD *md, std::span<const uint8_t> digest,
                             std::span<const uint8_t> sig, int rsa_padding = 0,
                             int salt_len = 0) {
  // Unlike the pctx of sig_digest_verify, this context is made here and belongs to this function,
  // so it is freed below on success and failure alike.
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(pkey, nullptr);
  // The signature digest is declared although nothing is hashed here: the library uses it to check
  // the digest's length and, for RSA, to build the expected padding. The declaration has to follow
  // verify_init.
  bool ok = pctx != nullptr && EVP_PKEY_verify_init(pctx) == 1 &&
            EVP_PKEY_CTX_set_signature_md(pctx, md) == 1;
  if (ok && rsa_padding == RSA_PKCS1_PSS_PADDING) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_len) == 1;
  }
  ok = ok && EVP_PKEY_verify(pctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(pctx);
  return ok ? sig_ok() : sig_fail();
}

// --- ECDSA helpers. ---------------------------------------------------------------

int sig_curve_nid(EcdsaCurve curve) {
  // The values are the library's curve identifiers; EC_GROUP_new_by_curve_name takes them and
  // EC_GROUP_get_curve_name gives them back for comparison. An id outside the enum falls through
  // to 0, which names no curve.
  switch (curve) {
    case EcdsaCurve::ECDSA_P256: return 415;
    case EcdsaCurve::ECDSA_P384: return 715;
    case EcdsaCurve::ECDSA_P521: return 716;
    case EcdsaCurve::ECDSA_P256K1: return 714;
  }
  return 0;
}

// Bytes in one fixed-width scalar, so half of a fixed signature. P-521 needs 66, since 521 bits
// fill 65 bytes and one bit more. The default covers both 256-bit curves.
size_t sig_curve_width(EcdsaCurve curve) {
  switch (curve) {
    case EcdsaCurve::ECDSA_P384: return 48;
    case EcdsaCurve::ECDSA_P521: return 66;
    default: return 32;
  }
}

std::string_view sig_curve_name(EcdsaCurve curve) {
  switch (curve) {
    case EcdsaCurve::ECDSA_P256: return "ECDSA_P256";
    case EcdsaCurve::ECDSA_P384: return "ECDSA_P384";
    case EcdsaCurve::ECDSA_P521: return "ECDSA_P521";
    case EcdsaCurve::ECDSA_P256K1: return "ECDSA_P256K1";
  }
  return "";
}

// The curve and key checks every ECDSA public key passes.
wuk::Result<wuk::Ok, KeyRejected> sig_validate_ec(const EVP_PKEY *pkey, int nid) {
  // The EC_KEY and its group are borrowed from pkey, so nothing is freed here and pkey stays with
  // the caller on success and failure.
  const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(pkey);
  const EC_GROUP *group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
  ERR_clear_error();
  if (group == nullptr) return wuk::err(KeyRejected::unexpected_error());
  // An EC key parsed from SubjectPublicKeyInfo names its own curve, which need not be the
  // algorithm's: a P-384 key given to a P-256 algorithm stops here. The curve is compared before
  // the costlier key check.
  if (EC_GROUP_get_curve_name(group) != nid) return wuk::err(KeyRejected::wrong_algorithm());
  if (EC_KEY_check_key(ec) != 1) {
    ERR_clear_error();
    return wuk::err(KeyRejected::inconsistent_components());
  }
  return wuk::ok;
}

// A SEC 1 point (compressed or uncompressed) on the curve.
wuk::Result<EVP_PKEY *, KeyRejected> sig_parse_sec1_point(std::span<const uint8_t> bytes, int nid) {
  // The group comes from the library's built-in curves and is not freed on the paths below. The
  // point, and later ec, are owned here until something else takes them.
  const EC_GROUP *group = EC_GROUP_new_by_curve_name(nid);
  if (group == nullptr) return wuk::err(KeyRejected::unspecified());
  EC_POINT *point = EC_POINT_new(group);
  if (point == nullptr) return wuk::err(KeyRejected::unexpected_error());
  // The decoder reads the form from the first octet and rejects coordinates that are not on the
  // curve. For P-256 a compressed point has 1 + 32 = 33 bytes and an uncompressed one 1 + 2 * 32 =
  // 65.
  if (!EC_POINT_oct2point(group, point, bytes.data(), bytes.size(), nullptr)) {
    EC_POINT_free(point);
    ERR_clear_error();
    return wuk::err(KeyRejected::invalid_encoding());
  }
  EC_KEY *ec = EC_KEY_new();
  if (ec == nullptr || !EC_KEY_set_group(ec, group)) {
    EC_KEY_free(ec);
    EC_POINT_free(point);
    return wuk::err(KeyRejected::unexpected_error());
  }
  // The key stores its own copy of the point, so the point is released right away, whether or not
  // the call succeeded.
  const bool set = EC_KEY_set_public_key(ec, point) == 1;
  EC_POINT_free(point);
  if (!set) {
    EC_KEY_free(ec);
    ERR_clear_error();
    return wuk::err(KeyRejected::inconsistent_components());
  }
  EVP_PKEY *pkey = EVP_PKEY_new();
  // A successful assign moves ec into pkey, and from then on freeing pkey frees both. When the
  // assign fails ec still belongs to this function, hence the two separate frees.
  if (pkey == nullptr || !EVP_PKEY_assign_EC_KEY(pkey, ec)) {
    EVP_PKEY_free(pkey);
    EC_KEY_free(ec);
    return wuk::err(KeyRejected::unexpected_error());
  }
  return pkey;
}

// ASN.1 signatures pass as they are; fixed ones are converted to DER.
wuk::Result<std::vector<uint8_t>, Unspecified> sig_ecdsa_der(const EcdsaVerificationAlgorithm &a,
                                                             std::span<const uint8_t> sig) {
  // Both formats leave here as DER, the only form the library's verifier reads, so the verify
  // methods need no case of their own for fixed signatures. A fixed signature of the wrong length
  // fails in the conversion.
  if (a.sig_format == EcdsaSignatureFormat::ASN1) {
    return std::vector<uint8_t>(sig.begin(), sig.end());
  }
  return convert_fixed_signature(a.id, sig);
}

// --- RSA helpers. -----------------------------------------------------------------

// PKCS#1 RSAPublicKey, else SubjectPublicKeyInfo as rsaEncryption or RSASSA-PSS.
wuk::Result<EVP_PKEY *, KeyRejected> sig_parse_rsa(std::span<const uint8_t> bytes) {
  // The bare PKCS#1 form is tried first. Its failure is not final, so the error queue is cleared
  // before the SubjectPublicKeyInfo attempt, and only when both fail is the input called
  // invalid_encoding.
  RSA *rsa = RSA_public_key_from_bytes(bytes.data(), bytes.size());
  ERR_clear_error();
  if (rsa != nullptr) {
    EVP_PKEY *pkey = EVP_PKEY_new();
    // The assign moves rsa into pkey on success; on failure both are still owned here and are
    // freed one by one.
    if (pkey == nullptr || !EVP_PKEY_assign_RSA(pkey, rsa)) {
      EVP_PKEY_free(pkey);
      RSA_free(rsa);
      return wuk::err(KeyRejected::unexpected_error());
    }
    return pkey;
  }
  EVP_PKEY *pkey = sig_parse_spki(bytes);
  if (pkey == nullptr) return wuk::err(KeyRejected::invalid_encoding());
  // A well-formed SubjectPublicKeyInfo can hold another key type, such as EC; that is
  // wrong_algorithm, in contrast to bytes that do not parse.
  if (EVP_PKEY_id(pkey) != EVP_PKEY_RSA && EVP_PKEY_id(pkey) != EVP_PKEY_RSA_PSS) {
    EVP_PKEY_free(pkey);
    return wuk::err(KeyRejected::wrong_algorithm());
  }
  return pkey;
}

// The value matters only for PSS: the callers pass it for PKCS#1 v1.5 records too, but the verify
// helpers read it only when the padding is RSA_PKCS1_PSS_PADDING.
int sig_rsa_salt(const RsaParameters &p) {
  return p.salt_length.tag == RsaPssSaltLength::Tag::Custom ? p.salt_length.value
                                                            : RSA_PSS_SALTLEN_DIGEST;
}

// Both ends are included, so a record made with 2048 and 8192 accepts exactly those sizes too. The
// test for a positive count comes first because a negative int would turn into a huge value in the
// unsigned comparison.
bool sig_rsa_in_range(const RsaParameters &p, const EVP_PKEY *pkey) {
  const int bits = EVP_PKEY_bits(pkey);
  return bits > 0 && static_cast<uint32_t>(bits) >= p.min_bits &&
         static_cast<uint32_t>(bits) <= p.max_bits;
}

// --- ML-DSA helpers. --------------------------------------------------------------

int sig_pqdsa_nid(PqdsaId id) {
  // Used in two directions: to pick the parameter set for a raw key, a seed or key generation, and
  // to check which set a parsed key carries.
  switch (id) {
    case PqdsaId::ML_DSA_44: return NID_MLDSA44;
    case PqdsaId::ML_DSA_65: return NID_MLDSA65;
    case PqdsaId::ML_DSA_87: return NID_MLDSA87;
  }
  return 0;
}

}  // namespace

// --- Parsed keys. -----------------------------------------------------------------




wuk::Result<std::vector<uint8_t>, Unspecified> ParsedPublicKey::as_der() const {
  CBB cbb;
  uint8_t *der = nullptr;
  size_t len = 0;
  // The steps stop at the first failure, and cleanup of the half-built buffer follows. After
  // CBB_finish succeeds the bytes belong to der instead, so they are copied out and freed below.
  if (!CBB_init(&cbb, 64) || !EVP_marshal_public_key(&cbb, key_.get()) || !CBB_finish(&cbb, &der, &len)) {
    CBB_cleanup(&cbb);
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  std::vector<uint8_t> out(der, der + len);
  ZIDUVUD_free(der);
  return out;
}

namespace detail {

// bytes_ starts as len zero bytes, which lets a later raw-key read use its size as the capacity.
// key_ adopts the pointer only after the count has gone up, so this object and the pair it came
// from each release one reference; for a null key, or if the count cannot be raised, key_ stays
// empty.
PairPublicKey::PairPublicKey(EVP_PKEY *shared, size_t len) : bytes_(len, 0) {
  if (shared != nullptr && EVP_PKEY_up_ref(shared)) key_.reset(shared);
}

wuk::Result<encoding::PublicKeyX509Der, Unspecified> PairPublicKey::spki() const {
  auto der = evp_pkey::marshal_rfc5280_public_key(key_.get());
  if (!der) return wuk::err(der.error());
  return encoding::take<encoding::tag::PublicKeyX509Der>(der.value());
}

}  // namespace detail

std::string ParsedPublicKey::debug() const {
  return "ParsedPublicKey { algorithm: " + algorithm_->debug() + ", bytes: " + hex::encode(bytes_) +
         " }";
}

// Decoding happens once here, and the parsed_verify methods then reuse the stored key instead of
// decoding on each call. The input bytes are copied, so the caller's buffer need not outlive the
// result.
wuk::Result<ParsedPublicKey, KeyRejected> parse_public_key(std::span<const uint8_t> bytes,
                                                           const VerificationAlgorithm &algorithm) {
  auto key = algorithm.decode_public_key(bytes);
  if (!key) return wuk::err(key.error());
  // Every record implements both interfaces.
  const auto *parsed = dynamic_cast<const ParsedVerificationAlgorithm *>(&algorithm);
  // decode_public_key hands over a raw pointer that nothing owns yet, so this early return has to
  // free it; on the normal path it goes into the ParsedPublicKey.
  if (parsed == nullptr) {
    EVP_PKEY_free(key.value());
    return wuk::err(KeyRejected::unexpected_error());
  }
  return ParsedPublicKey(algorithm, *parsed, std::vector<uint8_t>(bytes.begin(), bytes.end()),
                         key.value());
}

// --- ECDSA. ------------------------------------------------------------------------

std::string EcdsaVerificationAlgorithm::debug() const {
  return "EcdsaVerificationAlgorithm { id: " + std::string(sig_curve_name(id)) +
         ", digest: " + std::string(digest->name()) +
         ", sig_format: " + (sig_format == EcdsaSignatureFormat::ASN1 ? "ASN1" : "Fixed") + " }";
}

// Two encodings are accepted: a SubjectPublicKeyInfo, or else a bare SEC 1 point. Whichever one
// matched, the key then passes the same curve and consistency checks. The caller owns the returned
// key.
wuk::Result<EVP_PKEY *, KeyRejected> EcdsaVerificationAlgorithm::decode_public_key(
    std::span<const uint8_t> bytes) const {
  const int nid = sig_curve_nid(id);
  EVP_PKEY *pkey = sig_parse_spki(bytes);
  // A SubjectPublicKeyInfo for another key type is treated like no match, so the same bytes are
  // tried as a point next, and the error reported is then the point parser's.
  if (pkey != nullptr && EVP_PKEY_id(pkey) != EVP_PKEY_EC) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  if (pkey == nullptr) {
    auto point = sig_parse_sec1_point(bytes, nid);
    if (!point) return point;
    pkey = point.value();
  }
  // Needed for both routes: a SubjectPublicKeyInfo may name any curve the library knows, while a
  // point was decoded on the right curve from the start.
  auto valid = sig_validate_ec(pkey, nid);
  if (!valid) {
    EVP_PKEY_free(pkey);
    return wuk::err(valid.error());
  }
  return pkey;
}

VerifyResult EcdsaVerificationAlgorithm::verify_sig(std::span<const uint8_t> public_key,
                                                    std::span<const uint8_t> msg,
                                                    std::span<const uint8_t> sig) const {
  auto key = decode_public_key(public_key);
  if (!key) return sig_fail();
  // From here the key is released by scope exit, so the returns below need no frees.
  SigPkey owned(key.value());
  auto der = sig_ecdsa_der(*this, sig);
  if (!der) return sig_fail();
  return sig_digest_verify(owned.get(), digest::match_digest_type(digest->id), msg, der.value());
}

VerifyResult EcdsaVerificationAlgorithm::verify_digest_sig(std::span<const uint8_t> public_key,
                                                           const digest::Digest &d,
                                                           std::span<const uint8_t> sig) const {
  auto key = decode_public_key(public_key);
  if (!key) return sig_fail();
  SigPkey owned(key.value());
  // A digest made with another hash is refused before any signature work. For a SHA-256 record, a
  // SHA-384 digest fails here rather than being handed to the verifier under the wrong name.
  if (!(d.algorithm() == *digest)) return sig_fail();
  auto der = sig_ecdsa_der(*this, sig);
  if (!der) return sig_fail();
  return sig_pkey_verify(owned.get(), digest::match_digest_type(digest->id), d.bytes(), der.value());
}

// The key was decoded by parse_public_key and remains owned by it, so it is not freed here. The
// const_cast is there only because the library's verify functions take a non-const key.
VerifyResult EcdsaVerificationAlgorithm::parsed_verify_sig(const ParsedPublicKey &key,
                                                           std::span<const uint8_t> msg,
                                                           std::span<const uint8_t> sig) const {
  auto der = sig_ecdsa_der(*this, sig);
  if (!der) return sig_fail();
  return sig_digest_verify(const_cast<EVP_PKEY *>(key.key()), digest::match_digest_type(digest->id),
                           msg, der.value());
}

VerifyResult EcdsaVerificationAlgorithm::parsed_verify_digest_sig(const ParsedPublicKey &key,
                                                                  const digest::Digest &d,
                                                                  std::span<const uint8_t> sig) const {
  // Same rule as in verify_digest_sig: the digest must come from this record's hash.
  if (!(d.algorithm() == *digest)) return sig_fail();
  auto der = sig_ecdsa_der(*this, sig);
  if (!der) return sig_fail();
  return sig_pkey_verify(const_cast<EVP_PKEY *>(key.key()), digest::match_digest_type(digest->id),
                         d.bytes(), der.value());
}

// Turns r || s, each padded to the curve's width, into the DER form the verifier reads. The length
// is settled by the curve alone: 64 bytes for P-256, 96 for P-384 and 132 for P-521. The numbers
// themselves are not range-checked here; that is left to the verification.
wuk::Result<std::vector<uint8_t>, Unspecified> convert_fixed_signature(
    EcdsaCurve curve, std::span<const uint8_t> sig) {
  const size_t n = sig_curve_width(curve);
  if (sig.size() != 2 * n) return wuk::err(Unspecified{});
  BIGNUM *r = BN_bin2bn(sig.data(), n, nullptr);
  BIGNUM *s = BN_bin2bn(sig.data() + n, n, nullptr);
  ECDSA_SIG *esig = ECDSA_SIG_new();
  // A successful set0 moves r and s into esig. The test is ordered so that set0 comes last:
  // whenever this branch is entered, r and s are still owned here and must be freed apart from
  // esig.
  if (r == nullptr || s == nullptr || esig == nullptr || !ECDSA_SIG_set0(esig, r, s)) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(esig);
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  uint8_t *der = nullptr;
  size_t len = 0;
  const bool ok = ECDSA_SIG_to_bytes(&der, &len, esig) == 1;
  // This frees r and s as well, now that esig owns them; der is an independent buffer.
  ECDSA_SIG_free(esig);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  std::vector<uint8_t> out(der, der + len);
  ZIDUVUD_free(der);
  return out;
}

// The records pair one curve with one digest and one signature format. They hold no key, so a
// single constant serves any number of verifications. With ASN1 the signature goes to the library
// unchanged.
const EcdsaVerificationAlgorithm ECDSA_P256_SHA256_ASN1(EcdsaCurve::ECDSA_P256, digest::kSha256,
                                                        EcdsaSignatureFormat::ASN1);
// Curve and digest need not match in size: ECDSA uses only the leftmost bits of a digest longer
// than the curve's order, here 256 of the 384.
const EcdsaVerificationAlgorithm ECDSA_P256_SHA384_ASN1(EcdsaCurve::ECDSA_P256, digest::kSha384,
                                                        EcdsaSignatureFormat::ASN1);
const EcdsaVerificationAlgorithm ECDSA_P256_SHA512_ASN1(EcdsaCurve::ECDSA_P256, digest::kSha512,
                                                        EcdsaSignatureFormat::ASN1);
const EcdsaVerificationAlgorithm ECDSA_P384_SHA256_ASN1(EcdsaCurve::ECDSA_P384, digest::kSha256,
                                                        EcdsaSignatureFormat::ASN1);
const EcdsaVerificationAlgorithm ECDSA_P384_SHA384_ASN1(EcdsaCurve::ECDSA_P384, digest::kSha384,
                                                        EcdsaSignatureFormat::ASN1);
const EcdsaVerificationAlgorithm ECDSA_P384_SHA512_ASN1(EcdsaCurve::ECDSA_P384, digest::kSha512,
                                                        EcdsaSignatureFormat::ASN1);
const EcdsaVerificationAlgorithm ECDSA_P521_SHA256_ASN1(EcdsaCurve::ECDSA_P521, digest::kSha256,
                                                        EcdsaSignatureFormat::ASN1);
const EcdsaVerificationAlgorithm ECDSA_P521_SHA384_ASN1(EcdsaCurve::ECDSA_P521, digest::kSha384,
                                                        EcdsaSignatureFormat::ASN1);
const EcdsaVerificationAlgorithm ECDSA_P521_SHA512_ASN1(EcdsaCurve::ECDSA_P521, digest::kSha512,
                                                        EcdsaSignatureFormat::ASN1);
// The fixed records go through convert_fixed_signature first, so a DER signature given to one of
// them normally fails on its length: only exactly 64 bytes pass for P-256.
const EcdsaVerificationAlgorithm ECDSA_P256_SHA256_FIXED(EcdsaCurve::ECDSA_P256, digest::kSha256,
                                                         EcdsaSignatureFormat::Fixed);
const EcdsaVerificationAlgorithm ECDSA_P384_SHA384_FIXED(EcdsaCurve::ECDSA_P384, digest::kSha384,
                                                         EcdsaSignatureFormat::Fixed);
const EcdsaVerificationAlgorithm ECDSA_P521_SHA512_FIXED(EcdsaCurve::ECDSA_P521, digest::kSha512,
                                                         EcdsaSignatureFormat::Fixed);
const EcdsaVerificationAlgorithm ECDSA_P256K1_SHA256_ASN1(EcdsaCurve::ECDSA_P256K1,
                                                          digest::kSha256,
                                                          EcdsaSignatureFormat::ASN1);

// --- Ed25519. ----------------------------------------------------------------------

wuk::Result<EVP_PKEY *, KeyRejected> EdDSAParameters::decode_public_key(
    std::span<const uint8_t> bytes) const {
  // The length picks the encoding: exactly 32 bytes are the raw key, and any other length has to
  // be a SubjectPublicKeyInfo. A raw key therefore never reaches the DER parser.
  if (bytes.size() == 32) {
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), 32);
    ERR_clear_error();
    if (pkey == nullptr) return wuk::err(KeyRejected::invalid_encoding());
    return pkey;
  }
  EVP_PKEY *pkey = sig_parse_spki(bytes);
  if (pkey == nullptr) return wuk::err(KeyRejected::invalid_encoding());
  // The parser accepts other key types as well, so the type is compared before the key is
  // returned.
  if (EVP_PKEY_id(pkey) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(pkey);
    return wuk::err(KeyRejected::wrong_algorithm());
  }
  return pkey;
}

VerifyResult EdDSAParameters::verify_sig(std::span<const uint8_t> public_key,
                                         std::span<const uint8_t> msg,
                                         std::span<const uint8_t> sig) const {
  auto key = decode_public_key(public_key);
  if (!key) return sig_fail();
  SigPkey owned(key.value());
  // A null digest is required: Ed25519 hashes the message itself, and naming a digest makes the
  // init call fail.
  return sig_digest_verify(owned.get(), nullptr, msg, sig);
}

VerifyResult EdDSAParameters::parsed_verify_sig(const ParsedPublicKey &key,
                                                std::span<const uint8_t> msg,
                                                std::span<const uint8_t> sig) const {
  return sig_digest_verify(const_cast<EVP_PKEY *>(key.key()), nullptr, msg, sig);
}

const EdDSAParameters ED25519;

namespace {

// One routine for the three kinds of key pair; v2 picks the later version of the PKCS#8 structure,
// which only Ed25519's to_pkcs8 asks for. The 128 is merely a starting capacity for the buffer.
wuk::Result<std::vector<uint8_t>, Unspecified> sig_marshal_private(const EVP_PKEY *pkey, bool v2) {
  CBB cbb;
  uint8_t *der = nullptr;
  size_t len = 0;
  if (!CBB_init(&cbb, 128) ||
      !(v2 ? EVP_marshal_private_key_v2(&cbb, pkey) : EVP_marshal_private_key(&cbb, pkey)) ||
      !CBB_finish(&cbb, &der, &len)) {
    CBB_cleanup(&cbb);
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  std::vector<uint8_t> out(der, der + len);
  ZIDUVUD_free(der);
  return out;
}

}  // namespace

// The public half gets the same EVP_PKEY, but its bytes still have to be read: each factory calls
// read_public_key before it hands out a pair.
Ed25519KeyPair::Ed25519KeyPair(EVP_PKEY *pkey) : pkey_(pkey), public_key_(pkey) {}

// len is the capacity going in and the number of bytes written coming out, so bytes_ must already
// have its full size. Comparing the count afterwards refuses a short read that the library itself
// reported as a success.
bool Ed25519KeyPair::read_public_key() {
  size_t len = public_key_.bytes_.size();
  return EVP_PKEY_get_raw_public_key(pkey_.get(), public_key_.bytes_.data(), &len) == 1 &&
         len == kPublicKeyLen;
}

std::string Ed25519PublicKey::debug() const { return "PublicKey(" + hex::encode(bytes_) + ")"; }





wuk::Result<Ed25519KeyPair, KeyRejected> Ed25519KeyPair::from_pkcs8_maybe_unchecked(
    std::span<const uint8_t> bytes) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  EVP_PKEY *pkey = EVP_parse_private_key(&cbs);
  ERR_clear_error();
  if (pkey == nullptr) return wuk::err(KeyRejected::invalid_encoding());
  // PKCS#8 carries any key type; an RSA or EC key parses here and is then refused as
  // wrong_algorithm.
  if (EVP_PKEY_id(pkey) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(pkey);
    return wuk::err(KeyRejected::wrong_algorithm());
  }
  const int bits = EVP_PKEY_bits(pkey);
  // Ed25519 keys are reported with a size in this narrow range, so 253 to 256 passes and anything
  // else is sorted into too_small or too_large. The key is still a raw pointer here and is freed
  // by hand.
  if (bits < 253 || bits > 256) {
    EVP_PKEY_free(pkey);
    return wuk::err(bits < 253 ? KeyRejected::too_small() : KeyRejected::too_large());
  }
  // The pair owns pkey from this line on, which is why the failure branch below frees nothing.
  Ed25519KeyPair pair(pkey);
  if (!pair.read_public_key()) {
    ERR_clear_error();
    return wuk::err(KeyRejected::unspecified());
  }
  return pair;
}

wuk::Result<Ed25519KeyPair, KeyRejected> Ed25519KeyPair::from_seed_unchecked(
    std::span<const uint8_t> seed) {
  // Only a short seed is caught here, as inconsistent_components. A longer one goes to the library
  // call with its full length, and a refusal there is reported as unspecified.
  if (seed.size() < kSeedLen) return wuk::err(KeyRejected::inconsistent_components());
  EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  ERR_clear_error();
  if (pkey == nullptr) return wuk::err(KeyRejected::unspecified());
  Ed25519KeyPair pair(pkey);
  if (!pair.read_public_key()) {
    ERR_clear_error();
    return wuk::err(KeyRejected::unspecified());
  }
  return pair;
}

// The public key is not needed to build the pair, since the seed determines it; it serves as a
// cross-check that the caller's two halves belong together.
wuk::Result<Ed25519KeyPair, KeyRejected> Ed25519KeyPair::from_seed_and_public_key(
    std::span<const uint8_t> seed, std::span<const uint8_t> public_key) {
  auto pair = from_seed_unchecked(seed);
  if (!pair) return pair;
  // The length has to be tested first, because the comparison reads kPublicKeyLen bytes from
  // public_key whatever its size.
  if (public_key.size() != kPublicKeyLen ||
      CRYPTO_memcmp(public_key.data(), pair.value().public_key_.data(), kPublicKeyLen) != 0) {
    return wuk::err(KeyRejected::inconsistent_components());
  }
  return pair;
}

// The context only drives the generation and can be freed as soon as keygen returns; the key in
// pkey does not depend on it.
wuk::Result<Ed25519KeyPair, Unspecified> Ed25519KeyPair::generate() {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY *pkey = nullptr;
  const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                  EVP_PKEY_keygen(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  Ed25519KeyPair pair(pkey);
  if (!pair.read_public_key()) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  return pair;
}

// The pair exists only for the length of this call: what the caller keeps is the encoding, to be
// loaded later through the PKCS#8 route.
wuk::Result<std::vector<uint8_t>, Unspecified> Ed25519KeyPair::generate_pkcs8() {
  auto pair = generate();
  if (!pair) return wuk::err(Unspecified{});
  return pair.value().to_pkcs8();
}

wuk::Result<std::vector<uint8_t>, Unspecified> Ed25519KeyPair::generate_pkcs8v1() {
  auto pair = generate();
  if (!pair) return wuk::err(Unspecified{});
  return pair.value().to_pkcs8v1();
}

wuk::Result<Ed25519Seed, Unspecified> Ed25519KeyPair::seed() const {
  uint8_t out[kSeedLen];
  size_t len = sizeof(out);
  // For Ed25519 the library's raw private key is the 32-byte seed, not the expanded scalar, so
  // this gives back what from_seed_unchecked was given. The failure path wipes the stack buffer
  // before it returns.
  if (!EVP_PKEY_get_raw_private_key(pkey_.get(), out, &len)) {
    ZIDUVUD_cleanse(out, sizeof(out));
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  return Ed25519Seed(std::span<uint8_t>(out, len));
}

wuk::Result<std::vector<uint8_t>, Unspecified> Ed25519KeyPair::to_pkcs8() const {
  return sig_marshal_private(pkey_.get(), true);
}

// The first PKCS#8 version, for readers that do not know the later one written by to_pkcs8.
wuk::Result<std::vector<uint8_t>, Unspecified> Ed25519KeyPair::to_pkcs8v1() const {
  return sig_marshal_private(pkey_.get(), false);
}

// There is no error to return: the signature is built directly in out, and any failure, including
// a length other than kSignatureLen, ends in a panic. The digest is null because Ed25519 hashes
// the message itself.
Signature Ed25519KeyPair::sign(std::span<const uint8_t> msg) const {
  Signature out;
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  size_t len = Signature::kMaxLen;
  const bool ok = EVP_DigestSignInit(&ctx, nullptr, nullptr, nullptr, pkey_.get()) == 1 &&
                  EVP_DigestSign(&ctx, out.bytes_.data(), &len, msg.data(), msg.size()) == 1 &&
                  len == kSignatureLen;
  EVP_MD_CTX_cleanup(&ctx);
  if (!ok) wuk::panic("ED25519 signing failed");
  out.len_ = len;
  return out;
}

// Shows the public half only, so printing a pair does not reveal the seed. The other key pairs
// follow the same rule.
std::string Ed25519KeyPair::debug() const {
  return "Ed25519KeyPair { public_key: " + public_key_.debug() + " }";
}

// --- RSA. --------------------------------------------------------------------------

std::string_view name(RsaVerificationAlgorithmId id) {
  // Indexed by the enum's value, so the order must follow RsaVerificationAlgorithmId; a new id
  // needs its name at the same position.
  static constexpr std::string_view kNames[] = {
      "RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY",
      "RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY",
      "RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY",
      "RSA_PKCS1_2048_8192_SHA1_FOR_LEGACY_USE_ONLY",
      "RSA_PKCS1_2048_8192_SHA256",
      "RSA_PKCS1_2048_8192_SHA384",
      "RSA_PKCS1_2048_8192_SHA512",
      "RSA_PKCS1_3072_8192_SHA384",
      "RSA_PSS_2048_8192_SHA256",
      "RSA_PSS_2048_8192_SHA384",
      "RSA_PSS_2048_8192_SHA512",
  };
  return kNames[static_cast<size_t>(id)];
}

std::string RsaParameters::debug() const {
  std::string out = "{ " + std::string(name(id));
  // The salt length is spelled out only when it departs from the digest's length; with the Digest
  // tag the name stands alone between the braces.
  if (salt_length.tag == RsaPssSaltLength::Tag::Max) out += ", RSA-PSS salt length: Max";
  if (salt_length.tag == RsaPssSaltLength::Tag::Custom) {
    out += ", RSA-PSS salt length: Custom(" + std::to_string(salt_length.value) + ")";
  }
  return out + " }";
}

wuk::Result<EVP_PKEY *, KeyRejected> RsaParameters::decode_public_key(
    std::span<const uint8_t> bytes) const {
  // Only the encoding and key type are decided here, not the size. A 1024-bit key can thus be
  // parsed under a record that starts at 2048 bits, and it fails later, when a signature is
  // verified.
  return sig_parse_rsa(bytes);
}

VerifyResult RsaParameters::parsed_verify_sig(const ParsedPublicKey &key,
                                              std::span<const uint8_t> msg,
                                              std::span<const uint8_t> sig) const {
  EVP_PKEY *pkey = const_cast<EVP_PKEY *>(key.key());
  // The size limit belongs to this record and not to the key, so it is tested on each
  // verification. A 2048-bit key fails here under the record that starts at 3072 bits, whatever
  // the signature.
  if (!sig_rsa_in_range(*this, pkey)) return sig_fail();
  return sig_digest_verify(pkey, digest::match_digest_type(digest->id), msg, sig,
                           padding == RsaPadding::PSS ? RSA_PKCS1_PSS_PADDING : 0,
                           sig_rsa_salt(*this));
}

VerifyResult RsaParameters::parsed_verify_digest_sig(const ParsedPublicKey &key,
                                                     const digest::Digest &d,
                                                     std::span<const uint8_t> sig) const {
  // The digest must have been made with the record's own hash, since its bytes alone do not tell
  // which hash produced them.
  if (!(d.algorithm() == *digest)) return sig_fail();
  EVP_PKEY *pkey = const_cast<EVP_PKEY *>(key.key());
  if (!sig_rsa_in_range(*this, pkey)) return sig_fail();
  return sig_pkey_verify(pkey, digest::match_digest_type(digest->id), d.bytes(), sig,
                         padding == RsaPadding::PSS ? RSA_PKCS1_PSS_PADDING : 0,
                         sig_rsa_salt(*this));
}

// The one-shot form of parsed_verify_sig: it decodes the key, applies the same size limit,
// verifies and frees the key. For many signatures under one key, parse_public_key avoids the
// repeated decoding.
VerifyResult RsaParameters::verify_sig(std::span<const uint8_t> public_key,
                                       std::span<const uint8_t> msg,
                                       std::span<const uint8_t> sig) const {
  auto key = sig_parse_rsa(public_key);
  if (!key) return sig_fail();
  SigPkey owned(key.value());
  if (!sig_rsa_in_range(*this, owned.get())) return sig_fail();
  return sig_digest_verify(owned.get(), digest::match_digest_type(digest->id), msg, sig,
                           padding == RsaPadding::PSS ? RSA_PKCS1_PSS_PADDING : 0,
                           sig_rsa_salt(*this));
}

VerifyResult RsaParameters::verify_digest_sig(std::span<const uint8_t> public_key,
                                              const digest::Digest &d,
                                              std::span<const uint8_t> sig) const {
  auto key = sig_parse_rsa(public_key);
  if (!key) return sig_fail();
  SigPkey owned(key.value());
  // Both refusals give the same Unspecified, so the caller cannot tell a wrong digest from a key
  // outside the size range.
  if (!(d.algorithm() == *digest) || !sig_rsa_in_range(*this, owned.get())) return sig_fail();
  return sig_pkey_verify(owned.get(), digest::match_digest_type(digest->id), d.bytes(), sig,
                         padding == RsaPadding::PSS ? RSA_PKCS1_PSS_PADDING : 0,
                         sig_rsa_salt(*this));
}

// The result counts bits, 2048 for a 2048-bit key, whereas RsaKeyPair::public_modulus_len counts
// bytes, 256 for that same key. Only the bare PKCS#1 form is read here; a SubjectPublicKeyInfo,
// which sig_parse_rsa would accept, gives Unspecified.
wuk::Result<uint32_t, Unspecified> RsaParameters::public_modulus_len(
    std::span<const uint8_t> public_key) {
  RSA *rsa = RSA_public_key_from_bytes(public_key.data(), public_key.size());
  if (rsa == nullptr) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  const uint32_t bits = RSA_bits(rsa);
  RSA_free(rsa);
  return bits;
}

using Rid = RsaVerificationAlgorithmId;
// The two numbers are the smallest and largest modulus in bits that sig_rsa_in_range lets through.
// The id only selects the printed name, so it has to be kept in step with the other arguments by
// hand.
const RsaParameters RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY(
    digest::kSha1, RsaPadding::PKCS1, 1024, 8192, Rid::RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY);
const RsaParameters RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY(
    digest::kSha256, RsaPadding::PKCS1, 1024, 8192,
    Rid::RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY);
const RsaParameters RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY(
    digest::kSha512, RsaPadding::PKCS1, 1024, 8192,
    Rid::RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY);
const RsaParameters RSA_PKCS1_2048_8192_SHA1_FOR_LEGACY_USE_ONLY(
    digest::kSha1, RsaPadding::PKCS1, 2048, 8192, Rid::RSA_PKCS1_2048_8192_SHA1_FOR_LEGACY_USE_ONLY);
const RsaParameters RSA_PKCS1_2048_8192_SHA256(digest::kSha256, RsaPadding::PKCS1, 2048, 8192,
                                               Rid::RSA_PKCS1_2048_8192_SHA256);
const RsaParameters RSA_PKCS1_2048_8192_SHA384(digest::kSha384, RsaPadding::PKCS1, 2048, 8192,
                                               Rid::RSA_PKCS1_2048_8192_SHA384);
const RsaParameters RSA_PKCS1_2048_8192_SHA512(digest::kSha512, RsaPadding::PKCS1, 2048, 8192,
                                               Rid::RSA_PKCS1_2048_8192_SHA512);
// The same digest and padding as the record above, with a higher floor: a 2048-bit key passes that
// one and fails this one.
const RsaParameters RSA_PKCS1_3072_8192_SHA384(digest::kSha384, RsaPadding::PKCS1, 3072, 8192,
                                               Rid::RSA_PKCS1_3072_8192_SHA384);
// For PSS the verifiers also set the salt length that sig_rsa_salt derives from the record.
const RsaParameters RSA_PSS_2048_8192_SHA256(digest::kSha256, RsaPadding::PSS, 2048, 8192,
                                             Rid::RSA_PSS_2048_8192_SHA256);
const RsaParameters RSA_PSS_2048_8192_SHA384(digest::kSha384, RsaPadding::PSS, 2048, 8192,
                                             Rid::RSA_PSS_2048_8192_SHA384);
const RsaParameters RSA_PSS_2048_8192_SHA512(digest::kSha512, RsaPadding::PSS, 2048, 8192,
                                             Rid::RSA_PSS_2048_8192_SHA512);

// --- ML-DSA. -----------------------------------------------------------------------

namespace {
std::string sig_pqdsa_name(PqdsaId id) {
  // Shared by the algorithm's and the private key's debug text, and indexed by PqdsaId's value.
  static constexpr std::string_view kNames[] = {"ML_DSA_44", "ML_DSA_65", "ML_DSA_87"};
  return std::string(kNames[static_cast<size_t>(id)]);
}
}  // namespace

std::string PqdsaVerificationAlgorithm::debug() const {
  return "PqdsaVerificationAlgorithm { id: " + sig_pqdsa_name(id) + " }";
}

std::string PqdsaPrivateKey::debug() const { return "PqdsaPrivateKey(" + sig_pqdsa_name(id_) + ")"; }

// Accepts a SubjectPublicKeyInfo or the raw public key. Input that parses as the former is judged
// as such and gets no second try as raw bytes. Refusals have one error, unspecified, so the caller
// does not learn which form failed.
wuk::Result<EVP_PKEY *, KeyRejected> PqdsaVerificationAlgorithm::decode_public_key(
    std::span<const uint8_t> bytes) const {
  const int nid = sig_pqdsa_nid(id);
  EVP_PKEY *pkey = sig_parse_spki(bytes);
  // All three ML-DSA sizes share one key type, so comparing the type is not enough: an ML-DSA-44
  // key under the ML_DSA_65 record is caught only by the parameter-set comparison.
  if (pkey != nullptr &&
      (EVP_PKEY_id(pkey) != EVP_PKEY_PQDSA || EVP_PKEY_pqdsa_get_type(pkey) != nid)) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return wuk::err(KeyRejected::unspecified());
  }
  if (pkey == nullptr) {
    // Raw bytes do not name their parameter set, so the record's own set is used and the library
    // refuses bytes that do not fit it.
    pkey = EVP_PKEY_pqdsa_new_raw_public_key(nid, bytes.data(), bytes.size());
    ERR_clear_error();
    if (pkey == nullptr) return wuk::err(KeyRejected::unspecified());
  }
  return pkey;
}

VerifyResult PqdsaVerificationAlgorithm::verify_sig(std::span<const uint8_t> public_key,
                                                    std::span<const uint8_t> msg,
                                                    std::span<const uint8_t> sig) const {
  auto key = decode_public_key(public_key);
  if (!key) return sig_fail();
  SigPkey owned(key.value());
  // ML-DSA processes the message itself, so no digest is named, as for Ed25519.
  return sig_digest_verify(owned.get(), nullptr, msg, sig);
}

VerifyResult PqdsaVerificationAlgorithm::parsed_verify_sig(const ParsedPublicKey &key,
                                                           std::span<const uint8_t> msg,
                                                           std::span<const uint8_t> sig) const {
  return sig_digest_verify(const_cast<EVP_PKEY *>(key.key()), nullptr, msg, sig);
}

const PqdsaVerificationAlgorithm ML_DSA_44(PqdsaId::ML_DSA_44);
const PqdsaVerificationAlgorithm ML_DSA_65(PqdsaId::ML_DSA_65);
const PqdsaVerificationAlgorithm ML_DSA_87(PqdsaId::ML_DSA_87);

// --- ECDSA key pairs. ----------------------------------------------------------------

const EcdsaSigningAlgorithm ECDSA_P256_SHA256_ASN1_SIGNING{&ECDSA_P256_SHA256_ASN1};
// A signing algorithm is only a pointer to the verification record with the same curve, digest and
// format, so a key pair signs exactly what that record verifies.
const EcdsaSigningAlgorithm ECDSA_P384_SHA384_ASN1_SIGNING{&ECDSA_P384_SHA384_ASN1};
const EcdsaSigningAlgorithm ECDSA_P521_SHA256_ASN1_SIGNING{&ECDSA_P521_SHA256_ASN1};
const EcdsaSigningAlgorithm ECDSA_P521_SHA384_ASN1_SIGNING{&ECDSA_P521_SHA384_ASN1};
const EcdsaSigningAlgorithm ECDSA_P521_SHA512_ASN1_SIGNING{&ECDSA_P521_SHA512_ASN1};
// The fixed format changes the outcome of sign: the DER signature is rewritten as r || s before it
// is returned.
const EcdsaSigningAlgorithm ECDSA_P256_SHA256_FIXED_SIGNING{&ECDSA_P256_SHA256_FIXED};
const EcdsaSigningAlgorithm ECDSA_P384_SHA384_FIXED_SIGNING{&ECDSA_P384_SHA384_FIXED};
const EcdsaSigningAlgorithm ECDSA_P521_SHA512_FIXED_SIGNING{&ECDSA_P521_SHA512_FIXED};




// Takes pkey: checks its curve and builds the public point's octets.
wuk::Result<EcdsaKeyPair, KeyRejected> EcdsaKeyPair::from_key(const EcdsaSigningAlgorithm &alg,
                                                              EVP_PKEY *pkey) {
  // The pair is built first so that it owns pkey: the early returns below then release the key
  // without explicit frees, and callers must not touch pkey after this call, even when it fails.
  EcdsaKeyPair pair(alg, pkey);
  const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(pkey);
  const EC_GROUP *group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
  ERR_clear_error();
  if (group == nullptr) return wuk::err(KeyRejected::unexpected_error());
  // A parsed key brings its own curve. Without this comparison a P-384 key could sit under a P-256
  // algorithm, and sign would use the wrong width for fixed signatures.
  if (EC_GROUP_get_curve_name(group) != sig_curve_nid(alg.verification->id)) {
    return wuk::err(KeyRejected::wrong_algorithm());
  }
  const EC_POINT *point = EC_KEY_get0_public_key(ec);
  // Sized for the largest supported curve: an uncompressed P-521 point takes 1 + 2 * 66 = 133
  // bytes, a P-256 one 65. A key without a public point gives length 0 and ends as
  // unexpected_error.
  uint8_t buf[133];
  const size_t len = point != nullptr ? EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                                                           buf, sizeof(buf), nullptr)
                                      : 0;
  if (len == 0) {
    ERR_clear_error();
    return wuk::err(KeyRejected::unexpected_error());
  }
  pair.public_key_.bytes_.assign(buf, buf + len);
  return pair;
}

wuk::Result<EcdsaKeyPair, Unspecified> EcdsaKeyPair::generate(const EcdsaSigningAlgorithm &alg) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EVP_PKEY *pkey = nullptr;
  // The curve has to be chosen between init and keygen; an EC context without one has nothing to
  // generate on.
  const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, sig_curve_nid(alg.verification->id)) == 1 &&
                  EVP_PKEY_keygen(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  // A new key takes the same route as a parsed one, which fills in the public octets. from_key
  // owns pkey from here, so a failure needs no free; its detailed reason is reduced to
  // Unspecified.
  auto pair = from_key(alg, pkey);
  if (!pair) return wuk::err(Unspecified{});
  return std::move(pair.value());
}

// Generates a pair, encodes it and lets it go; from_pkcs8 with the same algorithm reads the result
// back.
wuk::Result<std::vector<uint8_t>, Unspecified> EcdsaKeyPair::generate_pkcs8(
    const EcdsaSigningAlgorithm &alg) {
  auto pair = generate(alg);
  if (!pair) return wuk::err(Unspecified{});
  return pair.value().to_pkcs8v1();
}

wuk::Result<EcdsaKeyPair, KeyRejected> EcdsaKeyPair::from_pkcs8(const EcdsaSigningAlgorithm &alg,
                                                                std::span<const uint8_t> bytes) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  EVP_PKEY *pkey = EVP_parse_private_key(&cbs);
  ERR_clear_error();
  if (pkey == nullptr) return wuk::err(KeyRejected::invalid_encoding());
  // Only the key type is settled here; whether the curve is the algorithm's is decided in
  // from_key.
  if (EVP_PKEY_id(pkey) != EVP_PKEY_EC) {
    EVP_PKEY_free(pkey);
    return wuk::err(KeyRejected::wrong_algorithm());
  }
  return from_key(alg, pkey);
}

// Accepts PKCS#8 or the bare EC private key structure. The wrapped form is tried first; a failure
// there, or a wrapped key of another type, leads to the second attempt, so the error reported is
// the second one's.
wuk::Result<EcdsaKeyPair, KeyRejected> EcdsaKeyPair::from_private_key_der(
    const EcdsaSigningAlgorithm &alg, std::span<const uint8_t> bytes) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  EVP_PKEY *pkey = EVP_parse_private_key(&cbs);
  if (pkey != nullptr && EVP_PKEY_id(pkey) != EVP_PKEY_EC) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  if (pkey == nullptr) {
    const EC_GROUP *group = EC_GROUP_new_by_curve_name(sig_curve_nid(alg.verification->id));
    // The first attempt has moved cbs forward, so it is reset to the start of the input. Passing
    // the group lets the parser accept a structure that omits its curve.
    CBS_init(&cbs, bytes.data(), bytes.size());
    EC_KEY *ec = group != nullptr ? EC_KEY_parse_private_key(&cbs, group) : nullptr;
    ERR_clear_error();
    if (ec == nullptr) {
      return wuk::err(group == nullptr ? KeyRejected::unspecified() : KeyRejected::unexpected_error());
    }
    pkey = EVP_PKEY_new();
    // set1 takes a reference of its own, unlike the assign calls elsewhere, so ec is freed on the
    // next line in both cases and pkey keeps the key alive.
    const bool set = pkey != nullptr && EVP_PKEY_set1_EC_KEY(pkey, ec) == 1;
    EC_KEY_free(ec);
    if (!set) {
      EVP_PKEY_free(pkey);
      return wuk::err(KeyRejected::unexpected_error());
    }
  }
  ERR_clear_error();
  return from_key(alg, pkey);
}

// Rebuilds the public point from the private scalar and accepts the caller's public key only when
// the two agree. The key that ends up in the pair is the computed one; the given one is parsed,
// compared and dropped.
wuk::Result<EcdsaKeyPair, KeyRejected> EcdsaKeyPair::from_private_key_and_public_key(
    const EcdsaSigningAlgorithm &alg, std::span<const uint8_t> private_key,
    std::span<const uint8_t> public_key) {
  const int nid = sig_curve_nid(alg.verification->id);
  const EC_GROUP *group = EC_GROUP_new_by_curve_name(nid);
  if (group == nullptr) return wuk::err(KeyRejected::unspecified());
  // The scalar's key, with its public point computed.
  BIGNUM *scalar = BN_bin2bn(private_key.data(), private_key.size(), nullptr);
  EC_KEY *ec = EC_KEY_new();
  EC_POINT *point = EC_POINT_new(group);
  // Each stage runs only if the previous one worked. scalar_ok is kept apart because it decides
  // the error: a failure up to and including the scalar's acceptance is reported as
  // invalid_encoding, a later one as unexpected_error.
  bool ok = scalar != nullptr && ec != nullptr && point != nullptr && EC_KEY_set_group(ec, group);
  const bool scalar_ok = ok && EC_KEY_set_private_key(ec, scalar) == 1;
  // With the last two point arguments null, the product is the scalar times the curve's generator,
  // which is the public key.
  ok = scalar_ok && EC_POINT_mul(group, point, scalar, nullptr, nullptr, nullptr) == 1 &&
       EC_KEY_set_public_key(ec, point) == 1;
  // The clearing variant is used because this number is the private key. The EC_KEY has its own
  // copy by now, so nothing below needs it.
  BN_clear_free(scalar);
  EC_POINT_free(point);
  EVP_PKEY *pkey = ok ? EVP_PKEY_new() : nullptr;
  // If the assign succeeds, ec belongs to pkey and the frees below deal with pkey alone. In the
  // failure branch ec was not taken, so both are freed there.
  ok = ok && pkey != nullptr && EVP_PKEY_assign_EC_KEY(pkey, ec);
  ERR_clear_error();
  if (!ok) {
    EVP_PKEY_free(pkey);
    EC_KEY_free(ec);
    return wuk::err(scalar_ok ? KeyRejected::unexpected_error() : KeyRejected::invalid_encoding());
  }
  auto valid = sig_validate_ec(pkey, nid);
  if (!valid) {
    EVP_PKEY_free(pkey);
    return wuk::err(valid.error());
  }
  // Only a SEC 1 point is accepted here, compressed or not; a SubjectPublicKeyInfo fails as
  // invalid_encoding, though decode_public_key would read it.
  auto given = sig_parse_sec1_point(public_key, nid);
  if (!given) {
    EVP_PKEY_free(pkey);
    return wuk::err(given.error());
  }
  // Only 1 means equal. The comparison can also return 0 or a negative value for keys that differ
  // or cannot be compared, so the test below is against 1 and not for non-zero.
  const int same = EVP_PKEY_cmp(pkey, given.value());
  EVP_PKEY_free(given.value());
  ERR_clear_error();
  if (same != 1) {
    EVP_PKEY_free(pkey);
    return wuk::err(KeyRejected::inconsistent_components());
  }
  return from_key(alg, pkey);
}

wuk::Result<std::vector<uint8_t>, Unspecified> EcdsaKeyPair::to_pkcs8v1() const {
  return sig_marshal_private(pkey_.get(), false);
}

// Signs in DER, the form the library produces, and for a fixed-format algorithm takes the DER
// apart again. ECDSA draws a fresh secret number for each signature, so signing one message twice
// normally gives different bytes.
wuk::Result<Signature, Unspecified> EcdsaKeyPair::sign(std::span<const uint8_t> msg) const {
  const EcdsaVerificationAlgorithm &v = *algorithm_->verification;
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  // Room for the longest DER signature of these curves: for P-521 two integers of at most 2 + 66
  // bytes and a 3-byte header make 139.
  uint8_t der[160];
  size_t len = sizeof(der);
  const bool ok = EVP_DigestSignInit(&ctx, nullptr, digest::match_digest_type(v.digest->id), nullptr,
                                     pkey_.get()) == 1 &&
                  EVP_DigestSign(&ctx, der, &len, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_cleanup(&ctx);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  Signature out;
  // DER lengths vary from one signature to the next, because leading zero bytes of r and s are
  // dropped, so the actual len is recorded with the bytes.
  if (v.sig_format == EcdsaSignatureFormat::ASN1) {
    memcpy(out.bytes_.data(), der, len);
    out.len_ = len;
    return out;
  }
  ECDSA_SIG *esig = ECDSA_SIG_from_bytes(der, len);
  const size_t width = sig_curve_width(v.id);
  // Each half is padded on the left to the full width. Without the padding, an r that happens to
  // be 31 bytes long on P-256 would shift s and break the fixed layout that
  // convert_fixed_signature splits in the middle.
  const bool fixed = esig != nullptr &&
                     BN_bn2bin_padded(out.bytes_.data(), width, ECDSA_SIG_get0_r(esig)) == 1 &&
                     BN_bn2bin_padded(out.bytes_.data() + width, width, ECDSA_SIG_get0_s(esig)) == 1;
  ECDSA_SIG_free(esig);
  if (!fixed) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  // The length depends on the curve alone: 64 bytes for P-256, 96 for P-384, 132 for P-521.
  out.len_ = 2 * width;
  return out;
}

std::string EcdsaKeyPair::debug() const {
  return "EcdsaKeyPair { public_key: " + public_key_.debug() + " }";
}

std::string EcdsaPublicKey::debug() const { return "EcdsaPublicKey(" + hex::encode(bytes_) + ")"; }

wuk::Result<encoding::EcPublicKeyCompressedBin, Unspecified> EcdsaPublicKey::compressed() const {
  // The pair's stored bytes are the uncompressed point, so the compressed form is encoded afresh
  // from the key.
  auto bytes = ec::encoding::sec1::marshal_sec1_public_point(key_.get(), true);
  if (!bytes) return wuk::err(bytes.error());
  return encoding::take<encoding::tag::EcPublicKeyCompressedBin>(bytes.value());
}

// Names the curve only; the private scalar stays out of the text.
std::string EcdsaPrivateKey::debug() const {
  return "EcdsaPrivateKey(" + std::string(sig_curve_name(curve_)) + ")";
}

wuk::Result<encoding::EcPrivateKeyBin, Unspecified> EcdsaPrivateKey::sec1() const {
  auto bytes = ec::encoding::sec1::marshal_sec1_private_key(key_);
  if (!bytes) return wuk::err(bytes.error());
  return encoding::take<encoding::tag::EcPrivateKeyBin>(bytes.value());
}

// Unlike sec1, which gives the private key's bare bytes, this wraps them in the DER structure for
// EC private keys.
wuk::Result<encoding::EcPrivateKeyRfc5915Der, Unspecified> EcdsaPrivateKey::rfc5915() const {
  auto bytes = ec::encoding::rfc5915::marshal_rfc5915_private_key(key_);
  if (!bytes) return wuk::err(bytes.error());
  return encoding::take<encoding::tag::EcPrivateKeyRfc5915Der>(bytes.value());
}

// --- ML-DSA key pairs. ---------------------------------------------------------------

const PqdsaSigningAlgorithm ML_DSA_44_SIGNING{&ML_DSA_44};
// As for ECDSA, signing goes through the verification record, whose id gives the parameter set and
// both expected lengths.
const PqdsaSigningAlgorithm ML_DSA_65_SIGNING{&ML_DSA_65};
const PqdsaSigningAlgorithm ML_DSA_87_SIGNING{&ML_DSA_87};

namespace {

// The three public key sizes are evenly spaced, so the enum's value gives them: 1312 for 0, 1952
// for 1 and 2592 for 2. This and the table below depend on ML_DSA_44, ML_DSA_65 and ML_DSA_87
// being numbered in that order.
size_t sig_pqdsa_public_len(PqdsaId id) { return 1312 + 640 * static_cast<size_t>(id); }
size_t sig_pqdsa_signature_len(PqdsaId id) {
  static const size_t kLens[] = {2420, 3309, 4627};
  return kLens[static_cast<size_t>(id)];
}

}  // namespace




// Takes pkey: the parameter-set check, then the public key.
wuk::Result<PqdsaKeyPair, KeyRejected> PqdsaKeyPair::from_key(const PqdsaSigningAlgorithm &alg,
                                                              EVP_PKEY *pkey) {
  // Ownership comes first, so that each refusal below also releases pkey.
  PqdsaKeyPair pair(alg, pkey);
  const PqdsaId id = alg.verification->id;
  // The library reports the key's size as its public key length in bits, which tells the parameter
  // sets apart. Under ML_DSA_65 the expected value is 1952; an ML-DSA-44 key gives 1312 and is
  // refused.
  if (EVP_PKEY_bits(pkey) / 8 != static_cast<int>(sig_pqdsa_public_len(id))) {
    ERR_clear_error();
    return wuk::err(KeyRejected::unspecified());
  }
  std::vector<uint8_t> pub(sig_pqdsa_public_len(id));
  // len carries the capacity in and the written size out; the vector is then cut to what was
  // written.
  size_t len = pub.size();
  if (!EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len)) {
    ERR_clear_error();
    return wuk::err(KeyRejected::unspecified());
  }
  pub.resize(len);
  pair.public_key_.bytes_ = std::move(pub);
  return pair;
}

wuk::Result<PqdsaKeyPair, Unspecified> PqdsaKeyPair::generate(const PqdsaSigningAlgorithm &alg) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_PQDSA, nullptr);
  EVP_PKEY *pkey = nullptr;
  // The parameter set must be chosen before keygen, since the key type alone covers all three
  // sizes.
  const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                  EVP_PKEY_CTX_pqdsa_set_params(ctx, sig_pqdsa_nid(alg.verification->id)) == 1 &&
                  EVP_PKEY_keygen(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  // from_key owns pkey from here on, also when it fails, and it fills in the public bytes.
  auto pair = from_key(alg, pkey);
  if (!pair) return wuk::err(Unspecified{});
  return std::move(pair.value());
}

wuk::Result<PqdsaKeyPair, KeyRejected> PqdsaKeyPair::from_pkcs8(const PqdsaSigningAlgorithm &alg,
                                                                std::span<const uint8_t> bytes) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  EVP_PKEY *pkey = EVP_parse_private_key(&cbs);
  ERR_clear_error();
  if (pkey == nullptr) return wuk::err(KeyRejected::invalid_encoding());
  // Tells ML-DSA from other key types; the parameter set is left for from_key to compare.
  if (EVP_PKEY_id(pkey) != EVP_PKEY_PQDSA) {
    EVP_PKEY_free(pkey);
    return wuk::err(KeyRejected::wrong_algorithm());
  }
  return from_key(alg, pkey);
}

wuk::Result<PqdsaKeyPair, KeyRejected> PqdsaKeyPair::from_raw_private_key(
    const PqdsaSigningAlgorithm &alg, std::span<const uint8_t> bytes) {
  int nid;
  // The length alone selects the parameter set, independently of alg. A 2560-byte key given with
  // ML_DSA_87 is therefore loaded as ML-DSA-44, and from_key then refuses it as unspecified; a
  // length not listed is invalid_encoding.
  switch (bytes.size()) {
    case 2560: nid = NID_MLDSA44; break;
    case 4032: nid = NID_MLDSA65; break;
    case 4896: nid = NID_MLDSA87; break;
    default: return wuk::err(KeyRejected::invalid_encoding());
  }
  EVP_PKEY *pkey = EVP_PKEY_pqdsa_new_raw_private_key(nid, bytes.data(), bytes.size());
  ERR_clear_error();
  if (pkey == nullptr) return wuk::err(KeyRejected::invalid_encoding());
  return from_key(alg, pkey);
}

wuk::Result<PqdsaKeyPair, KeyRejected> PqdsaKeyPair::from_seed(const PqdsaSigningAlgorithm &alg,
                                                               std::span<const uint8_t> seed) {
  // An ML-DSA seed has 32 bytes for all three parameter sets, so its length cannot tell them apart
  // and alg has to supply the set. The same seed gives unrelated keys under different algorithms.
  if (seed.size() < 32) return wuk::err(KeyRejected::too_small());
  if (seed.size() > 32) return wuk::err(KeyRejected::too_large());
  EVP_PKEY *pkey = EVP_PKEY_pqdsa_new_raw_private_key(sig_pqdsa_nid(alg.verification->id),
                                                      seed.data(), seed.size());
  ERR_clear_error();
  if (pkey == nullptr) return wuk::err(KeyRejected::unspecified());
  return from_key(alg, pkey);
}

wuk::Result<std::vector<uint8_t>, Unspecified> PqdsaKeyPair::to_pkcs8v1() const {
  return sig_marshal_private(pkey_.get(), false);
}

wuk::Result<size_t, Unspecified> PqdsaKeyPair::sign(std::span<const uint8_t> msg,
                                                    std::span<uint8_t> out) const {
  const size_t want = sig_pqdsa_signature_len(algorithm_->verification->id);
  // The caller supplies the buffer, which may be larger than the signature; the returned length
  // says how much of it was used. The needed sizes are 2420, 3309 and 4627 bytes.
  if (out.size() < want) return wuk::err(Unspecified{});
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  size_t len = out.size();
  const bool ok = EVP_DigestSignInit(&ctx, nullptr, nullptr, nullptr, pkey_.get()) == 1 &&
                  EVP_DigestSign(&ctx, out.data(), &len, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_cleanup(&ctx);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  // The size of an ML-DSA signature is fixed by its parameter set, so another length after a
  // successful call breaks an assumption of this class and is not reported as an ordinary error.
  if (len != want) wuk::panic("ML-DSA signature of an unexpected length");
  return len;
}

std::string PqdsaPublicKey::debug() const { return "PqdsaPublicKey(" + hex::encode(bytes_) + ")"; }

wuk::Result<encoding::Pkcs8V1Der, Unspecified> PqdsaPrivateKey::pkcs8() const {
  auto der = evp_pkey::marshal_rfc5208_private_key(key_, 1);
  if (!der) return wuk::err(der.error());
  return encoding::take<encoding::tag::Pkcs8V1Der>(der.value());
}

wuk::Result<encoding::PqdsaPrivateKeyRaw, Unspecified> PqdsaPrivateKey::raw() const {
  // The expanded private key, which from_raw_private_key reads back, in contrast to the 32-byte
  // seed below.
  auto bytes = evp_pkey::marshal_raw_private_key(key_);
  if (!bytes) return wuk::err(bytes.error());
  return encoding::take<encoding::tag::PqdsaPrivateKeyRaw>(bytes.value());
}

wuk::Result<encoding::PqdsaSeedRaw, Unspecified> PqdsaPrivateKey::seed() const {
  uint8_t seed[32];
  size_t len = sizeof(seed);
  // This fails for a key that was loaded in expanded form, because the seed cannot be computed
  // back from the expanded key.
  if (!EVP_PKEY_get_private_seed(key_, seed, &len)) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  auto out = encoding::PqdsaSeedRaw::take_from_slice(std::span<uint8_t>(seed, len));
  // The stack copy is wiped once the seed has been taken into out.
  ZIDUVUD_cleanse(seed, sizeof(seed));
  return out;
}

std::string PqdsaKeyPair::debug() const {
  return "PqdsaKeyPair { algorithm: PqdsaSigningAlgorithm(" + algorithm_->verification->debug() + ") }";
}

// --- RSA key pairs. ------------------------------------------------------------------

const RsaSignatureEncoding RSA_PSS_SHA256{&digest::kSha256, RsaPadding::PSS,
                                          RsaSigningAlgorithmId::RSA_PSS_SHA256,
                                          {RsaPssSaltLength::Tag::Digest, 0}};
// The Digest tag asks for a salt as long as the hash output, 48 bytes here, so the 0 beside it is
// not read.
const RsaSignatureEncoding RSA_PSS_SHA384{&digest::kSha384, RsaPadding::PSS,
                                          RsaSigningAlgorithmId::RSA_PSS_SHA384,
                                          {RsaPssSaltLength::Tag::Digest, 0}};
const RsaSignatureEncoding RSA_PSS_SHA512{&digest::kSha512, RsaPadding::PSS,
                                          RsaSigningAlgorithmId::RSA_PSS_SHA512,
                                          {RsaPssSaltLength::Tag::Digest, 0}};
// The salt length is only a filler for PKCS#1 v1.5: the sign methods look at it for PSS alone.
const RsaSignatureEncoding RSA_PKCS1_SHA256{&digest::kSha256, RsaPadding::PKCS1,
                                            RsaSigningAlgorithmId::RSA_PKCS1_SHA256,
                                            {RsaPssSaltLength::Tag::Digest, 0}};
const RsaSignatureEncoding RSA_PKCS1_SHA384{&digest::kSha384, RsaPadding::PKCS1,
                                            RsaSigningAlgorithmId::RSA_PKCS1_SHA384,
                                            {RsaPssSaltLength::Tag::Digest, 0}};
const RsaSignatureEncoding RSA_PKCS1_SHA512{&digest::kSha512, RsaPadding::PKCS1,
                                            RsaSigningAlgorithmId::RSA_PKCS1_SHA512,
                                            {RsaPssSaltLength::Tag::Digest, 0}};

std::string RsaSignatureEncoding::debug() const {
  // Listed in the order of RsaSigningAlgorithmId, which indexes it: first the PSS names, then the
  // PKCS#1 ones.
  static const char *const kNames[] = {"RSA_PSS_SHA256",   "RSA_PSS_SHA384",   "RSA_PSS_SHA512",
                                       "RSA_PKCS1_SHA256", "RSA_PKCS1_SHA384", "RSA_PKCS1_SHA512"};
  std::string out = std::string("{ ") + kNames[static_cast<size_t>(id)];
  if (salt_length.tag == RsaPssSaltLength::Tag::Max) out += ", RSA-PSS salt length: Max";
  if (salt_length.tag == RsaPssSaltLength::Tag::Custom) {
    out += ", RSA-PSS salt length: Custom(" + std::to_string(salt_length.value) + ")";
  }
  return out + " }";
}

namespace {

std::vector<uint8_t> sig_bn_bytes(const BIGNUM *bn) {
  // Big-endian without leading zeros, so the exponent 65537 becomes the three bytes 01 00 01.
  std::vector<uint8_t> out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  return out;
}

// The PSS salt length for the key, or false when the rule refuses it.
bool sig_rsa_salt_for(const RsaSignatureEncoding &e, const EVP_PKEY *pkey, int *out) {
  switch (e.salt_length.tag) {
    case RsaPssSaltLength::Tag::Digest:
      *out = RSA_PSS_SALTLEN_DIGEST;
      return true;
    case RsaPssSaltLength::Tag::Custom:
      *out = e.salt_length.value;
      return true;
    case RsaPssSaltLength::Tag::Max: {
      // The longest salt that still fits is what the encoded message leaves after the digest and
      // two fixed bytes. For a 2048-bit key with SHA-256 that is 256 - 32 - 2 = 222, with SHA-512
      // it is 190.
      const size_t hlen = e.digest->output_len;
      const int bits = EVP_PKEY_bits(pkey);
      // Bounds the input so that the sum below stays within 65535 and the cast to int cannot
      // overflow.
      if (hlen > 65535 || bits <= 0 || bits > 65529) return false;
      // PSS encodes into one bit less than the modulus, so this is (bits - 1) / 8 rounded up. For
      // 2048 and for 2049 bits it gives 256.
      const size_t em_len = (static_cast<size_t>(bits) + 6) / 8;
      // Tested before the subtraction, which would wrap around in size_t for a key too small to
      // hold the digest.
      if (em_len < hlen + 2) return false;
      *out = static_cast<int>(em_len - hlen - 2);
      return true;
    }
  }
  return false;
}

}  // namespace




wuk::Result<RsaKeyPair, KeyRejected> RsaKeyPair::from_key(EVP_PKEY *pkey) {
  // The pair takes pkey at once, so the refusals below release it and the factories need no
  // cleanup after this call.
  RsaKeyPair pair(pkey);
  if (EVP_PKEY_id(pkey) != EVP_PKEY_RSA && EVP_PKEY_id(pkey) != EVP_PKEY_RSA_PSS) {
    return wuk::err(KeyRejected::unspecified());
  }
  // Signing accepts 2048 to 8192 bits, both included. The verification records that start at 1024
  // bits therefore have no counterpart among key pairs made here.
  const int bits = EVP_PKEY_bits(pkey);
  if (bits < 2048) return wuk::err(KeyRejected::too_small());
  if (bits > 8192) return wuk::err(KeyRejected::too_large());
  auto filled = pair.public_key_.fill();
  if (!filled) return wuk::err(filled.error());
  return pair;
}

// Reads three things from the key: the PKCS#1 encoding and the modulus and exponent as big-endian
// bytes. rsa is borrowed from key_ and not freed. Both factories must call this before handing the
// object out, since the vectors are empty until then.
wuk::Result<wuk::Ok, KeyRejected> RsaPublicKey::fill() {
  const RSA *rsa = EVP_PKEY_get0_RSA(key_.get());
  ERR_clear_error();
  if (rsa == nullptr) return wuk::err(KeyRejected::wrong_algorithm());
  uint8_t *der = nullptr;
  size_t der_len = 0;
  if (!RSA_public_key_to_bytes(&der, &der_len, rsa)) {
    ERR_clear_error();
    return wuk::err(KeyRejected::unspecified());
  }
  bytes_.assign(der, der + der_len);
  ZIDUVUD_free(der);
  if (RSA_get0_n(rsa) == nullptr || RSA_get0_e(rsa) == nullptr) {
    return wuk::err(KeyRejected::unexpected_error());
  }
  modulus_ = sig_bn_bytes(RSA_get0_n(rsa));
  exponent_ = sig_bn_bytes(RSA_get0_e(rsa));
  return wuk::Ok{};
}

wuk::Result<RsaPublicKey, KeyRejected> RsaPublicKey::from_der(std::span<const uint8_t> bytes) {
  auto parsed = sig_parse_rsa(bytes);
  if (!parsed) return wuk::err(parsed.error());
  // The handle owns the parsed key for the rest of this function, so an early return from fill
  // does not leak it.
  detail::PkeyHandle pkey(parsed.value());
  RsaPublicKey pub(pkey.get());
  auto filled = pub.fill();
  if (!filled) return wuk::err(filled.error());
  return pub;
}

RsaPublicKey::~RsaPublicKey() {
  // A vector releases its memory without clearing it, so the contents are overwritten first; the
  // empty check avoids passing a null pointer.
  for (std::vector<uint8_t> *v : {&bytes_, &modulus_, &exponent_}) {
    if (!v->empty()) ZIDUVUD_cleanse(v->data(), v->size());
  }
}

namespace detail {
wuk::Result<ptr::ManagedPointer<BIGNUM>, KeyRejected> rsa_public_component_to_bn(
    std::span<const uint8_t> bytes) {
  // One number has one accepted spelling: 65537 must come as 01 00 01, and 00 01 00 01 is refused.
  // Testing for empty first keeps the look at bytes[0] within bounds; it also means zero has no
  // accepted form.
  if (bytes.empty() || bytes[0] == 0) return wuk::err(KeyRejected::invalid_encoding());
  auto bn = ptr::bignum_from_be_bytes(bytes);
  if (!bn) return wuk::err(KeyRejected::unexpected_error());
  return std::move(bn.value());
}
}  // namespace detail

wuk::Result<RsaKeyPair, KeyRejected> RsaKeyPair::from_pkcs8(std::span<const uint8_t> bytes) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  EVP_PKEY *pkey = EVP_parse_private_key(&cbs);
  ERR_clear_error();
  if (pkey == nullptr) return wuk::err(KeyRejected::invalid_encoding());
  // Stricter than from_key, which also allows RSA-PSS keys: a PKCS#8 key marked as RSA-PSS is
  // refused here.
  if (EVP_PKEY_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return wuk::err(KeyRejected::wrong_algorithm());
  }
  return from_key(pkey);
}

wuk::Result<RsaKeyPair, KeyRejected> RsaKeyPair::from_der(std::span<const uint8_t> bytes) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  // Reads the bare PKCS#1 private key structure, without the PKCS#8 wrapper that from_pkcs8
  // expects.
  RSA *rsa = RSA_parse_private_key(&cbs);
  ERR_clear_error();
  if (rsa == nullptr) return wuk::err(KeyRejected::unexpected_error());
  EVP_PKEY *pkey = EVP_PKEY_new();
  if (pkey == nullptr) {
    RSA_free(rsa);
    return wuk::err(KeyRejected::unexpected_error());
  }
  // As the assign failed, rsa was not moved into pkey, and both are freed.
  if (!EVP_PKEY_assign_RSA(pkey, rsa)) {
    RSA_free(rsa);
    EVP_PKEY_free(pkey);
    return wuk::err(KeyRejected::unspecified());
  }
  return from_key(pkey);
}

wuk::Result<RsaKeyPair, Unspecified> RsaKeyPair::generate(RsaKeySize size) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY *pkey = nullptr;
  // The enum's value is used directly as the modulus size in bits, which must be set before
  // keygen.
  const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(size)) == 1 &&
                  EVP_PKEY_keygen(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  // The size limits of from_key hold for generated keys too; their specific errors become
  // Unspecified here.
  auto pair = from_key(pkey);
  if (!pair) return wuk::err(Unspecified{});
  return std::move(pair.value());
}

// In bytes, and also the length of each signature: 256 for a 2048-bit key. Callers of sign and
// sign_digest size their output with it.
size_t RsaKeyPair::public_modulus_len() const { return RSA_size(EVP_PKEY_get0_RSA(pkey_.get())); }

wuk::Result<std::vector<uint8_t>, Unspecified> RsaKeyPair::to_pkcs8v1() const {
  return sig_marshal_private(pkey_.get(), false);
}

std::string RsaPublicKey::debug() const { return "RsaPublicKey(" + hex::encode(bytes_) + ")"; }

wuk::Result<wuk::Ok, Unspecified> RsaKeyPair::sign(const RsaSignatureEncoding &e,
                                                   std::span<const uint8_t> msg,
                                                   std::span<uint8_t> out) const {
  // The buffer has to match exactly; a larger one is refused as well, because no length is
  // returned to say how much was used.
  if (out.size() != public_modulus_len()) return wuk::err(Unspecified{});
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  EVP_PKEY_CTX *pctx = nullptr;
  int salt = 0;
  size_t len = 0;
  std::vector<uint8_t> buf;
  bool ok = EVP_DigestSignInit(&ctx, &pctx, digest::match_digest_type(e.digest->id), nullptr,
                               pkey_.get()) == 1;
  // PKCS#1 v1.5 leaves the context's padding as it is, and salt then stays unused. For PSS, a salt
  // rule that the key cannot satisfy fails here, before anything is signed.
  if (ok && e.padding == RsaPadding::PSS) {
    ok = sig_rsa_salt_for(e, pkey_.get(), &salt) &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) == 1;
  }
  // With a null output the call only reports the space needed; the signature is made by the second
  // call into a buffer of that size.
  ok = ok && EVP_DigestSign(&ctx, nullptr, &len, msg.data(), msg.size()) == 1;
  if (ok) {
    buf.resize(len);
    // The signature is first written to buf, so out stays unchanged unless the signing succeeded
    // and the length is exactly right.
    ok = EVP_DigestSign(&ctx, buf.data(), &len, msg.data(), msg.size()) == 1 && len == out.size();
  }
  EVP_MD_CTX_cleanup(&ctx);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  memcpy(out.data(), buf.data(), len);
  return wuk::ok;
}

wuk::Result<wuk::Ok, Unspecified> RsaKeyPair::sign_digest(const RsaSignatureEncoding &e,
                                                          const digest::Digest &d,
                                                          std::span<uint8_t> out) const {
  // The digest must come from the encoding's own hash, since its algorithm is written into the
  // padding; a SHA-256 digest with a SHA-384 encoding is refused before a context is made.
  if (!(d.algorithm() == *e.digest) || out.size() != public_modulus_len()) {
    return wuk::err(Unspecified{});
  }
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(pkey_.get(), nullptr);
  int salt = 0;
  size_t len = 0;
  std::vector<uint8_t> buf;
  // Naming the digest tells the library which padding to build around the finished hash; the bytes
  // are not hashed again. This is what makes the result equal in kind to that of sign over the
  // message itself.
  bool ok = pctx != nullptr && EVP_PKEY_sign_init(pctx) == 1 &&
            EVP_PKEY_CTX_set_signature_md(pctx, digest::match_digest_type(e.digest->id)) == 1;
  if (ok && e.padding == RsaPadding::PSS) {
    ok = sig_rsa_salt_for(e, pkey_.get(), &salt) &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) == 1;
  }
  const auto bytes = d.bytes();
  // The same two steps as in sign: ask for the size, then sign into buf.
  ok = ok && EVP_PKEY_sign(pctx, nullptr, &len, bytes.data(), bytes.size()) == 1;
  if (ok) {
    buf.resize(len);
    ok = EVP_PKEY_sign(pctx, buf.data(), &len, bytes.data(), bytes.size()) == 1 && len == out.size();
  }
  // This context belongs to the function, unlike the pctx in sign, which is released with its
  // digest context.
  EVP_PKEY_CTX_free(pctx);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  memcpy(out.data(), buf.data(), len);
  return wuk::ok;
}

std::string RsaKeyPair::debug() const {
  return "RsaKeyPair { public_key: " + public_key_.debug() + " }";
}

}  // namespace quzlc::api::signature
