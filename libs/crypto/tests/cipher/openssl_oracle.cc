/*
 * Runs one-shot AES, GCM and CMAC operations through OpenSSL's EVP interface, to give the tests
 * results from a second implementation. Each function fetches its algorithm by name, works in a
 * context of its own and frees both at the end, so no state passes between calls. Success is
 * gathered in one flag: after a failed step the later data steps are skipped, but the cleanup
 * still runs.
 */
#include "openssl_oracle.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace openssl_oracle {

bool cipher(const std::string &name, bool enc, const Bytes &key, const Bytes &iv,
            const Bytes &in, bool padding, Bytes *out) {
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  if (c == nullptr) return false;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // The key goes in without a length, so it must be as long as the named cipher expects. An empty
  // IV is passed as null, for modes that take none.
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                              enc ? 1 : 0) == 1;
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  // Padding can add a block, so 16 bytes in may give 32 out. The spare room covers that, and the
  // resize below trims it, or empties the result on failure.
  out->assign(in.size() + 32, 0);
  int n1 = 0, n2 = 0;
  ok = ok && EVP_CipherUpdate(ctx, out->data(), &n1, in.data(), (int)in.size()) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out->data() + n1, &n2) == 1;
  out->resize(ok ? (size_t)(n1 + n2) : 0);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return ok;
}

bool gcm_seal(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &pt,
              size_t tag_len, Bytes *ct, Bytes *tag) {
  const char *name = key.size() == 16 ? "aes-128-gcm" : key.size() == 24 ? "aes-192-gcm" : "aes-256-gcm";
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  bool ok = EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr) == 1;
  // The IV length has to be set after the cipher is chosen and before the IV is given, because GCM
  // otherwise reads its default of 12 bytes.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, (int)iv.size(), nullptr) == 1;
  ok = ok && EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1;
  int n = 0;
  // A null output pointer marks the input as additional data, which must come before the
  // plaintext.
  if (!aad.empty()) ok = ok && EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size()) == 1;
  ct->assign(pt.size() + 16, 0);
  int n1 = 0, n2 = 0;
  ok = ok && EVP_EncryptUpdate(ctx, ct->data(), &n1, pt.data(), (int)pt.size()) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx, ct->data() + n1, &n2) == 1;
  ct->resize((size_t)(n1 + n2));
  tag->assign(tag_len, 0);
  // The tag exists only once the final call has run.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, (int)tag_len, tag->data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return ok;
}

bool cmac(const std::string &cipher_name, const Bytes &key, const Bytes &msg, Bytes *tag) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  if (mac == nullptr) return false;
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>(cipher_name.c_str()), 0),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  ok = ok && EVP_MAC_update(ctx, msg.data(), msg.size()) == 1;
  tag->assign(16, 0);
  size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, tag->data(), &len, tag->size()) == 1;
  // Cuts the tag to the cipher's block size: 16 bytes for AES, 8 for triple DES. If a step failed,
  // len is still 0 and the tag is empty.
  tag->resize(len);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok;
}

}  // namespace openssl_oracle
