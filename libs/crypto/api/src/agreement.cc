// Key agreement over the key envelope: X25519 and ECDH. Every agreement
// builds and frees its own context; the error queue is cleared after each
// failure (the caller learns only that it failed).
#include "quzlc/api/agreement.h"

#include <quzlc/bn.h>
#include <quzlc/bytestring.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>

#include "quzlc/api/hex.h"
#include "wuk/runtime/panic.h"

namespace quzlc::api::agreement {

using error::KeyRejected;
using error::Unspecified;

// PrivateKey and PublicKey reach their Algorithm through a pointer, so they need objects with
// static lifetime like these; ParsedPublicKey::alg returns references to them.
const Algorithm ECDH_P256{AlgorithmID::ECDH_P256};
const Algorithm ECDH_P384{AlgorithmID::ECDH_P384};
const Algorithm ECDH_P521{AlgorithmID::ECDH_P521};
const Algorithm X25519{AlgorithmID::X25519};

std::string Algorithm::debug() const {
  // Indexed by the enumerator's value, so the order must follow AlgorithmID: P256, P384, P521,
  // X25519. The tables in the next three methods depend on the same order, and a new enumerator
  // needs an entry in each of them.
  static const char *const kCurves[] = {"P256", "P384", "P521", "Curve25519"};
  return std::string("Algorithm { curve: ") + kCurves[static_cast<size_t>(id)] + " }";
}

size_t Algorithm::private_key_len() const {
  // Scalar sizes in whole bytes: 521 bits round up to 66.
  static const size_t kLens[] = {32, 48, 66, 32};
  return kLens[static_cast<size_t>(id)];
}

size_t Algorithm::public_key_len() const {
  // An uncompressed point is one form byte and two coordinates: 1 + 2 × 32 = 65, 1 + 2 × 48 = 97,
  // 1 + 2 × 66 = 133. An X25519 public key is a single 32-byte coordinate.
  static const size_t kLens[] = {65, 97, 133, 32};
  return kLens[static_cast<size_t>(id)];
}

int Algorithm::nid() const {
  // The three curve numbers must match the cases in ParsedPublicKey::alg, which maps them back.
  // X25519 uses its key type in place of a curve number.
  static const int kNids[] = {415, 715, 716, EVP_PKEY_X25519};
  return kNids[static_cast<size_t>(id)];
}

// A copy shares the key and raises its reference count, so both holders can free their own
// reference. A null reference copies as null.
KeyRef::KeyRef(const KeyRef &other) : pkey_(other.pkey_) {
  if (pkey_ != nullptr && EVP_PKEY_up_ref(pkey_) != 1) wuk::panic("infallible QUZ-LC function");
}

KeyRef &KeyRef::operator=(const KeyRef &other) {
  if (this != &other) {
    // The new reference is taken before the old key is let go; the move assignment then frees the
    // old one.
    KeyRef copy(other);
    *this = std::move(copy);
  }
  return *this;
}

KeyRef &KeyRef::operator=(KeyRef &&other) noexcept {
  // Without this test a self-move would free the key and go on to use the dead pointer.
  if (this != &other) {
    EVP_PKEY_free(pkey_);
    pkey_ = other.pkey_;
    other.pkey_ = nullptr;
  }
  return *this;
}

namespace {

// An EC key on nid from a big-endian scalar, its public point computed.
wuk::Result<EVP_PKEY *, KeyRejected> agree_ec_from_scalar(std::span<const uint8_t> bytes, int nid) {
  const EC_GROUP *group = EC_GROUP_new_by_curve_name(nid);
  if (group == nullptr) return wuk::err(KeyRejected::unspecified());
  BIGNUM *scalar = BN_bin2bn(bytes.data(), bytes.size(), nullptr);
  EC_KEY *ec = EC_KEY_new();
  EC_POINT *point = EC_POINT_new(group);
  // The free functions accept null, so one branch can release whichever of the three allocations
  // succeeded.
  if (scalar == nullptr || ec == nullptr || point == nullptr || !EC_KEY_set_group(ec, group)) {
    BN_free(scalar);
    EC_KEY_free(ec);
    EC_POINT_free(point);
    ERR_clear_error();
    return wuk::err(KeyRejected::unexpected_error());
  }
  // set and pub are kept apart to choose the error: a scalar that the curve refuses is
  // invalid_encoding, while a failure to compute or store the point is unexpected_error.
  const bool set = EC_KEY_set_private_key(ec, scalar) == 1;
  const bool pub = set && EC_POINT_mul(group, point, scalar, nullptr, nullptr, nullptr) == 1 &&
                   EC_KEY_set_public_key(ec, point) == 1;
  // The scalar is the private key, so it is wiped as it is freed; ec holds its own copy by now.
  BN_clear_free(scalar);
  EC_POINT_free(point);
  if (!set || !pub) {
    EC_KEY_free(ec);
    ERR_clear_error();
    return wuk::err(set ? KeyRejected::unexpected_error() : KeyRejected::invalid_encoding());
  }
  EVP_PKEY *pkey = EVP_PKEY_new();
  // A successful assign gives ec to pkey, so later paths free pkey alone. On failure the two are
  // still separate and both are freed.
  if (pkey == nullptr || !EVP_PKEY_assign_EC_KEY(pkey, ec)) {
    EVP_PKEY_free(pkey);
    EC_KEY_free(ec);
    return wuk::err(KeyRejected::unexpected_error());
  }
  if (EC_KEY_check_key(ec) != 1) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return wuk::err(KeyRejected::inconsistent_components());
  }
  return pkey;
}

// The curve of an EC envelope, with the key checks.
wuk::Result<wuk::Ok, KeyRejected> agree_check_ec(const EVP_PKEY *pkey, int nid, bool check) {
  const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(pkey);
  const EC_GROUP *group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
  // EVP_PKEY_get0_EC_KEY records an error for a key of another type, so the queue is cleared
  // before the verdict.
  ERR_clear_error();
  if (group == nullptr) return wuk::err(KeyRejected::unexpected_error());
  if (EC_GROUP_get_curve_name(group) != nid) return wuk::err(KeyRejected::wrong_algorithm());
  if (check && EC_KEY_check_key(ec) != 1) {
    ERR_clear_error();
    return wuk::err(KeyRejected::inconsistent_components());
  }
  return wuk::ok;
}

EVP_PKEY *agree_parse_spki(std::span<const uint8_t> bytes) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  EVP_PKEY *pkey = EVP_parse_public_key(&cbs);
  // Bytes left over mean that the input is not exactly one SubjectPublicKeyInfo, so the parsed key
  // is dropped. The caller gets null and may try another encoding.
  if (pkey != nullptr && CBS_len(&cbs) != 0) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  ERR_clear_error();
  return pkey;
}

}  // namespace

