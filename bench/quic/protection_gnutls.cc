// The GnuTLS side of the protection benchmark: gnutls_aead_cipher_encryptv2
// for the payload and gnutls_cipher_encrypt2 for the header mask.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstring>

#include "protection_reference.h"

namespace quic_bench {
namespace {

// Seals and opens packets in place with two GnuTLS handles, one for the payload and one for the
// header mask. Both are keyed once in the constructor, so a packet costs only a nonce, an AEAD
// call and a mask. seal encrypts before it masks and open unmasks before it decrypts, because the
// header is authenticated in clear form.
class GnuTls final : public Protector {
 public:
  explicit GnuTls(Suite s) : suite_(s) {
    gnutls_cipher_algorithm_t alg = s == Suite::Aes128Gcm   ? GNUTLS_CIPHER_AES_128_GCM
                                    : s == Suite::Aes256Gcm ? GNUTLS_CIPHER_AES_256_GCM
                                                            : GNUTLS_CIPHER_CHACHA20_POLY1305;
    unsigned klen = s == Suite::Aes128Gcm ? 16 : 32;
    std::memset(key_, 0x42, sizeof key_);
    std::memset(hp_, 0x24, sizeof hp_);
    std::memset(iv_, 0x11, sizeof iv_);
    // The datums borrow the member arrays, and klen limits AES-128 to their first 16 bytes.
    gnutls_datum_t k{key_, klen}, hk{hp_, klen};
    gnutls_aead_cipher_init(&aead_, alg, &k);
    // One block of CBC with a zero IV is the ECB encryption of the sample.
    gnutls_cipher_algorithm_t hpalg = s == Suite::Aes128Gcm   ? GNUTLS_CIPHER_AES_128_CBC
                                      : s == Suite::Aes256Gcm ? GNUTLS_CIPHER_AES_256_CBC
                                                              : GNUTLS_CIPHER_CHACHA20_32;
    uint8_t zero_iv[16] = {};
    gnutls_datum_t iv{zero_iv, s == Suite::ChaCha20Poly1305 ? 16u : 16u};
    gnutls_cipher_init(&hp_ctx_, hpalg, &hk, &iv);
  }
  ~GnuTls() override {
    gnutls_aead_cipher_deinit(aead_);
    gnutls_cipher_deinit(hp_ctx_);
  }
  void apply(uint8_t *packet, size_t pn_off, size_t pn_len) {
    // Zeroed because the ChaCha20 branch encrypts these bytes in place to get the keystream.
    uint8_t m[16] = {};
    const uint8_t *sample = packet + pn_off + 4;
    if (suite_ == Suite::ChaCha20Poly1305) {
      // The 16-byte IV of this cipher is counter and nonce together, so the sample is used whole.
      gnutls_cipher_set_iv(hp_ctx_, const_cast<uint8_t *>(sample), 16);
      gnutls_cipher_encrypt2(hp_ctx_, m, 5, m, 5);
    } else {
      uint8_t zero_iv[16] = {};
      // CBC carries its last ciphertext block into the next call. Without this reset, each mask
      // after the first would depend on the packet before it.
      gnutls_cipher_set_iv(hp_ctx_, zero_iv, 16);
      gnutls_cipher_encrypt2(hp_ctx_, sample, 16, m, 16);
    }
    apply_mask(m, packet, pn_off, pn_len);
  }
  void nonce(uint64_t pn, uint8_t out[12]) { packet_nonce(iv_, pn, out); }
  void seal(uint64_t pn, uint8_t *p, size_t h, size_t pnl, size_t len) override {
    uint8_t n[12];
    nonce(pn, n);
    giovec_t ad{p, h}, data{p + h, len};
    size_t tag_len = 16;
    // The ciphertext replaces the plaintext and the tag goes right behind it, so the buffer needs
    // h + len + 16 bytes.
    gnutls_aead_cipher_encryptv2(aead_, n, 12, &ad, 1, &data, 1, p + h + len, &tag_len);
    apply(p, h - pnl, pnl);
  }
  bool open(uint64_t pn, uint8_t *p, size_t h, size_t pnl, size_t len) override {
    apply(p, h - pnl, pnl);
    uint8_t n[12];
    nonce(pn, n);
    // len includes the tag, so the ciphertext is 16 bytes shorter.
    giovec_t ad{p, h}, data{p + h, len - 16};
    // A tag mismatch gives a negative code, which becomes false.
    return gnutls_aead_cipher_decryptv2(aead_, n, 12, &ad, 1, &data, 1, p + h + len - 16, 16) == 0;
  }

 private:
  Suite suite_;
  uint8_t key_[32], hp_[32], iv_[12];
  gnutls_aead_cipher_hd_t aead_;
  gnutls_cipher_hd_t hp_ctx_;
};

}  // namespace

std::unique_ptr<Protector> gnutls_protector(Suite s) { return std::make_unique<GnuTls>(s); }

}  // namespace quic_bench
