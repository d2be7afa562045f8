// The only translation unit of the AEAD tests that sees OpenSSL's headers.
#include "openssl_oracle.h"

#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/core_names.h>

#include <memory>

namespace aead_oracle {

namespace {

// Computes reference results for AEAD ciphers, ChaCha20 and Poly1305 through OpenSSL's EVP calls,
// for other code to be compared with. Sealing and opening share one routine that takes the
// direction as a flag, while CCM goes its own way because it needs the tag and message lengths
// before any data. A failed OpenSSL call makes the function return false, and the output is
// meaningful only after true. Cipher contexts sit in a unique_ptr with this deleter, so the early
// returns free them.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// An unknown name gives null, which the callers turn into false.
const EVP_CIPHER *by_name(const std::string &name) {
  return EVP_get_cipherbyname(name.c_str());
}

// tag_in is read only when opening and tag_out written only when sealing, so the unused one may be
// null.
bool run(const std::string &name, bool enc, const Bytes &key, const Bytes &nonce, const Bytes &ad,
         const Bytes &in, size_t tag_len, const uint8_t *tag_in, Bytes *out, Bytes *tag_out) {
  const EVP_CIPHER *c = by_name(name);
  if (c == nullptr) return false;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!EVP_CipherInit_ex(ctx.get(), c, nullptr, nullptr, nullptr, enc ? 1 : 0)) return false;
  // The nonce length has to be set after the cipher is chosen and before the nonce is loaded,
  // hence the two init calls.
  if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, (int)nonce.size(), nullptr))
    return false;
  // The key is passed without its length; OpenSSL reads as many bytes as the cipher needs, so key
  // must hold that many.
  if (!EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc ? 1 : 0))
    return false;
  int len = 0;
  // A null output buffer marks the input as associated data.
  if (!ad.empty() && !EVP_CipherUpdate(ctx.get(), nullptr, &len, ad.data(), (int)ad.size()))
    return false;
  out->assign(in.size() + 16, 0);
  int total = 0;
  if (!in.empty()) {
    if (!EVP_CipherUpdate(ctx.get(), out->data(), &len, in.data(), (int)in.size())) return false;
    total = len;
  }
  // The expected tag must be in place before the final call, which does the comparison.
  if (!enc) {
    if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, (int)tag_len,
                             const_cast<uint8_t *>(tag_in)))
      return false;
  }
  if (!EVP_CipherFinal_ex(ctx.get(), out->data() + total, &len)) return false;
  total += len;
  out->resize((size_t)total);
  // The tag exists only once the final call has finished the computation.
  if (enc) {
    tag_out->assign(tag_len, 0);
    if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, (int)tag_len, tag_out->data()))
      return false;
  }
  return true;
}

}  // namespace

bool seal(const std::string &name, const Bytes &key, const Bytes &nonce, const Bytes &ad,
          const Bytes &pt, size_t tag_len, Bytes *out) {
  Bytes tag;
  if (!run(name, true, key, nonce, ad, pt, tag_len, nullptr, out, &tag)) return false;
  out->insert(out->end(), tag.begin(), tag.end());
  return true;
}

bool open(const std::string &name, const Bytes &key, const Bytes &nonce, const Bytes &ad,
          const Bytes &ct_and_tag, size_t tag_len, Bytes *out) {
  if (ct_and_tag.size() < tag_len) return false;
  // With 20 bytes and a 16-byte tag, ct gets the first 4 bytes and tag points at offset 4. The
  // size check above keeps this subtraction from running before the start.
  Bytes ct(ct_and_tag.begin(), ct_and_tag.end() - (long)tag_len);
  const uint8_t *tag = ct_and_tag.data() + ct.size();
  return run(name, false, key, nonce, ad, ct, tag_len, tag, out, nullptr);
}

bool ccm_seal(const std::string &name, const Bytes &key, const Bytes &nonce, const Bytes &ad,
              const Bytes &pt, size_t tag_len, Bytes *out) {
  const EVP_CIPHER *c = by_name(name);
  if (c == nullptr) return false;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  // For CCM the tag length, given with a null buffer, and the nonce length both shape the first
  // block, so they precede the key and nonce.
  if (!EVP_EncryptInit_ex(ctx.get(), c, nullptr, nullptr, nullptr) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_IVLEN, (int)nonce.size(), nullptr) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_TAG, (int)tag_len, nullptr) ||
      !EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()))
    return false;
  int len = 0;
  // Null input and output announce the message length, which CCM needs ahead of the associated
  // data.
  if (!EVP_EncryptUpdate(ctx.get(), nullptr, &len, nullptr, (int)pt.size())) return false;
  if (!ad.empty() && !EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), (int)ad.size()))
    return false;
  // An empty vector may return a null data(), which OpenSSL would not take as an empty message.
  // The extra byte in out keeps the output pointer non-null for the same reason.
  static const uint8_t kEmpty[1] = {0};
  out->assign(pt.size() + 1, 0);
  if (!EVP_EncryptUpdate(ctx.get(), out->data(), &len, pt.empty() ? kEmpty : pt.data(),
                         (int)pt.size()))
    return false;
  out->resize(pt.size());
  Bytes tag(tag_len);
  if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_GET_TAG, (int)tag_len, tag.data()))
    return false;
  out->insert(out->end(), tag.begin(), tag.end());
  return true;
}

bool chacha20(const Bytes &key, const Bytes &nonce, uint32_t counter, const Bytes &in,
              Bytes *out) {
  // OpenSSL's "chacha20" takes a 16-byte IV: counter (little-endian) || nonce.
  uint8_t iv[16];
  // Counter 1 becomes 01 00 00 00. The nonce must supply the 12 bytes after it.
  iv[0] = (uint8_t)counter;
  iv[1] = (uint8_t)(counter >> 8);
  iv[2] = (uint8_t)(counter >> 16);
  iv[3] = (uint8_t)(counter >> 24);
  for (int i = 0; i < 12; i++) iv[4 + i] = nonce[(size_t)i];
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv)) return false;
  out->assign(in.size(), 0);
  int len = 0;
  if (!in.empty() && !EVP_EncryptUpdate(ctx.get(), out->data(), &len, in.data(), (int)in.size()))
    return false;
  return true;
}

bool poly1305(const Bytes &key, const Bytes &msg, Bytes *tag) {
  EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_POLY1305, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestSignUpdate(md, msg.data(), msg.size()) == 1;
  size_t len = 16;
  tag->assign(16, 0);
  // len goes in as the buffer size and comes back as the tag length. The && chain skips later
  // steps after a failure but still reaches both frees.
  ok = ok && EVP_DigestSignFinal(md, tag->data(), &len) == 1 && len == 16;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace aead_oracle