wuk::Result<PrivateKey, Unspecified> PrivateKey::generate(const Algorithm &algorithm) {
  // X25519 is a key type of its own, whereas the NIST curves share EVP_PKEY_EC and need the curve
  // set between keygen_init and keygen.
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(
      algorithm.id == AlgorithmID::X25519 ? EVP_PKEY_X25519 : EVP_PKEY_EC, nullptr);
  EVP_PKEY *pkey = nullptr;
  const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                  (algorithm.id == AlgorithmID::X25519 ||
                   EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, algorithm.nid()) == 1) &&
                  EVP_PKEY_keygen(ctx, &pkey) == 1;
  // Keygen is the last link of the chain, so when ok is false there is no key to free, just the
  // context.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  return PrivateKey(algorithm, KeyRef(pkey));
}

wuk::Result<PrivateKey, KeyRejected> PrivateKey::from_private_key(const Algorithm &algorithm,
                                                                  std::span<const uint8_t> key) {
  // The match is exact: a P-256 scalar keeps its leading zeros and is 32 bytes, and 31 bytes are
  // refused.
  if (key.size() != algorithm.private_key_len()) return wuk::err(KeyRejected::wrong_algorithm());
  if (algorithm.id == AlgorithmID::X25519) {
    EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
    ERR_clear_error();
    if (pkey == nullptr) return wuk::err(KeyRejected::unspecified());
    return PrivateKey(algorithm, KeyRef(pkey));
  }
  auto pkey = agree_ec_from_scalar(key, algorithm.nid());
  if (!pkey) return wuk::err(pkey.error());
  return PrivateKey(algorithm, KeyRef(pkey.value()));
}

