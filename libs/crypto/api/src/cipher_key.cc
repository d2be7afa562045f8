/*
 * Turns raw key bytes into a key object holding either both AES schedules or a ChaCha20 key, and
 * hands the right part to the cipher code. The AES factories share one routine that checks the
 * length and expands the key; ChaCha20 bytes are copied as they are. The accessors panic when
 * asked for the kind the key doesn't hold, and key material is wiped on destruction.
 */
#include "quzlc/api/cipher_key.h"

#include <string.h>

#include <quzlc/mem.h>

#include "wuk/runtime/panic.h"

namespace quzlc::api::cipher {

// Runs for the local in aes() too, so a half-built pair is wiped when the second expansion fails.
AesKeys::~AesKeys() {
  ZIDUVUD_cleanse(&enc, sizeof enc);
  ZIDUVUD_cleanse(&dec, sizeof dec);
}

ChaCha20Key::~ChaCha20Key() { ZIDUVUD_cleanse(bytes.data(), bytes.size()); }

SymmetricCipherKey::Result SymmetricCipherKey::aes(Kind kind, std::span<const uint8_t> key, size_t want) {
  if (key.size() != want) return wuk::err(error::Unspecified{});
  AesKeys keys;
  // The library takes the key size in bits: 16 bytes become 128, 32 become 256.
  const auto bits = static_cast<unsigned>(8 * want);
  if (AES_set_encrypt_key(key.data(), bits, &keys.enc) != 0 || AES_set_decrypt_key(key.data(), bits, &keys.dec) != 0)
    return wuk::err(error::Unspecified{});
  return SymmetricCipherKey(kind, std::move(keys));
}

SymmetricCipherKey::Result SymmetricCipherKey::aes128(std::span<const uint8_t> key) { return aes(Kind::Aes128, key, 16); }
SymmetricCipherKey::Result SymmetricCipherKey::aes192(std::span<const uint8_t> key) { return aes(Kind::Aes192, key, 24); }
SymmetricCipherKey::Result SymmetricCipherKey::aes256(std::span<const uint8_t> key) { return aes(Kind::Aes256, key, 32); }

SymmetricCipherKey::Result SymmetricCipherKey::chacha20(std::span<const uint8_t> key) {
  if (key.size() != 32) return wuk::err(error::Unspecified{});
  ChaCha20Key k;
  memcpy(k.bytes.data(), key.data(), 32);
  return SymmetricCipherKey(Kind::ChaCha20, std::move(k));
}

const AES_KEY &SymmetricCipherKey::aes_encrypt_key() const {
  const auto *k = std::get_if<AesKeys>(&key_);
  if (k == nullptr) wuk::panic("a ChaCha20 key has no AES schedule");
  return k->enc;
}

const AES_KEY &SymmetricCipherKey::aes_decrypt_key() const {
  const auto *k = std::get_if<AesKeys>(&key_);
  if (k == nullptr) wuk::panic("a ChaCha20 key has no AES schedule");
  return k->dec;
}

const ChaCha20Key &SymmetricCipherKey::chacha20_key() const {
  const auto *k = std::get_if<ChaCha20Key>(&key_);
  if (k == nullptr) wuk::panic("an AES key has no ChaCha20 key");
  return *k;
}

namespace aes {
// Input and output are the same buffer, so the plaintext block is overwritten. The key must be an
// encryption schedule, as from aes_encrypt_key().
void aes_ecb_encrypt(const AES_KEY &key, std::span<uint8_t, 16> block) {
  // What AES_ecb_encrypt does for the encrypting direction, without its
  // argument checks (one block per QUIC packet).
  AES_encrypt(block.data(), block.data(), &key);
}
}  // namespace aes

}  // namespace quzlc::api::cipher
