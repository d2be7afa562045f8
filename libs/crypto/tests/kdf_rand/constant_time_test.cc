// HMAC and HKDF with their keys and secrets marked secret: valgrind memcheck
// (the quzlc_kdf_rand_constant_time ctest entry) reports any branch or memory
// index that depends on them. Lengths are public.
#include <gtest/gtest.h>
#include <quzlc/hmac.h>
#include <quzlc/kdf.h>
#include <string.h>

#include "constant_time.h"

namespace {

TEST(KdfConstantTime, HmacAndHkdfOfSecretKeys) {
  for (const EVP_MD *md : {EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_md5()}) {
    uint8_t key[200], data[100], out[EVP_MAX_MD_SIZE];
    for (size_t i = 0; i < sizeof(key); i++) key[i] = static_cast<uint8_t>(i * 13);
    memset(data, 0x42, sizeof(data));
    for (size_t key_len : {size_t{16}, size_t{200}}) {  // shorter and longer than the block
      CONSTTIME_SECRET(key, sizeof(key));
      CONSTTIME_SECRET(data, sizeof(data));
      ASSERT_NE(nullptr, HMAC(md, key, key_len, data, sizeof(data), out, nullptr));
      uint8_t okm[100];
      ASSERT_EQ(1, HKDF(okm, sizeof(okm), md, key, key_len, data, 20, data, 30));
      CONSTTIME_DECLASSIFY(out, sizeof(out));
      CONSTTIME_DECLASSIFY(okm, sizeof(okm));
      CONSTTIME_DECLASSIFY(key, sizeof(key));
      CONSTTIME_DECLASSIFY(data, sizeof(data));
    }
  }
}

}  // namespace