wuk::Result<PrivateKey, KeyRejected> PrivateKey::from_private_key_der(
    const Algorithm &algorithm, std::span<const uint8_t> der) {
  if (algorithm.id == AlgorithmID::X25519) return wuk::err(KeyRejected::invalid_encoding());
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  EVP_PKEY *pkcs8 = EVP_parse_private_key(&cbs);
  // PKCS#8 can hold other key types, such as RSA; those count as a failed parse.
  if (pkcs8 != nullptr && EVP_PKEY_id(pkcs8) != EVP_PKEY_EC) {
    EVP_PKEY_free(pkcs8);
    pkcs8 = nullptr;
  }
  // The RFC 5915 form is tried as well, whatever PKCS#8 gave.
  EVP_PKEY *rfc5915 = nullptr;
  // The RFC 5915 attempt is the last one, so its error is the one reported when both forms fail.
  KeyRejected rfc5915_error = KeyRejected::unexpected_error();
  const EC_GROUP *group = EC_GROUP_new_by_curve_name(algorithm.nid());
  // The first parse moved cbs forward, so it is set back to the start of der.
  CBS_init(&cbs, der.data(), der.size());
  EC_KEY *ec = group != nullptr ? EC_KEY_parse_private_key(&cbs, group) : nullptr;
  if (group == nullptr) rfc5915_error = KeyRejected::unspecified();
  if (ec != nullptr) {
    rfc5915 = EVP_PKEY_new();
    // set1 takes a reference of its own, so ec is freed below whether or not this worked.
    if (rfc5915 == nullptr || !EVP_PKEY_set1_EC_KEY(rfc5915, ec)) {
      EVP_PKEY_free(rfc5915);
      rfc5915 = nullptr;
    }
    EC_KEY_free(ec);
  }
  ERR_clear_error();
  EVP_PKEY *chosen = pkcs8 != nullptr ? pkcs8 : rfc5915;
  // PKCS#8 wins when both forms parsed, and the spare key is freed. When neither did, both
  // pointers are null and the free does nothing.
  if (chosen == pkcs8) EVP_PKEY_free(rfc5915);
  if (chosen == nullptr) return wuk::err(rfc5915_error);
  // PKCS#8 names its own curve, which may differ from the one asked for: a P-384 key given for
  // ECDH_P256 ends as wrong_algorithm.
  auto checked = agree_check_ec(chosen, algorithm.nid(), false);
  if (!checked) {
    EVP_PKEY_free(chosen);
    return wuk::err(checked.error());
  }
  return PrivateKey(algorithm, KeyRef(chosen));
}

wuk::Result<PublicKey, Unspecified> PrivateKey::compute_public_key() const {
  // The public key shares the private key's EVP_PKEY through a copied KeyRef and keeps the encoded
  // form beside it in bytes_ and len_.
  PublicKey out(*algorithm_, key_);
  if (algorithm_->id == AlgorithmID::X25519) {
    size_t len = 32;
    if (!EVP_PKEY_get_raw_public_key(key_.get(), out.bytes_.data(), &len)) {
      ERR_clear_error();
      return wuk::err(Unspecified{});
    }
    out.len_ = len;
    return out;
  }
  const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(key_.get());
  const EC_GROUP *group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
  const EC_POINT *point = ec != nullptr ? EC_KEY_get0_public_key(ec) : nullptr;
  // A missing group, a missing point and a failed encoding all come out as length 0, so one test
  // covers them.
  const size_t len = group != nullptr && point != nullptr
                         ? EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                                              out.bytes_.data(), out.bytes_.size(), nullptr)
                         : 0;
  if (len == 0) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  out.len_ = len;
  return out;
}

