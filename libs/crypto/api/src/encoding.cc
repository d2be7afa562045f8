// The EC and RSA key codecs and the key-object marshalling the key types'
// conversions share. Parsers clear the library's error queue on failure and
// leave no object behind.
#include "quzlc/api/encoding.h"

#include <stdio.h>
#include <stdlib.h>

#include <quzlc/bn.h>
#include <quzlc/bytestring.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>
#include <quzlc/rsa.h>

namespace quzlc::api {

using error::KeyRejected;
using error::Unspecified;

namespace {

constexpr int kEncodingSecp256k1 = 714;

// Gatekeeper for encoding_group: with any other nid the raw-point, raw-scalar and RFC 5915 parsers
// return unspecified before looking at the input.
bool encoding_known_curve(int nid) {
  return nid == NID_X9_62_prime256v1 || nid == NID_secp224r1 || nid == kEncodingSecp256k1 ||
         nid == NID_secp384r1 || nid == NID_secp521r1;
}

// The library's group for a curve the codecs know, else null.
const EC_GROUP *encoding_group(int nid) {
  if (!encoding_known_curve(nid)) return nullptr;
  // No caller frees this group; each one uses it as borrowed and lets the key or point it builds
  // outlive the call on its own.
  const EC_GROUP *group = EC_GROUP_new_by_curve_name(nid);
  ERR_clear_error();
  return group;
}

// T cannot be deduced from the reason, so callers name the success type they would have returned.
template <class T>
wuk::Result<T, KeyRejected> encoding_reject(KeyRejected reason) {
  ERR_clear_error();
  return wuk::err(reason);
}

// The checks every parsed EC key passes: a key and group, the curve, the
// library's key check. The key is released on failure.
wuk::Result<EVP_PKEY *, KeyRejected> encoding_validate_ec(EVP_PKEY *pkey, int nid) {
  // Both get0 calls lend pointers that belong to pkey, so the single EVP_PKEY_free below releases
  // everything.
  const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(pkey);
  const EC_GROUP *group = ec == nullptr ? nullptr : EC_KEY_get0_group(ec);
  KeyRejected reason = KeyRejected::unexpected_error();
  // Deliberately empty: a missing key or group keeps the unexpected_error set above and falls
  // through to the release.
  if (group == nullptr) {
  } else if (EC_GROUP_get_curve_name(group) != nid) {
    // The caller's nid decides, not the key's own claim: a valid secp384r1 key offered where
    // prime256v1 is expected stops here.
    reason = KeyRejected::wrong_algorithm();
  } else if (EC_KEY_check_key(ec) != 1) {
    reason = KeyRejected::inconsistent_components();
  } else {
    // Ownership passes to the caller only on this path; after an error the pointer handed in is
    // already dead.
    return pkey;
  }
  EVP_PKEY_free(pkey);
  return encoding_reject<EVP_PKEY *>(reason);
}

// A new envelope owning ec (released on failure).
EVP_PKEY *encoding_wrap(EC_KEY *ec) {
  EVP_PKEY *pkey = EVP_PKEY_new();
  // Assigning transfers ec without adding a reference, and only when it succeeds. On failure ec
  // still belongs to this function and has to be freed separately. Either way the caller must not
  // use or free ec afterwards.
  if (pkey == nullptr || !EVP_PKEY_assign_EC_KEY(pkey, ec)) {
    EVP_PKEY_free(pkey);
    EC_KEY_free(ec);
    return nullptr;
  }
  return pkey;
}

// Bytes in a private scalar at its fixed width, rounded up from the bits of the curve: 521 bits
// need (521 + 7) / 8 = 66. Zero means no width is listed, which marshal_sec1_private_key turns
// into an error; secp224r1 takes that path although encoding_known_curve accepts it.
size_t encoding_scalar_width(int nid) {
  switch (nid) {
    case NID_X9_62_prime256v1:
    case kEncodingSecp256k1: return 32;
    case NID_secp384r1: return 48;
    case NID_secp521r1: return 66;
    default: return 0;
  }
}

}  // namespace

// --- Key-object marshalling. -------------------------------------------------------

namespace evp_pkey {

namespace {
// A negative int cast to size_t would become an enormous length, so the process stops here before
// a caller can size a buffer with it.
size_t evp_pkey_checked_size(int value, const char *what) {
  if (value < 0) {
    fprintf(stderr, "quzlc: the key object reported a negative %s (%d)\n", what, value);
    abort();
  }
  return static_cast<size_t>(value);
}
}  // namespace

size_t key_size_bits(const EVP_PKEY *key) { return evp_pkey_checked_size(EVP_PKEY_bits(key), "bit count"); }

// This is the largest output the key can produce; a DER-encoded ECDSA signature may come out
// shorter.
size_t signature_size_bytes(const EVP_PKEY *key) {
  return evp_pkey_checked_size(EVP_PKEY_size(key), "output size");
}

wuk::Result<std::vector<uint8_t>, Unspecified> marshal_rfc5280_public_key(const EVP_PKEY *key) {
  const int bits = EVP_PKEY_bits(key);
  // Starting capacity estimated from the key size, with the division done first: 2048 bits give
  // 256 * 5 = 1280 bytes and 521 bits give 65 * 5 = 325. A key that reports no positive bit count
  // starts with 64.
  buffer::LcCBB cbb(bits > 0 ? static_cast<size_t>(bits) / 8 * 5 : 64);
  if (!EVP_marshal_public_key(cbb.as_mut_ptr(), key)) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  return std::move(cbb).into_vec();
}

wuk::Result<std::vector<uint8_t>, Unspecified> marshal_rfc5208_private_key(const EVP_PKEY *key,
                                                                          int version) {
  const int bits = EVP_PKEY_bits(key);
  buffer::LcCBB cbb(bits > 0 ? static_cast<size_t>(bits) / 8 * 5 : 64);
  // Only the value 2 selects the v2 structure; any other version number falls back to the original
  // one.
  const int ok = version == 2 ? EVP_marshal_private_key_v2(cbb.as_mut_ptr(), key)
                              : EVP_marshal_private_key(cbb.as_mut_ptr(), key);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  // into_vec consumes the builder, hence the move; cbb must not be used after it.
  return std::move(cbb).into_vec();
}

namespace {
// Runs the library's two-step getter: a call with a null buffer reports the length, a second call
// fills a buffer of that size. Private and public keys share it, so it treats the bytes as secret
// when it fails.
wuk::Result<std::vector<uint8_t>, Unspecified> encoding_raw(
    const EVP_PKEY *key, int (*get)(const EVP_PKEY *, uint8_t *, size_t *)) {
  size_t len = 0;
  if (!get(key, nullptr, &len)) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  std::vector<uint8_t> out(len, 0);
  if (!get(key, out.data(), &len)) {
    // The failed call may have written part of a private key, and a vector does not wipe its
    // memory when destroyed.
    ZIDUVUD_cleanse(out.data(), out.size());
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  // The second call may report fewer bytes than the first; taking the smaller length trims the
  // tail and never extends the vector.
  out.resize(len < out.size() ? len : out.size());
  return out;
}
}  // namespace

// Key types with no raw private form, such as RSA, fail at the length query and give Unspecified.
wuk::Result<std::vector<uint8_t>, Unspecified> marshal_raw_private_key(const EVP_PKEY *key) {
  return encoding_raw(key, EVP_PKEY_get_raw_private_key);
}

wuk::Result<std::vector<uint8_t>, Unspecified> marshal_raw_public_key(const EVP_PKEY *key) {
  return encoding_raw(key, EVP_PKEY_get_raw_public_key);
}

}  // namespace evp_pkey

// --- EC. ---------------------------------------------------------------------------

namespace ec::encoding {

// Accepts two encodings: a DER SubjectPublicKeyInfo is tried first, then the same bytes are read
// as a bare curve point. When both fail, the caller sees the reason from the second attempt.
wuk::Result<EVP_PKEY *, KeyRejected> parse_ec_public_key(std::span<const uint8_t> bytes, int nid) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  EVP_PKEY *pkey = EVP_parse_public_key(&cbs);
  // A well-formed key of another type is dropped and also goes to the point parser. For a known
  // curve it ends as invalid_encoding, since the DER tag 0x30 is no point prefix.
  if (pkey != nullptr && EVP_PKEY_id(pkey) != EVP_PKEY_EC) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  // Errors from the first attempt are expected for a bare point and must not stay queued for later
  // callers.
  ERR_clear_error();
  if (pkey == nullptr) {
    auto point = sec1::parse_sec1_public_point(bytes, nid);
    if (!point) return wuk::err(point.error());
    pkey = point.value();
  }
  // Needed for the DER route, where the input names its own curve. A bare point has already passed
  // this check once and simply passes it again.
  return encoding_validate_ec(pkey, nid);
}

namespace sec1 {

wuk::Result<EVP_PKEY *, KeyRejected> parse_sec1_public_point(std::span<const uint8_t> bytes,
                                                             int nid) {
  const EC_GROUP *group = encoding_group(nid);
  if (group == nullptr) return encoding_reject<EVP_PKEY *>(KeyRejected::unspecified());
  EC_POINT *point = EC_POINT_new(group);
  if (point == nullptr) return encoding_reject<EVP_PKEY *>(KeyRejected::unexpected_error());
  // The leading byte of the input selects the compressed or uncompressed form, and coordinates
  // that are off the curve are refused here.
  if (!EC_POINT_oct2point(group, point, bytes.data(), bytes.size(), nullptr)) {
    EC_POINT_free(point);
    return encoding_reject<EVP_PKEY *>(KeyRejected::invalid_encoding());
  }
  EC_KEY *ec = EC_KEY_new();
  if (ec == nullptr || !EC_KEY_set_group(ec, group)) {
    EC_KEY_free(ec);
    EC_POINT_free(point);
    return encoding_reject<EVP_PKEY *>(KeyRejected::unexpected_error());
  }
  // The key keeps its own copy of the point, so the local one is freed whatever the outcome.
  const bool set = EC_KEY_set_public_key(ec, point) == 1;
  EC_POINT_free(point);
  if (!set) {
    EC_KEY_free(ec);
    return encoding_reject<EVP_PKEY *>(KeyRejected::inconsistent_components());
  }
  // From here ec belongs to encoding_wrap, which is why the null case below frees nothing.
  EVP_PKEY *pkey = encoding_wrap(ec);
  if (pkey == nullptr) return encoding_reject<EVP_PKEY *>(KeyRejected::unexpected_error());
  return encoding_validate_ec(pkey, nid);
}

// Builds a full key pair from the private scalar alone by computing the public point. A single
// exit path releases the temporaries, and reason holds unexpected_error unless the scalar itself
// is refused.
wuk::Result<EVP_PKEY *, KeyRejected> parse_sec1_private_bn(std::span<const uint8_t> bytes,
                                                           int nid) {
  const EC_GROUP *group = encoding_group(nid);
  if (group == nullptr) return encoding_reject<EVP_PKEY *>(KeyRejected::unspecified());
  // Bytes are read big-endian with no length check, so leading zeros do not change the key.
  BIGNUM *scalar = BN_bin2bn(bytes.data(), bytes.size(), nullptr);
  if (scalar == nullptr) return encoding_reject<EVP_PKEY *>(KeyRejected::unexpected_error());
  EC_KEY *ec = EC_KEY_new();
  EC_POINT *point = nullptr;
  KeyRejected reason = KeyRejected::unexpected_error();
  EVP_PKEY *pkey = nullptr;
  if (ec != nullptr && EC_KEY_set_group(ec, group)) {
    // The group must be set before this call, because the scalar is judged against that curve.
    if (!EC_KEY_set_private_key(ec, scalar)) {
      reason = KeyRejected::invalid_encoding();
    } else if ((point = EC_POINT_new(group)) != nullptr &&
               EC_POINT_mul(group, point, scalar, nullptr, nullptr, nullptr) &&
               EC_KEY_set_public_key(ec, point)) {
      pkey = encoding_wrap(ec);
      // Clearing the pointer keeps the EC_KEY_free below from releasing the key a second time.
      ec = nullptr;  // owned by pkey, or freed
    }
  }
  // The scalar is the private key, so it is wiped as well as freed. The two frees after it accept
  // null, which covers every partial failure above.
  BN_clear_free(scalar);
  EC_POINT_free(point);
  EC_KEY_free(ec);
  if (pkey == nullptr) return encoding_reject<EVP_PKEY *>(reason);
  return encoding_validate_ec(pkey, nid);
}

wuk::Result<std::vector<uint8_t>, Unspecified> marshal_sec1_private_key(const EVP_PKEY *key) {
  const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(key);
  // Asking a non-EC key for its EC part can queue an error, so the queue is cleared before the
  // null tests.
  ERR_clear_error();
  const EC_GROUP *group = ec == nullptr ? nullptr : EC_KEY_get0_group(ec);
  const BIGNUM *d = ec == nullptr ? nullptr : EC_KEY_get0_private_key(ec);
  const size_t width = group == nullptr ? 0 : encoding_scalar_width(EC_GROUP_get_curve_name(group));
  // A key holding only the public half has no d and is refused here, as is a curve without a
  // listed width.
  if (width == 0 || d == nullptr) return wuk::err(Unspecified{});
  buffer::LcCBB cbb(width);
  // Pads on the left with zeros to the full width, so the length never reveals a small scalar: the
  // value 1 on prime256v1 becomes 31 zero bytes and then 01.
  if (!BN_bn2cbb_padded(cbb.as_mut_ptr(), width, d)) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  return std::move(cbb).into_vec();
}

namespace {
// Shared by the vector and the caller-buffer variants. It reports failure for a non-EC key, a key
// without a public point, or a builder that cannot take the bytes, and leaves the error queue
// empty each time.
bool encoding_write_point(CBB *cbb, const EVP_PKEY *key, bool compressed) {
  const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(key);
  const EC_GROUP *group = ec == nullptr ? nullptr : EC_KEY_get0_group(ec);
  const EC_POINT *point = ec == nullptr ? nullptr : EC_KEY_get0_public_key(ec);
  const bool ok = group != nullptr && point != nullptr &&
                  EC_POINT_point2cbb(cbb, group, point,
                                     compressed ? POINT_CONVERSION_COMPRESSED
                                                : POINT_CONVERSION_UNCOMPRESSED,
                                     nullptr) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}
}  // namespace

wuk::Result<std::vector<uint8_t>, Unspecified> marshal_sec1_public_point(const EVP_PKEY *key,
                                                                        bool compressed) {
  const int bits = EVP_PKEY_bits(key);
  // Rounds bits up to whole bytes. For 521 bits the field is 66, giving 67 bytes compressed
  // (prefix and x) or 133 uncompressed (prefix, x and y).
  const size_t field = bits > 0 ? (static_cast<size_t>(bits) + 7) / 8 : 0;
  buffer::LcCBB cbb(compressed ? field + 1 : 2 * field + 1);
  if (!encoding_write_point(cbb.as_mut_ptr(), key, compressed)) return wuk::err(Unspecified{});
  return std::move(cbb).into_vec();
}

// Writes the point straight into the caller's buffer and returns how many bytes were used, which
// may be less than the buffer holds.
wuk::Result<size_t, Unspecified> marshal_sec1_public_point_into_buffer(std::span<uint8_t> buffer,
                                                                      const EVP_PKEY *key,
                                                                      bool compressed) {
  auto cbb = buffer::LcCBB::new_from_slice(buffer);
  if (!encoding_write_point(cbb.as_mut_ptr(), key, compressed)) return wuk::err(Unspecified{});
  return std::move(cbb).finish();
}

}  // namespace sec1

namespace rfc5915 {

wuk::Result<EVP_PKEY *, KeyRejected> parse_rfc5915_private_key(std::span<const uint8_t> bytes,
                                                               int nid) {
  const EC_GROUP *group = encoding_group(nid);
  if (group == nullptr) return encoding_reject<EVP_PKEY *>(KeyRejected::unspecified());
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  // Passing the group lets the structure omit its curve parameters; if they are present they must
  // name this same curve.
  EC_KEY *ec = EC_KEY_parse_private_key(&cbs, group);
  if (ec == nullptr) return encoding_reject<EVP_PKEY *>(KeyRejected::unexpected_error());
  EVP_PKEY *pkey = EVP_PKEY_new();
  // Unlike the assign call in encoding_wrap, set1 takes a reference of its own, so the local ec is
  // released on success and failure alike.
  const bool ok = pkey != nullptr && EVP_PKEY_set1_EC_KEY(pkey, ec);
  EC_KEY_free(ec);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return encoding_reject<EVP_PKEY *>(KeyRejected::unexpected_error());
  }
  return pkey;
}

wuk::Result<std::vector<uint8_t>, Unspecified> marshal_rfc5915_private_key(const EVP_PKEY *key) {
  const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(key);
  if (ec == nullptr) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  const int bits = EVP_PKEY_bits(key);
  buffer::LcCBB cbb(bits > 0 ? static_cast<size_t>(bits) / 8 : 32);
  // The key's own encoding flags decide whether the curve parameters and the public key are
  // written or left out.
  if (!EC_KEY_marshal_private_key(cbb.as_mut_ptr(), ec, EC_KEY_get_enc_flags(ec))) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  return std::move(cbb).into_vec();
}

}  // namespace rfc5915

}  // namespace ec::encoding

