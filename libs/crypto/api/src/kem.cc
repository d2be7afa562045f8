// ML-KEM through the key envelope: buffers sized from the parameter set,
// lengths checked, results owned and wiped.
#include "quzlc/api/kem.h"

#include <algorithm>

#include <quzlc/err.h>
#include <quzlc/kem.h>
#include <quzlc/mem.h>

#include "wuk/runtime/panic.h"

namespace quzlc::api::kem {

using error::KeyRejected;
using error::Unspecified;

// The sizes in bytes are, in order, the decapsulation key, the encapsulation key, the ciphertext
// and the shared secret. They size the buffers below, so they must agree with the parameter set
// the nid selects.
const Algorithm ML_KEM_768{2400, 1184, 1088, 32, AlgorithmId::MlKem768};
const Algorithm ML_KEM_1024{3168, 1568, 1568, 32, AlgorithmId::MlKem1024};

std::string_view Algorithm::debug() const {
  switch (id) {
    case AlgorithmId::MlKem512: return "MlKem512";
    case AlgorithmId::MlKem768: return "MlKem768";
    case AlgorithmId::MlKem1024: return "MlKem1024";
  }
  return "";
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept {
  if (this != &other) {
    // The old secret is wiped before the move releases its buffer. Capacity is used instead of
    // size so bytes beyond the current end are covered too.
    ZIDUVUD_cleanse(bytes_.data(), bytes_.capacity());
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { ZIDUVUD_cleanse(bytes_.data(), bytes_.capacity()); }

wuk::Result<EncapsulationKey, KeyRejected> EncapsulationKey::create(const Algorithm &algorithm,
                                                                    std::span<const uint8_t> bytes) {
  // Only the exact length passes: for ML_KEM_768, 1183 bytes is too small and 1185 too large.
  if (bytes.size() < algorithm.encapsulate_key_size) return wuk::err(KeyRejected::too_small());
  if (bytes.size() > algorithm.encapsulate_key_size) return wuk::err(KeyRejected::too_large());
  EVP_PKEY *pkey = EVP_PKEY_kem_new_raw_public_key(algorithm.nid(), bytes.data(), bytes.size());
  ERR_clear_error();
  if (pkey == nullptr) return wuk::err(KeyRejected::unexpected_error());
  // The new object takes over pkey, so nothing is freed here.
  return EncapsulationKey(algorithm, pkey);
}

wuk::Result<EncapsulationKeyBytes, Unspecified> EncapsulationKey::key_bytes() const {
  std::vector<uint8_t> out(algorithm_->encapsulate_key_size);
  size_t len = out.size();
  if (!EVP_PKEY_get_raw_public_key(pkey_, out.data(), &len)) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  // The library may lower len, and min keeps the span inside the buffer whatever it reports.
  return EncapsulationKeyBytes::take_from_slice(std::span<uint8_t>(out.data(), std::min(len, out.size())));
}

wuk::Result<std::pair<Ciphertext, SharedSecret>, Unspecified> EncapsulationKey::encapsulate() const {
  SecretBytes ct(algorithm_->ciphertext_size), ss(algorithm_->shared_secret_size);
  // The lengths go in as buffer capacities and come back as the bytes written, which shrink then
  // applies.
  size_t ct_len = ct.size(), ss_len = ss.size();
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey_, nullptr);
  const bool ok =
      ctx != nullptr && EVP_PKEY_encapsulate(ctx, ct.data(), &ct_len, ss.data(), &ss_len) == 1;
  // Freed ahead of the test so success and failure both release it; a null context is accepted.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  ct.shrink(ct_len);
  ss.shrink(ss_len);
  return std::pair<Ciphertext, SharedSecret>(Ciphertext(std::move(ct)), std::move(ss));
}

wuk::Result<DecapsulationKey, Unspecified> DecapsulationKey::generate(const Algorithm &algorithm) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_KEM, nullptr);
  EVP_PKEY *pkey = nullptr;
  // The order matters: the parameter set can be chosen only after keygen_init and must be known
  // before keygen. The chain stops at the first step that fails.
  const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                  EVP_PKEY_CTX_kem_set_params(ctx, algorithm.nid()) == 1 &&
                  EVP_PKEY_keygen(ctx, &pkey) == 1 && pkey != nullptr;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  return DecapsulationKey(algorithm, pkey);
}

wuk::Result<EncapsulationKey, Unspecified> DecapsulationKey::encapsulation_key() const {
  // Both key objects will point to the same EVP_PKEY and each will release it, so the second owner
  // needs its own reference.
  if (EVP_PKEY_up_ref(pkey_) != 1) wuk::panic("infallible QUZ-LC function");
  EncapsulationKey key(*algorithm_, pkey_);
  // The public key must read back; the copy read is wiped as it ends.
  if (!key.key_bytes()) return wuk::err(Unspecified{});
  return key;
}

// An altered ciphertext of the right length does not fail: ML-KEM returns a different secret
// instead, so a mismatch shows only when the secret is used. A wrong length does give an error.
wuk::Result<SharedSecret, Unspecified> DecapsulationKey::decapsulate(Ciphertext ciphertext) const {
  SecretBytes ss(algorithm_->shared_secret_size);
  size_t ss_len = ss.size();
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey_, nullptr);
  const auto ct = ciphertext.as_ref();
  const bool ok =
      ctx != nullptr && EVP_PKEY_decapsulate(ctx, ss.data(), &ss_len, ct.data(), ct.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return wuk::err(Unspecified{});
  }
  ss.shrink(ss_len);
  return ss;
}

}  // namespace quzlc::api::kem