wuk::Result<std::vector<uint8_t>, Unspecified> PublicKey::as_der() const {
  CBB cbb;
  uint8_t *der = nullptr;
  size_t len = 0;
  // 64 is a starting size and the builder grows past it; a P-256 key takes 91 bytes. The finished
  // buffer belongs to this function, which copies and then frees it.
  if (!CBB_init(&cbb, 64) || !EVP_marshal_public_key(&cbb, key_.get()) ||
      !CBB_finish(&cbb, &der, &len)) {
    CBB_cleanup(&cbb);
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  std::vector<uint8_t> out(der, der + len);
  ZIDUVUD_free(der);
  return out;
}

wuk::Result<std::vector<uint8_t>, Unspecified> PublicKey::sec1_bytes(bool compressed) const {
  // SEC 1 has no form for X25519. For the curves, as_ref() already gives the uncompressed point,
  // so just the compressed one is encoded anew.
  if (algorithm_->id == AlgorithmID::X25519) return wuk::err(Unspecified{});
  if (!compressed) return std::vector<uint8_t>(as_ref().begin(), as_ref().end());
  return ec::encoding::sec1::marshal_sec1_public_point(key_.get(), true);
}

wuk::Result<std::vector<uint8_t>, Unspecified> PrivateKey::export_bytes(int form) const {
  const bool x25519 = algorithm_->id == AlgorithmID::X25519;
  // Ties form 2, the raw bytes, to X25519 in both directions: such a key takes no other form, and
  // an EC key is refused this one. Form 0 gives PKCS#8 and form 1 the SEC 1 private key.
  if (x25519 != (form == 2)) return wuk::err(Unspecified{});
  if (form == 0) return evp_pkey::marshal_rfc5208_private_key(key_.get(), 1);
  if (form == 1) return ec::encoding::sec1::marshal_sec1_private_key(key_.get());
  return evp_pkey::marshal_raw_private_key(key_.get());
}

std::string PublicKey::debug() const {
  return "PublicKey { algorithm: " + algorithm_->debug() + ", bytes: \"" + hex::encode(as_ref()) +
         "\" }";
}

// Accepts a SubjectPublicKeyInfo or the bare public key bytes, and keeps a copy of the input
// beside the parsed key.
wuk::Result<ParsedPublicKey, KeyRejected> ParsedPublicKey::parse(const UnparsedPublicKey &key) {
  if (key.bytes.empty()) return wuk::err(KeyRejected::unspecified());
  std::vector<uint8_t> bytes(key.bytes.begin(), key.bytes.end());
  const Algorithm &alg = *key.algorithm;
  if (alg.id == AlgorithmID::X25519) {
    // An X25519 SubjectPublicKeyInfo is 44 bytes: a raw 32-byte key (the
    // TLS key share) skips the failed parse and its error records.
    EVP_PKEY *pkey = key.bytes.size() == 32 ? nullptr : agree_parse_spki(key.bytes);
    if (pkey != nullptr && EVP_PKEY_id(pkey) != EVP_PKEY_X25519) {
      EVP_PKEY_free(pkey);
      pkey = nullptr;
    }
    if (pkey == nullptr && key.bytes.size() == 32) {
      pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key.bytes.data(), 32);
      ERR_clear_error();
    }
    if (pkey == nullptr) return wuk::err(KeyRejected::invalid_encoding());
    return ParsedPublicKey(std::move(bytes), KeyRef(pkey), EVP_PKEY_X25519);
  }
  const int nid = alg.nid();
  EVP_PKEY *pkey = agree_parse_spki(key.bytes);
  if (pkey != nullptr && EVP_PKEY_id(pkey) == EVP_PKEY_EC) {
    // An envelope that parses as EC settles the matter: if its curve or its key check fails, the
    // point form is not tried.
    auto checked = agree_check_ec(pkey, nid, true);
    if (!checked) {
      EVP_PKEY_free(pkey);
      return wuk::err(checked.error());
    }
    return ParsedPublicKey(std::move(bytes), KeyRef(pkey), nid);
  }
  // pkey is null or a key of another type here; both cases go on to the point form.
  EVP_PKEY_free(pkey);
  // A SEC 1 point on the curve.
  const EC_GROUP *group = EC_GROUP_new_by_curve_name(nid);
  EC_POINT *point = group != nullptr ? EC_POINT_new(group) : nullptr;
  EC_KEY *ec = EC_KEY_new();
  // The order matters: ec needs its group before its public key, and the key check needs both.
  // EC_POINT_oct2point takes compressed points as well as uncompressed ones.
  bool ok = point != nullptr && ec != nullptr &&
            EC_POINT_oct2point(group, point, key.bytes.data(), key.bytes.size(), nullptr) == 1 &&
            EC_KEY_set_group(ec, group) == 1 && EC_KEY_set_public_key(ec, point) == 1 &&
            EC_KEY_check_key(ec) == 1;
  EC_POINT_free(point);
  pkey = ok ? EVP_PKEY_new() : nullptr;
  ok = ok && pkey != nullptr && EVP_PKEY_assign_EC_KEY(pkey, ec);
  ERR_clear_error();
  // The assign is the last step of ok, so a false ok means that pkey does not own ec and both must
  // be freed.
  if (!ok) {
    EVP_PKEY_free(pkey);
    EC_KEY_free(ec);
    return wuk::err(KeyRejected::invalid_encoding());
  }
  return ParsedPublicKey(std::move(bytes), KeyRef(pkey), nid);
}

const Algorithm &ParsedPublicKey::alg() const {
  // The numbers are those of Algorithm::nid; a curve added there needs a case here, or it ends in
  // the panic.
  switch (nid_) {
    case 415: return ECDH_P256;
    case 715: return ECDH_P384;
    case 716: return ECDH_P521;
    case EVP_PKEY_X25519: return X25519;
    default: wuk::panic("Unreachable agreement algorithm nid: " + std::to_string(nid_));
  }
}

// An empty vector stands for failure, whether the peer key was refused or the derivation failed; a
// success has at least one byte.
std::vector<uint8_t> derive_secret(const PrivateKey &own, const UnparsedPublicKey &peer) {
  auto parsed = ParsedPublicKey::parse(peer);
  if (!parsed || !(parsed.value().alg() == own.algorithm())) return {};
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own.key(), nullptr);
  size_t len = 0;
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, parsed.value().key()) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &len) == 1;
  // The derive call with a null buffer gave the size. The one below fills the buffer and may lower
  // len, hence the resize at the end.
  std::vector<uint8_t> secret(ok ? len : 0);
  ok = ok && EVP_PKEY_derive(ctx, secret.data(), &len) == 1 && len != 0;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) {
    // A failed derive may have left part of the secret in the buffer.
    ZIDUVUD_cleanse(secret.data(), secret.size());
    return {};
  }
  secret.resize(len);
  return secret;
}

}  // namespace quzlc::api::agreement
