/*
 * Converts between what a security key or a request supplies and the forms a WebAuthn response
 * carries: DER public keys, the CBOR attestation object, base64url text and client data JSON.
 * Public keys go through a small DER writer built on CBB, and attestation data through the cbor
 * reader and writer. Functions returning bytes sit beneath thin wrappers that add base64url, so a
 * failure reaches the caller as the inner function's text. Nothing is kept between calls; apart
 * from log lines, each result depends on its arguments alone.
 */
#include "protocol/webauthn_encoding.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <quzlc/bytestring.h>
#include <quzlc/sha.h>

#include <zul/core/base64.hpp>
#include <zul/log.hpp>

#include "protocol/webauthn_cbor.h"

namespace zul::features::webauthn {

namespace encoding_impl {

constexpr const char *kEncodingLog = "ZUL:webauthn";

// These tables hold the identifiers' content bytes only; encoding_add_oid puts the tag and length
// in front.
constexpr std::uint8_t kEcPublicKeyOid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::uint8_t kPrime256v1Oid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};
constexpr std::uint8_t kRsaEncryptionOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

// One owned CBB; its finished bytes as a vector.
class EncodingDer {
 public:
  // 128 is only the starting capacity, as the buffer grows when more is written. A failed init is
  // remembered in ok_, which callers test before they add anything.
  EncodingDer() { ok_ = CBB_init(&cbb_, 128) == 1; }
  ~EncodingDer() { CBB_cleanup(&cbb_); }
  // The CBB owns a heap buffer that the destructor frees, so a copy would free it a second time.
  EncodingDer(const EncodingDer &) = delete;
  EncodingDer &operator=(const EncodingDer &) = delete;
  CBB *cbb() { return &cbb_; }
  bool ok() const { return ok_; }
  // Flushing fills in the lengths of elements still open, and CBB_data may only be read after it.
  // The bytes are copied out because the buffer goes away with this object.
  std::optional<std::vector<std::uint8_t>> finish() {
    if (!ok_ || CBB_flush(&cbb_) != 1) return std::nullopt;
    const std::uint8_t *data = CBB_data(&cbb_);
    return std::vector<std::uint8_t>(data, data + CBB_len(&cbb_));
  }

 private:
  CBB cbb_;
  bool ok_ = false;
};

// The parent keeps a pointer to its open child, which here is a local variable. The flush writes
// the child's length and detaches it before the function returns.
bool encoding_add_oid(CBB *parent, std::span<const std::uint8_t> oid) {
  CBB child;
  return CBB_add_asn1(parent, &child, CBS_ASN1_OBJECT) == 1 && CBB_add_bytes(&child, oid.data(), oid.size()) == 1 &&
         CBB_flush(parent) == 1;
}

// The 0 put first is the BIT STRING's count of unused bits in its last byte; keys are whole bytes,
// so none are unused.
bool encoding_add_bit_string(CBB *parent, std::span<const std::uint8_t> bits) {
  CBB child;
  return CBB_add_asn1(parent, &child, CBS_ASN1_BITSTRING) == 1 && CBB_add_u8(&child, 0) == 1 &&
         CBB_add_bytes(&child, bits.data(), bits.size()) == 1 && CBB_flush(parent) == 1;
}

// An unsigned INTEGER in minimal form: leading zeros dropped, a 0x00 put in
// front when the top bit is set.
bool encoding_add_unsigned(CBB *parent, std::span<const std::uint8_t> value) {
  // The scan stops at the last byte at the latest, so a value of only zeros keeps one of them. For
  // 00 00 80, start ends at 2.
  std::size_t start = 0;
  while (start + 1 < value.size() && value[start] == 0) ++start;
  CBB child;
  if (CBB_add_asn1(parent, &child, CBS_ASN1_INTEGER) != 1) return false;
  // Reached only for an empty value, which is written as 0 since an INTEGER needs at least one
  // content byte.
  if (value.size() == start) {
    if (CBB_add_u8(&child, 0) != 1) return false;
  } else {
    // INTEGER is signed, so a leading byte of 0x80 or more would read as negative. The value 80
    // therefore becomes 02 02 00 80, while 7f stays 02 01 7f.
    if ((value[start] & 0x80) != 0 && CBB_add_u8(&child, 0) != 1) return false;
    if (CBB_add_bytes(&child, value.data() + start, value.size() - start) != 1) return false;
  }
  return CBB_flush(parent) == 1;
}

// SEQUENCE { SEQUENCE { oid [params] } BIT STRING }; params: 0 none, 1 the
// P-256 curve oid, 2 NULL.
std::optional<std::vector<std::uint8_t>> encoding_spki(std::span<const std::uint8_t> oid, int params,
                                                       std::span<const std::uint8_t> key) {
  EncodingDer der;
  if (!der.ok()) return std::nullopt;
  CBB spki, algorithm;
  if (CBB_add_asn1(der.cbb(), &spki, CBS_ASN1_SEQUENCE) != 1) return std::nullopt;
  if (CBB_add_asn1(&spki, &algorithm, CBS_ASN1_SEQUENCE) != 1) return std::nullopt;
  if (!encoding_add_oid(&algorithm, oid)) return std::nullopt;
  if (params == 1 && !encoding_add_oid(&algorithm, kPrime256v1Oid)) return std::nullopt;
  if (params == 2) {
    CBB null;
    if (CBB_add_asn1(&algorithm, &null, CBS_ASN1_NULL) != 1) return std::nullopt;
  }
  if (CBB_flush(&spki) != 1) return std::nullopt;
  if (!encoding_add_bit_string(&spki, key)) return std::nullopt;
  return der.finish();
}

}  // namespace encoding_impl

