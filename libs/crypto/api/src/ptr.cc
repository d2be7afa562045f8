/*
 * Supplies the copy step for two kinds of managed library handle and converts between BIGNUMs and
 * bytes. Copying an EVP_PKEY shares one object through its reference count, while copying a
 * CMAC_CTX builds a separate context; both panic on failure. The BIGNUM builders return a Result
 * instead, and to_be_bytes is their inverse.
 */
#include "quzlc/api/ptr.h"

#include "wuk/runtime/panic.h"

namespace quzlc::api::ptr {

template <>
EVP_PKEY *ManagedPointer<EVP_PKEY>::copy_of(EVP_PKEY *p) {
  // A moved-from handle holds nothing to share: a stop, not a null key.
  if (p == nullptr) wuk::panic("non-null QUZ-LC EVP_PKEY pointer");
  if (EVP_PKEY_up_ref(p) != 1) wuk::panic("infallible QUZ-LC function");
  return p;
}

template <>
CMAC_CTX *ManagedPointer<CMAC_CTX>::copy_of(CMAC_CTX *p) {
  CMAC_CTX *copy = CMAC_CTX_new();
  if (copy == nullptr) wuk::panic("CMAC_CTX_new failed");
  if (CMAC_CTX_copy(copy, p) != 1) {
    CMAC_CTX_free(copy);
    wuk::panic("CMAC_CTX_copy failed");
  }
  return copy;
}

wuk::Result<ManagedPointer<BIGNUM>, error::Unspecified> bignum_from_be_bytes(std::span<const uint8_t> bytes) {
  return ManagedPointer<BIGNUM>::create(BN_bin2bn(bytes.data(), bytes.size(), nullptr));
}

wuk::Result<DetachablePointer<BIGNUM>, error::Unspecified> detachable_bignum_from_be_bytes(
    std::span<const uint8_t> bytes) {
  return DetachablePointer<BIGNUM>::create(BN_bin2bn(bytes.data(), bytes.size(), nullptr));
}

wuk::Result<DetachablePointer<BIGNUM>, error::Unspecified> detachable_bignum_from_u64(uint64_t value) {
  BIGNUM *bn = BN_new();
  if (bn == nullptr) return wuk::err(error::Unspecified{});
  if (BN_set_u64(bn, value) != 1) {
    // Nothing owns bn until create receives it, so this path frees it by hand.
    BN_free(bn);
    return wuk::err(error::Unspecified{});
  }
  return DetachablePointer<BIGNUM>::create(bn);
}

std::vector<uint8_t> to_be_bytes(ConstPointer<BIGNUM> bn) {
  // Zero has no bytes and gives an empty vector; 256 gives 01 00.
  std::vector<uint8_t> out(BN_num_bytes(bn.get()));
  if (!out.empty()) BN_bn2bin(bn.get(), out.data());
  return out;
}

}  // namespace quzlc::api::ptr
