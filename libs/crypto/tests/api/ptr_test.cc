// The typed API's owning handles: big numbers to and from minimal
// big-endian bytes, a shared key handle outliving its first holder, a copied
// CMAC context going on by itself, refused null pointers and a detached
// number owned by its new holder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quzlc/api/ptr.h"
#include "wuk/runtime/panic.h"

namespace {

namespace ptr = quzlc::api::ptr;
using Bytes = std::vector<uint8_t>;

TEST(ApiPtr, BigNumbers) {
  auto zero = ptr::detachable_bignum_from_u64(0);
  ASSERT_TRUE(zero.is_ok());
  EXPECT_TRUE(ptr::to_be_bytes(ptr::ConstPointer<BIGNUM>(zero.value().get())).empty());
  auto big = ptr::detachable_bignum_from_u64(0x0102030405060708);
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), ptr::to_be_bytes(ptr::ConstPointer<BIGNUM>(big.value().get())));
  auto lead = ptr::bignum_from_be_bytes(Bytes{0, 0, 1, 2});
  ASSERT_TRUE(lead.is_ok());
  EXPECT_EQ((Bytes{1, 2}), ptr::to_be_bytes(lead.value().as_const()));
  // A detached number is the new holder's to release.
  BIGNUM *taken = big.value().detach();
  EXPECT_EQ(nullptr, big.value().get());
  BN_free(taken);
}

TEST(ApiPtr, NullRefused) {
  EXPECT_TRUE(ptr::ManagedPointer<EVP_PKEY>::create(nullptr).is_err());
  EXPECT_TRUE(ptr::DetachablePointer<BIGNUM>::create(nullptr).is_err());
}

TEST(ApiPtr, KeyHandleCopyOutlivesTheFirst) {
  auto first = ptr::ManagedPointer<EVP_PKEY>::create(EVP_PKEY_new());
  ASSERT_TRUE(first.is_ok());
  EVP_PKEY *const object = first.value().get();
  std::optional<ptr::ManagedPointer<EVP_PKEY>> holder(std::move(first).value());
  const ptr::ManagedPointer<EVP_PKEY> copy = *holder;
  holder.reset();
  EXPECT_EQ(object, copy.get());
  EXPECT_EQ(EVP_PKEY_NONE, EVP_PKEY_id(copy.get()));
}

// Copying a handle whose key moved away stops with the handle's own text.
TEST(ApiPtr, CopyOfAMovedFromKeyHandleStops) {
  auto first = ptr::ManagedPointer<EVP_PKEY>::create(EVP_PKEY_new());
  ASSERT_TRUE(first.is_ok());
  ptr::ManagedPointer<EVP_PKEY> taken = std::move(first).value();
  const ptr::ManagedPointer<EVP_PKEY> kept = std::move(taken);
  std::string stop;
  try {
    const ptr::ManagedPointer<EVP_PKEY> copy = taken;
  } catch (...) {
    stop = wuk::panic_message(std::current_exception());
  }
  EXPECT_EQ("non-null QUZ-LC EVP_PKEY pointer", stop);
  EXPECT_NE(nullptr, kept.get());
}

TEST(ApiPtr, CmacContextCopyIsIndependent) {
  auto ctx = ptr::ManagedPointer<CMAC_CTX>::create(CMAC_CTX_new());
  ASSERT_TRUE(ctx.is_ok());
  const Bytes key(16, 0x2b), msg = {1, 2, 3};
  ASSERT_EQ(1, CMAC_Init(ctx.value().get(), key.data(), key.size(), EVP_aes_128_cbc(), nullptr));
  ASSERT_EQ(1, CMAC_Update(ctx.value().get(), msg.data(), msg.size()));
  const ptr::ManagedPointer<CMAC_CTX> copy = ctx.value();
  ASSERT_NE(copy.get(), ctx.value().get());
  ASSERT_EQ(1, CMAC_Update(ctx.value().get(), msg.data(), msg.size()));
  uint8_t a[16], b[16];
  size_t na = 0, nb = 0;
  ASSERT_EQ(1, CMAC_Final(ctx.value().get(), a, &na));
  ASSERT_EQ(1, CMAC_Final(copy.get(), b, &nb));
  EXPECT_EQ(16u, na);
  EXPECT_NE(Bytes(a, a + 16), Bytes(b, b + 16));  // the copy did not see the second update
}

}  // namespace