// The checks run from the outside in, and the first one that fails decides the error text. Neither
// value has a default: an override without both members, each of the right type, is refused.
wuk::Result<Origin, std::string> extract_origin(const std::optional<nlohmann::json> &extensions) {
  if (!extensions || !extensions->is_object()) return wuk::err(std::string("Extensions dictionary is not present"));
  auto it = extensions->find("remoteDesktopClientOverride");
  if (it == extensions->end())
    return wuk::err(std::string("remoteDesktopClientOverride is missing from extensions dictionary"));
  const nlohmann::json &override_value = *it;
  // The order within the condition matters: operator[] on a const JSON value is undefined for a
  // missing key, so contains has to come first.
  if (!override_value.is_object() || !override_value.contains("origin") || !override_value["origin"].is_string())
    return wuk::err(std::string("origin is missing from remoteDesktopClientOverride in extensions dictionary"));
  if (!override_value.contains("sameOriginWithAncestors") || !override_value["sameOriginWithAncestors"].is_boolean())
    return wuk::err(
        std::string("sameOriginWithAncestors is missing from remoteDesktopClientOverride in extensions dictionary"));
  return Origin{override_value["origin"].get<std::string>(), override_value["sameOriginWithAncestors"].get<bool>()};
}

// Unlike extract_origin this reports no error: an appid of the wrong type counts as absent.
std::optional<std::string> extract_appid(const std::optional<nlohmann::json> &extensions) {
  if (!extensions || !extensions->is_object()) return std::nullopt;
  auto it = extensions->find("appid");
  if (it == extensions->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// There are three outcomes to tell apart: an error when encoding fails, a value holding DER, and a
// value holding nothing for an algorithm that has no DER form here. Algorithms are COSE numbers.
wuk::Result<std::optional<std::vector<std::uint8_t>>, std::string> public_key_der(std::int32_t algorithm,
                                                                                  std::span<const std::uint8_t> raw) {
  using R = std::optional<std::vector<std::uint8_t>>;
  if (algorithm == -7) {
    std::vector<std::uint8_t> point;
    if (raw.size() == 64) {
      ZUL_LOG_INFO(encoding_impl::kEncodingLog, "ES256 public key uncompressed form detected");
      // 64 bytes are the x and y coordinates, 32 each. The 0x04 marks an uncompressed point,
      // giving 65 bytes and a finished DER of 91.
      point.push_back(0x04);
      point.insert(point.end(), raw.begin(), raw.end());
    } else {
      ZUL_LOG_WARN(encoding_impl::kEncodingLog,
                   "ES256 public key detected with length {}B, this is currently unsupported. We don't know how to "
                   "handle this.",
                   raw.size());
      ZUL_LOG_WARN(encoding_impl::kEncodingLog, "Using the public key as is. ES256 public key: {}", raw);
      // Another length is logged but is no error here. A 65-byte key that already starts with 0x04
      // gives the same DER as its last 64 bytes would.
      point.assign(raw.begin(), raw.end());
    }
    auto der = encoding_impl::encoding_spki(encoding_impl::kEcPublicKeyOid, 1, point);
    if (!der) return wuk::err(std::string("Encoding public key to DER failed: DER writer failed"));
    return R(std::move(*der));
  }
  if (algorithm == -8) {
    // Ed25519 takes no algorithm parameters, not even NULL. A 32-byte key gives 44 bytes of DER;
    // the length is not checked here.
    auto der = encoding_impl::encoding_spki(encoding_impl::kEd25519Oid, 0, raw);
    if (!der) return wuk::err(std::string("Encoding SPKI EDDSA public key to DER failed: DER writer failed"));
    return R(std::move(*der));
  }
  if (algorithm == -257) {
    // The input is a 256-byte modulus followed directly by the exponent. Requiring more than 256
    // bytes keeps first and subspan in range and leaves the exponent at least one byte: 259 bytes
    // split into 256 and 3.
    if (raw.size() <= 256)
      return wuk::err(fmt::format(
          "Extracting RSA public key failed, public key length is not of sufficient size: {}", raw.size()));
    encoding_impl::EncodingDer rsa;
    CBB seq;
    if (!rsa.ok() || CBB_add_asn1(rsa.cbb(), &seq, CBS_ASN1_SEQUENCE) != 1 ||
        !encoding_impl::encoding_add_unsigned(&seq, raw.first(256)) ||
        !encoding_impl::encoding_add_unsigned(&seq, raw.subspan(256)))
      return wuk::err(std::string("Encoding RSA public key to DER failed: DER writer failed"));
    auto rsa_der = rsa.finish();
    if (!rsa_der) return wuk::err(std::string("Encoding RSA public key to DER failed: DER writer failed"));
    // RSA nests two DER layers: the SEQUENCE of modulus and exponent becomes the content of the
    // outer BIT STRING.
    auto der = encoding_impl::encoding_spki(encoding_impl::kRsaEncryptionOid, 2, *rsa_der);
    if (!der) return wuk::err(std::string("Encoding SPKI RSA public key to DER failed: DER writer failed"));
    return R(std::move(*der));
  }
  ZUL_LOG_INFO(encoding_impl::kEncodingLog, "public key type: {} does not require a DER encoded pubkey", algorithm);
  return R(std::nullopt);
}

wuk::Result<std::optional<std::string>, std::string> encode_public_key(std::int32_t algorithm,
                                                                       std::span<const std::uint8_t> raw) {
  auto der = public_key_der(algorithm, raw);
  if (!der) return wuk::err(std::move(der).error());
  // No DER form is passed on as an empty success, so callers must test the optional as well as the
  // result.
  if (!der.value()) return std::optional<std::string>();
  return std::optional<std::string>(base64url(*der.value()));
}

wuk::Result<std::vector<std::uint8_t>, std::string> attestation_object(std::span<const std::uint8_t> statement,
                                                                       std::span<const std::uint8_t> auth_data,
                                                                       const std::string &format) {
  // For "none" this empty map is the final statement, and the statement bytes are never read, so
  // even malformed ones are accepted.
  cbor::Item att_stmt = cbor::Item::map();
  if (format == "packed" || format == "fido-u2f" || format == "tpm") {
    auto decoded = cbor::decode(statement);
    if (!decoded) return wuk::err(fmt::format("Converting attestation statement failed: {}", decoded.error()));
    att_stmt = std::move(decoded).value();
  } else if (format != "none") {
    return wuk::err(fmt::format("Credential format {} not supported", format));
  }
  auto data = cbor::decode(auth_data);
  if (!data) return wuk::err(fmt::format("Converting authenticator data failed: {}", data.error()));
  cbor::Item object = cbor::Item::map();
  // Map items alternate key and value and are written in the order pushed, so each key must be
  // followed at once by its value. The keys run from shortest to longest, as CTAP2's canonical
  // CBOR orders them.
  object.items.push_back(cbor::Item::text("fmt"));
  object.items.push_back(cbor::Item::text(format));
  object.items.push_back(cbor::Item::text("attStmt"));
  object.items.push_back(std::move(att_stmt));
  // Authenticator data that is CBOR null (f6) leaves its entry out, so the object starts with a2
  // for two entries instead of a3.
  if (!data.value().is_null()) {
    object.items.push_back(cbor::Item::text("authData"));
    object.items.push_back(std::move(data).value());
  }
  std::vector<std::uint8_t> out;
  // The writer picks the shortest heads, so a decoded statement may differ from the input in its
  // length bytes; the contents of its strings stay as read.
  cbor::encode(object, out);
  return out;
}

wuk::Result<std::string, std::string> create_attestation_object(std::span<const std::uint8_t> statement,
                                                                std::span<const std::uint8_t> auth_data,
                                                                const std::string &format) {
  auto bytes = attestation_object(statement, auth_data, format);
  if (!bytes) return wuk::err(std::move(bytes).error());
  return base64url(bytes.value());
}

// Strips the CBOR wrapping that attestation_object needs: 43 01 02 03 gives 01 02 03. Another kind
// of item, null included, is an error.
wuk::Result<std::vector<std::uint8_t>, std::string> unwrap_auth_data(std::span<const std::uint8_t> item) {
  auto decoded = cbor::decode(item);
  if (!decoded) return wuk::err(fmt::format("Decoding authenticator data from CBOR failed: {}", decoded.error()));
  if (decoded.value().kind != cbor::Kind::Bytes) return wuk::err(std::string("Authenticator data is not raw bytes"));
  return std::move(decoded.value().bytes);
}

std::string base64url(std::span<const std::uint8_t> bytes) { return zul::base64::url_encode(bytes); }

std::string base64url(std::string_view bytes) {
  return zul::base64::url_encode({reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()});
}

wuk::Result<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  auto decoded = zul::base64::url_decode(text);
  if (decoded) return std::move(decoded).value();
  const auto &e = decoded.error();
  // The last branch also takes in every fault not named before it.
  const char *what = e.fault == zul::base64::DecodeFault::InvalidLength  ? "invalid length"
                     : e.fault == zul::base64::DecodeFault::TrailingBits ? "non-zero trailing bits"
                                                                         : "invalid symbol";
  return wuk::err(fmt::format("{} at {}", what, e.offset));
}

std::string client_data_json(std::string_view type, const std::string &challenge, const Origin &origin) {
  // An ordered_json keeps insertion order, where plain json would sort the keys and put challenge
  // first. WebAuthn serialises type, challenge, origin and crossOrigin in this order.
  nlohmann::ordered_json data;
  data["type"] = type;
  data["challenge"] = challenge;
  data["origin"] = origin.origin;
  // The flag is inverted: same origin with all ancestors gives crossOrigin false.
  data["crossOrigin"] = !origin.same_origin_with_ancestors;
  // dump throws if a string is not valid UTF-8.
  return data.dump();
}

// The digest covers the exact bytes given, so it must be taken from the same string that is sent;
// the same JSON with other spacing or key order hashes differently.
std::vector<std::uint8_t> client_data_hash(std::string_view client_data) {
  // Sized in advance because SHA256 writes its 32 bytes straight into the vector.
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const std::uint8_t *>(client_data.data()), client_data.size(), digest.data());
  return digest;
}

// The answer is a constant false; only the id varies. Request 7 gives
// {"operation":"is-uvpaa","requestId":7,"response":{"isUvpaa":false}}.
std::string isuvpaa_response(std::int32_t request_id) {
  nlohmann::ordered_json envelope;
  envelope["operation"] = "is-uvpaa";
  envelope["requestId"] = request_id;
  envelope["response"]["isUvpaa"] = false;
  return envelope.dump();
}

}  // namespace zul::features::webauthn