// --- RSA. --------------------------------------------------------------------------

namespace rsa::encoding {

// Failure has no error value here: a key that is not RSA, or one that cannot be encoded, yields an
// empty vector.
std::vector<uint8_t> rfc8017::encode_public_key_der(const EVP_PKEY *key) {
  const RSA *rsa = EVP_PKEY_get0_RSA(key);
  ERR_clear_error();
  if (rsa == nullptr) return {};
  uint8_t *der = nullptr;
  size_t len = 0;
  if (!RSA_public_key_to_bytes(&der, &len, rsa)) {
    ERR_clear_error();
    return {};
  }
  // The library allocated der, so it is copied out and returned through the library's own free.
  std::vector<uint8_t> out(der, der + len);
  ZIDUVUD_free(der);
  return out;
}

// Accepts a SubjectPublicKeyInfo marked either as plain RSA or as RSA-PSS. Unparsable input gives
// invalid_encoding, while a valid key of another type, such as EC, gives wrong_algorithm.
wuk::Result<EVP_PKEY *, KeyRejected> rfc5280::decode_public_key_der(std::span<const uint8_t> bytes) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  EVP_PKEY *pkey = EVP_parse_public_key(&cbs);
  if (pkey != nullptr && EVP_PKEY_id(pkey) == EVP_PKEY_RSA) {
    ERR_clear_error();
    return pkey;
  }
  EVP_PKEY_free(pkey);
  // Parsing advances the reader, so it has to be set back to the first byte before the input is
  // read again.
  CBS_init(&cbs, bytes.data(), bytes.size());
  pkey = EVP_parse_public_key(&cbs);
  if (pkey == nullptr) return encoding_reject<EVP_PKEY *>(KeyRejected::invalid_encoding());
  if (EVP_PKEY_id(pkey) != EVP_PKEY_RSA_PSS) {
    EVP_PKEY_free(pkey);
    return encoding_reject<EVP_PKEY *>(KeyRejected::wrong_algorithm());
  }
  ERR_clear_error();
  return pkey;
}

wuk::Result<quzlc::api::encoding::PublicKeyX509Der, Unspecified> rfc5280::encode_public_key_der(
    const EVP_PKEY *key) {
  auto der = evp_pkey::marshal_rfc5280_public_key(key);
  if (!der) return wuk::err(der.error());
  return quzlc::api::encoding::take<quzlc::api::encoding::tag::PublicKeyX509Der>(der.value());
}

}  // namespace rsa::encoding

}  // namespace quzlc::api
