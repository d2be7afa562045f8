// The key-object size queries: real keys report their sizes; a key object
// that reported a negative size (a fault of the library, never of input)
// stops the process instead of turning into a huge unsigned size.
#include <gtest/gtest.h>
#include <quzlc/evp.h>
#include <quzlc/obj.h>

#include "evp/internal.h"
#include "quzlc/api/encoding.h"

namespace {

namespace evp_pkey = quzlc::api::evp_pkey;

TEST(ApiKeySize, RealKeysAndTheImpossibleNegative) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx) &&
              EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1));
  EVP_PKEY *key = nullptr;
  ASSERT_TRUE(EVP_PKEY_keygen(ctx, &key));
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(evp_pkey::key_size_bits(key), 256u);
  EXPECT_EQ(evp_pkey::signature_size_bytes(key), 72u);
  EVP_PKEY_free(key);

  // A method whose size operations report -1 stands for the fault.
  static EVP_PKEY_ASN1_METHOD broken = rsa_asn1_meth;
  broken.pkey_bits = [](const EVP_PKEY *) { return -1; };
  broken.pkey_size = [](const EVP_PKEY *) { return -1; };
  broken.pkey_free = nullptr;
  EVP_PKEY *odd = EVP_PKEY_new();
  ASSERT_NE(odd, nullptr);
  evp_pkey_set0(odd, &broken, nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(evp_pkey::key_size_bits(odd), "negative bit count");
  EXPECT_DEATH(evp_pkey::signature_size_bytes(odd), "negative output size");
  EVP_PKEY_free(odd);
}

}  // namespace
