#include "api_openssl_oracle.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace api_oracle {

namespace {
Bytes oracle_run_cipher(const EVP_CIPHER *cipher, const Bytes &key, const uint8_t *iv, const Bytes &in) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv) != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + n, &m) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("OpenSSL cipher failed");
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}
}  // namespace

Bytes aes_block(const Bytes &key, const Bytes &block) {
  const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  return oracle_run_cipher(c, key, nullptr, block);
}

Bytes chacha20(const Bytes &key, uint32_t counter, const Bytes &nonce, const Bytes &in) {
  uint8_t iv[16];
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  for (int i = 0; i < 12; ++i) iv[4 + i] = nonce[i];
  return oracle_run_cipher(EVP_chacha20(), key, iv, in);
}

Bytes aead_seal(const std::string &name, const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &pt) {
  const EVP_CIPHER *c = EVP_get_cipherbyname(name.c_str());
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(pt.size() + 16);
  int n = 0, m = 0;
  bool ok = c && ctx && EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), static_cast<int>(pt.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("OpenSSL AEAD seal failed");
  return out;
}

}  // namespace api_oracle
