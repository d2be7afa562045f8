/*
 * Builds the shared table of AES implementations on first use and returns it by reference.
 */
#include "cipher_test_util.h"

namespace cipher_test {

const std::vector<AesImpl> &aes_impls() {
  // Rows hold the availability check uncalled, so callers run it before using the other entries.
  static const std::vector<AesImpl> v = {
      {"aesni", has_aesni, aes_hw_set_encrypt_key, aes_hw_set_decrypt_key, aes_hw_encrypt,
       aes_hw_decrypt, aes_hw_ctr32_encrypt_blocks},
      {"vpaes", has_ssse3, vpaes_set_encrypt_key, vpaes_set_decrypt_key, vpaes_encrypt,
       vpaes_decrypt, vpaes_ctr32_encrypt_blocks},
      {"portable", always, nohw_set_enc, nohw_set_dec, aes_nohw_encrypt, aes_nohw_decrypt,
       aes_nohw_ctr32_encrypt_blocks},
  };
  return v;
}

}  // namespace cipher_test
