// Owning, viewing and hand-over handles over library objects, each type with
// its fixed release routine: `ManagedPointer` releases once when it ends,
// `ConstPointer` views an object something else owns, `DetachablePointer`
// can give its object up to a library routine that takes ownership.
#pragma once

#include <stdint.h>

#include <span>
#include <utility>
#include <vector>

#include <quzlc/bn.h>
#include <quzlc/cipher.h>
#include <quzlc/cmac.h>
#include <quzlc/ec.h>
#include <quzlc/evp.h>
#include <quzlc/rsa.h>

#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::ptr {

template <class T>
struct Release;
template <>
struct Release<EVP_PKEY> {
  static void free(EVP_PKEY *p) { EVP_PKEY_free(p); }
};
template <>
struct Release<EVP_PKEY_CTX> {
  static void free(EVP_PKEY_CTX *p) { EVP_PKEY_CTX_free(p); }
};
template <>
struct Release<CMAC_CTX> {
  static void free(CMAC_CTX *p) { CMAC_CTX_free(p); }
};
template <>
struct Release<BIGNUM> {
  static void free(BIGNUM *p) { BN_free(p); }
};
template <>
struct Release<EC_KEY> {
  static void free(EC_KEY *p) { EC_KEY_free(p); }
};
template <>
struct Release<EC_POINT> {
  static void free(EC_POINT *p) { EC_POINT_free(p); }
};
template <>
struct Release<ECDSA_SIG> {
  static void free(ECDSA_SIG *p) { ECDSA_SIG_free(p); }
};
template <>
struct Release<RSA> {
  static void free(RSA *p) { RSA_free(p); }
};
template <>
struct Release<EVP_CIPHER_CTX> {
  static void free(EVP_CIPHER_CTX *p) { EVP_CIPHER_CTX_free(p); }
};

// A read-only view; never releases, must not outlive the owner.
template <class T>
class ConstPointer {
 public:
  explicit ConstPointer(const T *p) : p_(p) {}
  const T *get() const { return p_; }

 private:
  const T *p_;
};

// Owns one non-null object; releases it exactly once.
template <class T>
class ManagedPointer {
 public:
  // A null pointer is refused.
  static wuk::Result<ManagedPointer, error::Unspecified> create(T *p) {
    if (p == nullptr) return wuk::err(error::Unspecified{});
    return ManagedPointer(p);
  }
  ManagedPointer(ManagedPointer &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ManagedPointer &operator=(ManagedPointer &&o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  // Copies exist for the shared key objects (a reference) and CMAC
  // contexts (a new context copied from this one).
  ManagedPointer(const ManagedPointer &o) : p_(copy_of(o.p_)) {}
  ManagedPointer &operator=(const ManagedPointer &o) {
    if (this != &o) *this = ManagedPointer(o);
    return *this;
  }
  ~ManagedPointer() { reset(); }

  T *get() const { return p_; }
  ConstPointer<T> as_const() const { return ConstPointer<T>(p_); }

 private:
  explicit ManagedPointer(T *p) : p_(p) {}
  static T *copy_of(T *p);
  void reset() {
    if (p_ != nullptr) Release<T>::free(p_);
    p_ = nullptr;
  }
  T *p_;
};

template <>
EVP_PKEY *ManagedPointer<EVP_PKEY>::copy_of(EVP_PKEY *p);
template <>
CMAC_CTX *ManagedPointer<CMAC_CTX>::copy_of(CMAC_CTX *p);

// Owns like ManagedPointer until `detach` hands the object over.
template <class T>
class DetachablePointer {
 public:
  static wuk::Result<DetachablePointer, error::Unspecified> create(T *p) {
    if (p == nullptr) return wuk::err(error::Unspecified{});
    return DetachablePointer(p);
  }
  DetachablePointer(DetachablePointer &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  DetachablePointer(const DetachablePointer &) = delete;
  DetachablePointer &operator=(const DetachablePointer &) = delete;
  ~DetachablePointer() {
    if (p_ != nullptr) Release<T>::free(p_);
  }
  T *get() const { return p_; }
  // The caller (a library routine) owns the object from now on.
  T *detach() { return std::exchange(p_, nullptr); }

 private:
  explicit DetachablePointer(T *p) : p_(p) {}
  T *p_;
};

// Big numbers from and to minimal big-endian bytes.
wuk::Result<ManagedPointer<BIGNUM>, error::Unspecified> bignum_from_be_bytes(std::span<const uint8_t> bytes);
wuk::Result<DetachablePointer<BIGNUM>, error::Unspecified> detachable_bignum_from_be_bytes(
    std::span<const uint8_t> bytes);
wuk::Result<DetachablePointer<BIGNUM>, error::Unspecified> detachable_bignum_from_u64(uint64_t value);
// Zero gives no bytes.
std::vector<uint8_t> to_be_bytes(ConstPointer<BIGNUM> bn);

}  // namespace quzlc::api::ptr
