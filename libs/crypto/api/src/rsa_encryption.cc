// RSA encryption over the key envelope: one operation context per call,
// every failure `Unspecified` with the library's error queue cleared.
#include "quzlc/api/rsa_encryption.h"

#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/evp_md.h>
#include <quzlc/mem.h>
#include <quzlc/rsa.h>

#include "wuk/runtime/panic.h"

namespace quzlc::api::rsa_encryption {

using error::KeyRejected;
using error::Unspecified;

// Each record holds just an id; oaep_digest and mgf1_digest turn it into one and the same hash, so
// the label hash and the mask generation cannot differ within a record.
const OaepAlgorithm OAEP_SHA1_MGF1SHA1{OaepAlgorithmId::OaepSha1Mgf1sha1};
const OaepAlgorithm OAEP_SHA256_MGF1SHA256{OaepAlgorithmId::OaepSha256Mgf1sha256};
const OaepAlgorithm OAEP_SHA384_MGF1SHA384{OaepAlgorithmId::OaepSha384Mgf1sha384};
const OaepAlgorithm OAEP_SHA512_MGF1SHA512{OaepAlgorithmId::OaepSha512Mgf1sha512};

const EVP_MD *OaepAlgorithm::oaep_digest() const {
  switch (id) {
    case OaepAlgorithmId::OaepSha1Mgf1sha1: return EVP_sha1();
    case OaepAlgorithmId::OaepSha256Mgf1sha256: return EVP_sha256();
    case OaepAlgorithmId::OaepSha384Mgf1sha384: return EVP_sha384();
    case OaepAlgorithmId::OaepSha512Mgf1sha512: return EVP_sha512();
  }
  return nullptr;
}

const EVP_MD *OaepAlgorithm::mgf1_digest() const { return oaep_digest(); }

// Bytes of the modulus that OAEP takes from the plaintext: two digests and two single bytes. With
// SHA-256 that is 2 * 32 + 2 = 66, so a 2048-bit key (256 bytes) carries at most 190 bytes of
// plaintext.
size_t OaepAlgorithm::overhead() const { return 2 * EVP_MD_size(oaep_digest()) + 2; }

std::string_view OaepAlgorithm::debug() const {
  // Indexed by the enum's value, so the order here has to follow OaepAlgorithmId.
  static constexpr std::string_view kNames[] = {"OaepSha1Mgf1sha1", "OaepSha256Mgf1sha256",
                                                "OaepSha384Mgf1sha384", "OaepSha512Mgf1sha512"};
  return kNames[static_cast<size_t>(id)];
}

namespace {

// Both limits are inclusive: 2048 and 8192 bits pass, 2047 is too_small and 8193 too_large. The
// parsers test the key type first to report wrong_algorithm, so the type test here serves as a
// second barrier.
wuk::Result<wuk::Ok, KeyRejected> rsaenc_validate(const EVP_PKEY *pkey) {
  if (EVP_PKEY_id(pkey) != EVP_PKEY_RSA && EVP_PKEY_id(pkey) != EVP_PKEY_RSA_PSS) {
    return wuk::err(KeyRejected::unspecified());
  }
  const int bits = EVP_PKEY_bits(pkey);
  if (bits < 2048) return wuk::err(KeyRejected::too_small());
  if (bits > 8192) return wuk::err(KeyRejected::too_large());
  return wuk::ok;
}

// Runs one encryption or decryption; oaep null means PKCS#1 v1.5.
Output rsaenc_run(EVP_PKEY *pkey, bool encrypt, const OaepAlgorithm *oaep,
                  std::optional<std::span<const uint8_t>> label, std::span<const uint8_t> in,
                  std::span<uint8_t> out) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  // From here on ok carries the outcome, and each step runs only while it holds; that keeps a null
  // ctx away from the setters and leaves one exit that frees ctx.
  bool ok = ctx != nullptr &&
            (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1;
  if (ok && oaep != nullptr) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, oaep->oaep_digest()) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, oaep->mgf1_digest()) == 1;
    if (ok) {
      // An absent label and an empty one are the same to OAEP, so both are set as null with length
      // 0.
      if (!label.has_value() || label->empty()) {
        ok = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, nullptr, 0) == 1;
      } else {
        // The set0 call takes ownership of the label on success and frees it with ctx. It
        // therefore needs a heap copy from the library's own allocator, not the caller's span, and
        // the copy is freed here only when the call refuses it.
        auto *copy = static_cast<uint8_t *>(ZIDUVUD_malloc(label->size()));
        ok = copy != nullptr;
        if (ok) {
          memcpy(copy, label->data(), label->size());
          ok = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, label->size()) == 1;
          if (!ok) ZIDUVUD_free(copy);
        }
      }
    }
  } else if (ok) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  }
  // len goes in as the capacity of out and comes back as the bytes written. A decryption usually
  // writes fewer than the capacity, which is why the result is the first len bytes of out and not
  // the whole span.
  size_t len = out.size();
  ok = ok && (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                      : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  return out.first(len);
}

