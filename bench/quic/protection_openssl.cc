// The OpenSSL 3 EVP side of the protection benchmark.
#include <openssl/evp.h>

#include <cstring>

#include "protection_reference.h"

namespace quic_bench {
namespace {

// Seals and opens packets in place with three EVP contexts: one to encrypt, one to decrypt and one
// for the header mask. The constructor sets cipher and key, and later calls change only the nonce,
// so key setup is not repeated for each packet. seal masks the header last and open unmasks it
// first, since the AEAD covers the clear header.
class OpenSsl final : public Protector {
 public:
  explicit OpenSsl(Suite s) : suite_(s) {
    const EVP_CIPHER *aead = s == Suite::Aes128Gcm   ? EVP_aes_128_gcm()
                             : s == Suite::Aes256Gcm ? EVP_aes_256_gcm()
                                                     : EVP_chacha20_poly1305();
    size_t klen = s == Suite::Aes128Gcm ? 16 : 32;
    std::memset(key_, 0x42, sizeof key_);
    std::memset(hp_, 0x24, sizeof hp_);
    std::memset(iv_, 0x11, sizeof iv_);
    (void)klen;
    seal_ = EVP_CIPHER_CTX_new();
    open_ = EVP_CIPHER_CTX_new();
    // No IV is given yet; seal and open supply one for each packet.
    EVP_EncryptInit_ex(seal_, aead, nullptr, key_, nullptr);
    EVP_DecryptInit_ex(open_, aead, nullptr, key_, nullptr);
    hpctx_ = EVP_CIPHER_CTX_new();
    if (s == Suite::ChaCha20Poly1305) {
      EVP_EncryptInit_ex(hpctx_, EVP_chacha20(), nullptr, hp_, nullptr);
    } else {
      EVP_EncryptInit_ex(hpctx_, s == Suite::Aes128Gcm ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, hp_, nullptr);
      // The mask is always exactly one block, so no padding is wanted.
      EVP_CIPHER_CTX_set_padding(hpctx_, 0);
    }
  }
  ~OpenSsl() override {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    EVP_CIPHER_CTX_free(hpctx_);
  }

  // Yields the five bytes that header protection can use: one for the first byte and up to four
  // for the packet number.
  void mask(const uint8_t *sample, uint8_t out[5]) {
    uint8_t block[16];
    int n = 0;
    if (suite_ == Suite::ChaCha20Poly1305) {
      static const uint8_t zero[5] = {};
      EVP_EncryptInit_ex(hpctx_, nullptr, nullptr, nullptr, sample);  // counter and nonce as one 16-byte IV
      EVP_EncryptUpdate(hpctx_, block, &n, zero, 5);
    } else {
      // ECB keeps no state between blocks, so unlike ChaCha20 this needs no new init for each
      // packet.
      EVP_EncryptUpdate(hpctx_, block, &n, sample, 16);
    }
    std::memcpy(out, block, 5);
  }
  void apply(uint8_t *packet, size_t pn_off, size_t pn_len) {
    uint8_t m[5];
    mask(packet + pn_off + 4, m);
    apply_mask(m, packet, pn_off, pn_len);
  }
  void nonce(uint64_t pn, uint8_t out[12]) { packet_nonce(iv_, pn, out); }
  void seal(uint64_t pn, uint8_t *p, size_t h, size_t pnl, size_t len) override {
    uint8_t n[12];
    nonce(pn, n);
    int out = 0;
    // Null cipher and key keep those already set and replace only the nonce.
    EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, n);
    // A null output pointer marks the input as authenticated data, which must come before the
    // payload.
    EVP_EncryptUpdate(seal_, nullptr, &out, p, static_cast<int>(h));
    EVP_EncryptUpdate(seal_, p + h, &out, p + h, static_cast<int>(len));
    // Adds no ciphertext in these modes but completes the tag, so it must come before the tag is
    // read.
    EVP_EncryptFinal_ex(seal_, p + h + len, &out);
    EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, 16, p + h + len);
    apply(p, h - pnl, pnl);
  }
  bool open(uint64_t pn, uint8_t *p, size_t h, size_t pnl, size_t len) override {
    apply(p, h - pnl, pnl);
    uint8_t n[12];
    nonce(pn, n);
    int out = 0;
    EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, n);
    EVP_DecryptUpdate(open_, nullptr, &out, p, static_cast<int>(h));
    // Only the ciphertext goes in; the last 16 of the len bytes are the tag.
    EVP_DecryptUpdate(open_, p + h, &out, p + h, static_cast<int>(len - 16));
    // The expected tag must be set before the final call, which does the comparison.
    EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, 16, p + h + len - 16);
    // The plaintext is already in the packet by now, so the caller may use it only if this returns
    // true.
    return EVP_DecryptFinal_ex(open_, p + h + len - 16, &out) == 1;
  }

 private:
  Suite suite_;
  uint8_t key_[32], hp_[32], iv_[12];
  // Owned by the object and freed in the destructor.
  EVP_CIPHER_CTX *seal_, *open_, *hpctx_;
};

}  // namespace

std::unique_ptr<Protector> openssl_protector(Suite s) { return std::make_unique<OpenSsl>(s); }

}  // namespace quic_bench
