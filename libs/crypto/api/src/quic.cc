/*
 * Computes QUIC header protection masks with AES or ChaCha20. A HeaderProtectionKey comes from raw
 * bytes through create, or from HKDF output through from_okm, which fills a scratch buffer and
 * then goes through create as well. header_mask turns one sample into a 16-byte block and returns
 * the block's leading bytes as the Mask.
 */
#include "quzlc/api/quic.h"

#include <string.h>

#include <quzlc/aead.h>
#include <quzlc/mem.h>

#include "quzlc/api/iv.h"
#include "wuk/runtime/panic.h"

namespace quzlc::api::aead::quic {

std::string_view Algorithm::name() const {
  switch (id_) {
    case AlgorithmId::Aes128: return "AES_128";
    case AlgorithmId::Aes256: return "AES_256";
    case AlgorithmId::ChaCha20: return "CHACHA20";
  }
  return "?";
}

wuk::Result<HeaderProtectionKey, error::Unspecified> HeaderProtectionKey::create(const Algorithm &algorithm,
                                                                                 std::span<const uint8_t> key) {
  auto k = algorithm.init(key);
  if (k.is_err()) return wuk::err(error::Unspecified{});
  return HeaderProtectionKey(algorithm, std::move(k).value());
}

HeaderProtectionKey HeaderProtectionKey::from_okm(const hkdf::Okm<Algorithm> &okm) {
  const Algorithm &algorithm = okm.len();
  if (algorithm.key_len() > 32) wuk::panic("header protection key longer than 32 bytes");
  std::array<uint8_t, 32> scratch{};
  const std::span<uint8_t> bytes(scratch.data(), algorithm.key_len());
  if (okm.fill(bytes).is_err()) wuk::panic("HKDF fill of a header protection key failed");
  auto key = create(algorithm, bytes);
  // Wiping precedes the error check, so the key bytes have left the stack even when the panic
  // below fires.
  ZIDUVUD_cleanse(scratch.data(), scratch.size());
  if (key.is_err()) wuk::panic("header protection key of the right length refused");
  return std::move(key).value();
}

wuk::Result<Mask, error::Unspecified> HeaderProtectionKey::header_mask(std::span<const uint8_t> sample) const {
  if (sample.size() != kSampleLen) return wuk::err(error::Unspecified{});
  std::array<uint8_t, 16> block;
  if (key_.is_aes()) {
    memcpy(block.data(), sample.data(), 16);
    cipher::aes::aes_ecb_encrypt(key_.aes_encrypt_key(), block);
  } else {
    // ChaCha20 reads the sample as a little-endian block counter, 01 00 00 00 being 1, followed by
    // a 12-byte nonce.
    const uint32_t counter = uint32_t{sample[0]} | uint32_t{sample[1]} << 8 | uint32_t{sample[2]} << 16 |
                             uint32_t{sample[3]} << 24;
    // Encrypting zeros yields the bare keystream.
    block.fill(0);
    CRYPTO_chacha_20(block.data(), block.data(), block.size(), key_.chacha20_key().bytes.data(), sample.data() + 4,
                     counter);
  }
  Mask mask;
  memcpy(mask.data(), block.data(), mask.size());
  iv::wipe_bytes(block.data(), block.size());
  return mask;
}

}  // namespace quzlc::api::aead::quic