// The 256 given to CBB_init is a starting capacity that grows on demand. CBB_finish passes the
// buffer to der, which is copied into the vector and then released with the library's free; on
// failure CBB_cleanup drops whatever was built.
wuk::Result<std::vector<uint8_t>, Unspecified> rsaenc_der(const EVP_PKEY *pkey, bool is_private) {
  CBB cbb;
  uint8_t *der = nullptr;
  size_t len = 0;
  if (!CBB_init(&cbb, 256) ||
      !(is_private ? EVP_marshal_private_key(&cbb, pkey) : EVP_marshal_public_key(&cbb, pkey)) ||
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

PublicEncryptingKey::PublicEncryptingKey(const PublicEncryptingKey &other) : pkey_(other.pkey_) {
  // Both objects now point at one EVP_PKEY, and each holds its own reference to it.
  if (EVP_PKEY_up_ref(pkey_) != 1) wuk::panic("infallible QUZ-LC function");
}

wuk::Result<PublicEncryptingKey, KeyRejected> PublicEncryptingKey::from_der(
    std::span<const uint8_t> der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  EVP_PKEY *pkey = EVP_parse_public_key(&cbs);
  // The parser stops at the end of the structure, so leftover bytes have to be looked for
  // separately; a key followed by one extra byte is refused as invalid_encoding.
  if (pkey != nullptr && CBS_len(&cbs) != 0) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  ERR_clear_error();
  if (pkey == nullptr) return wuk::err(KeyRejected::invalid_encoding());
  if (EVP_PKEY_id(pkey) != EVP_PKEY_RSA && EVP_PKEY_id(pkey) != EVP_PKEY_RSA_PSS) {
    EVP_PKEY_free(pkey);
    return wuk::err(KeyRejected::wrong_algorithm());
  }
  auto valid = rsaenc_validate(pkey);
  if (!valid) {
    EVP_PKEY_free(pkey);
    return wuk::err(valid.error());
  }
  return PublicEncryptingKey(pkey);
}

wuk::Result<std::vector<uint8_t>, Unspecified> PublicEncryptingKey::as_der() const {
  return rsaenc_der(pkey_, false);
}

wuk::Result<PrivateDecryptingKey, KeyRejected> PrivateDecryptingKey::from_pkcs8(
    std::span<const uint8_t> der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  EVP_PKEY *pkey = EVP_parse_private_key(&cbs);
  ERR_clear_error();
  if (pkey == nullptr) return wuk::err(KeyRejected::invalid_encoding());
  // Narrower than the public side: an RSA-PSS private key is wrong_algorithm here, although
  // rsaenc_validate would accept its type.
  if (EVP_PKEY_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return wuk::err(KeyRejected::wrong_algorithm());
  }
  auto valid = rsaenc_validate(pkey);
  if (!valid) {
    EVP_PKEY_free(pkey);
    return wuk::err(valid.error());
  }
  return PrivateDecryptingKey(pkey);
}

wuk::Result<PrivateDecryptingKey, Unspecified> PrivateDecryptingKey::generate(
    signature::RsaKeySize size) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY *pkey = nullptr;
  // The size check runs on the finished key, so a failure can leave pkey set. The failure branch
  // frees it, which does nothing when key generation never produced one.
  const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(size)) == 1 &&
                  EVP_PKEY_keygen(ctx, &pkey) == 1 && rsaenc_validate(pkey).is_ok();
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  return PrivateDecryptingKey(pkey);
}

PublicEncryptingKey PrivateDecryptingKey::public_key() const {
  // The reference is taken before key is built, because key adopts the pointer without counting
  // it, as from_der's result does.
  if (EVP_PKEY_up_ref(pkey_) != 1) wuk::panic("infallible QUZ-LC function");
  PublicEncryptingKey key(pkey_);
  if (!rsaenc_validate(pkey_)) {
    wuk::panic("PublicEncryptingKey key size to be supported by PrivateDecryptingKey key sizes");
  }
  return key;
}

wuk::Result<std::vector<uint8_t>, Unspecified> PrivateDecryptingKey::to_pkcs8v1() const {
  return rsaenc_der(pkey_, true);
}

Output OaepPublicEncryptingKey::encrypt(const OaepAlgorithm &alg, std::span<const uint8_t> plaintext,
                                        std::span<uint8_t> out,
                                        std::optional<std::span<const uint8_t>> label) const {
  return rsaenc_run(key_.key(), true, &alg, label, plaintext, out);
}

Output OaepPrivateDecryptingKey::decrypt(const OaepAlgorithm &alg, std::span<const uint8_t> ciphertext,
                                         std::span<uint8_t> out,
                                         std::optional<std::span<const uint8_t>> label) const {
  // The null-free alg pointer selects OAEP in rsaenc_run; the PKCS#1 v1.5 methods below pass
  // nullptr and no label.
  return rsaenc_run(key_.key(), false, &alg, label, ciphertext, out);
}

Output Pkcs1PublicEncryptingKey::encrypt(std::span<const uint8_t> plaintext,
                                         std::span<uint8_t> out) const {
  return rsaenc_run(key_.key(), true, nullptr, std::nullopt, plaintext, out);
}

Output Pkcs1PrivateDecryptingKey::decrypt(std::span<const uint8_t> ciphertext,
                                          std::span<uint8_t> out) const {
  return rsaenc_run(key_.key(), false, nullptr, std::nullopt, ciphertext, out);
}

}  // namespace quzlc::api::rsa_encryption
