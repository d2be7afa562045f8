/*
 * Wraps and unwraps keys with AES key wrap, with or without padding. Each operation needs an
 * rvalue key and moves it into a local, so the key is spent and wiped when the call returns, even
 * on failure. The local key is expanded into a schedule that wipes itself. Results go into the
 * caller's buffer, and the part actually used is returned.
 */
#include "quzlc/api/key_wrap.h"

#include <limits.h>
#include <string.h>

#include <quzlc/aes.h>
#include <quzlc/mem.h>

namespace quzlc::api::key_wrap {

std::string_view name(AesBlockCipher cipher) { return cipher == AesBlockCipher::Aes128 ? "Aes128" : "Aes256"; }

wuk::Result<KeyEncryptionKey, error::Unspecified> KeyEncryptionKey::create(AesBlockCipher cipher,
                                                                          std::span<const uint8_t> key) {
  // The private constructor copies without checking, so this test is what keeps its memcpy within
  // the array.
  if (key.size() != key_len(cipher)) return wuk::err(error::Unspecified{});
  return KeyEncryptionKey(cipher, key);
}

KeyEncryptionKey::KeyEncryptionKey(AesBlockCipher cipher, std::span<const uint8_t> key)
    : cipher_(cipher), len_(key.size()) {
  memcpy(key_.data(), key.data(), key.size());
}

KeyEncryptionKey::KeyEncryptionKey(KeyEncryptionKey &&o) noexcept : cipher_(o.cipher_), key_(o.key_), len_(o.len_) {
  // Moving an array only copies it, so the source is wiped by hand. Its zero length makes a later
  // use fail in wrap_schedule.
  ZIDUVUD_cleanse(o.key_.data(), o.key_.size());
  o.len_ = 0;
}

KeyEncryptionKey::~KeyEncryptionKey() { ZIDUVUD_cleanse(key_.data(), key_.size()); }

namespace {

// An AES schedule on the stack, wiped when it ends.
struct WrapSchedule {
  AES_KEY key;
  ~WrapSchedule() { ZIDUVUD_cleanse(&key, sizeof key); }
};

bool wrap_schedule(std::span<const uint8_t> key, bool encrypt, WrapSchedule &out) {
  // Keeps the bit count from overflowing unsigned.
  if (key.size() > UINT_MAX / 8) return false;
  const auto bits = static_cast<unsigned>(8 * key.size());
  return (encrypt ? AES_set_encrypt_key(key.data(), bits, &out.key) : AES_set_decrypt_key(key.data(), bits, &out.key)) ==
         0;
}

}  // namespace

Written KeyEncryptionKey::wrap(std::span<const uint8_t> plaintext, std::span<uint8_t> output) && {
  KeyEncryptionKey consumed(std::move(*this));
  // Wrapping adds one 8-byte block, so 16 bytes need 24.
  if (output.size() < plaintext.size() + 8) return wuk::err(error::Unspecified{});
  WrapSchedule s;
  if (!wrap_schedule({consumed.key_.data(), consumed.len_}, true, s)) return wuk::err(error::Unspecified{});
  const int n = AES_wrap_key(&s.key, nullptr, output.data(), plaintext.data(), plaintext.size());
  // Input shorter than 16 bytes or not a multiple of 8 is refused this way.
  if (n < 0) return wuk::err(error::Unspecified{});
  return output.first(static_cast<size_t>(n));
}

Written KeyEncryptionKey::unwrap(std::span<const uint8_t> wrapped, std::span<uint8_t> output) && {
  KeyEncryptionKey consumed(std::move(*this));
  // The first test must come first, or the subtraction would wrap around for short input.
  if (wrapped.size() < 8 || output.size() < wrapped.size() - 8) return wuk::err(error::Unspecified{});
  WrapSchedule s;
  if (!wrap_schedule({consumed.key_.data(), consumed.len_}, false, s)) return wuk::err(error::Unspecified{});
  // A negative result also covers a failed integrity check, meaning the wrong key or altered data.
  if (AES_unwrap_key(&s.key, nullptr, output.data(), wrapped.data(), wrapped.size()) < 0)
    return wuk::err(error::Unspecified{});
  return output.first(wrapped.size() - 8);
}

Written KeyEncryptionKey::wrap_with_padding(std::span<const uint8_t> plaintext, std::span<uint8_t> output) && {
  KeyEncryptionKey consumed(std::move(*this));
  WrapSchedule s;
  if (!wrap_schedule({consumed.key_.data(), consumed.len_}, true, s)) return wuk::err(error::Unspecified{});
  size_t n = 0;
  // The library checks the output size itself and sets n. Padding admits any non-zero length: 5
  // bytes become 16.
  if (AES_wrap_key_padded(&s.key, output.data(), &n, output.size(), plaintext.data(), plaintext.size()) != 1)
    return wuk::err(error::Unspecified{});
  return output.first(n);
}

Written KeyEncryptionKey::unwrap_with_padding(std::span<const uint8_t> wrapped, std::span<uint8_t> output) && {
  KeyEncryptionKey consumed(std::move(*this));
  WrapSchedule s;
  if (!wrap_schedule({consumed.key_.data(), consumed.len_}, false, s)) return wuk::err(error::Unspecified{});
  size_t n = 0;
  if (AES_unwrap_key_padded(&s.key, output.data(), &n, output.size(), wrapped.data(), wrapped.size()) != 1)
    return wuk::err(error::Unspecified{});
  // n is the original length with the padding removed, so those 16 bytes give back 5.
  return output.first(n);
}

}  // namespace quzlc::api::key_wrap
