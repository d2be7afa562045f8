// Unauthenticated AES in the classic modes: one-shot keys over a whole
// buffer, keys that add and strip block padding, and streaming keys over
// the library's cipher contexts. Keys start as raw bytes in an
// `UnboundCipherKey` (wiped when consumed) and are expanded when a key is
// made; each encryption returns the context its decryption needs.
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quzlc/cipher.h>

#include "quzlc/api/aead.h"
#include "quzlc/api/cipher_key.h"
#include "quzlc/api/error.h"
#include "quzlc/api/hkdf.h"
#include "quzlc/api/iv.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::cipher {

using Unspecified = error::Unspecified;

// The numbers are not in order of key size: Aes192 is 2, after Aes256 at 1. Comparing or indexing
// by value therefore says nothing about key length; take that from Algorithm::key_len_.
enum class AlgorithmId : uint8_t { Aes128 = 0, Aes256 = 1, Aes192 = 2 };
std::string_view name(AlgorithmId id);

// ECB is the one mode here that runs without an IV. The code below leans on this twice: the padded
// encryptor requires an empty context exactly when the mode is ECB, and the streaming ECB factory
// passes none() itself.
enum class OperatingMode : uint8_t { CBC = 0, CTR = 1, CFB128 = 2, ECB = 3, CFB8 = 4, CFB1 = 5, OFB = 6 };
std::string_view name(OperatingMode mode);

// Describes one AES key size. The key classes below store a pointer to the Algorithm they are
// given, not a copy, so an instance has to outlive every key made from it. The constants further
// down have static storage and meet that.
struct Algorithm {
  size_t key_len_;
  size_t block_len_;
  AlgorithmId id_;
  size_t key_len() const { return key_len_; }
  size_t block_len() const { return block_len_; }
  AlgorithmId id() const { return id_; }
  // The key length of an HKDF output whose length type is this algorithm.
  size_t len() const { return key_len_; }
  std::string debug() const;
  // Equality looks at the id alone; the two lengths are not compared.
  friend bool operator==(const Algorithm &a, const Algorithm &b) { return a.id_ == b.id_; }
};

// The initializers follow the field order: key length, block length, id. The block stays at 16
// bytes whatever the key size, so kAes192 is 24 and 16. As inline variables they are one object
// across all translation units, with one address.
inline constexpr Algorithm kAes128{16, 16, AlgorithmId::Aes128};
inline constexpr Algorithm kAes192{24, 16, AlgorithmId::Aes192};
inline constexpr Algorithm kAes256{32, 16, AlgorithmId::Aes256};

// The library descriptor of a mode and key size; a missing one is fatal.
const EVP_CIPHER *evp_cipher(OperatingMode mode, AlgorithmId id);

// An IV (wiped when it ends) or none (ECB).
template <class Tag>
class CipherContext {
 public:
  static CipherContext none() { return CipherContext(); }
  // Takes the IV by value and moves it in, so the context owns it and does not depend on the
  // caller's object.
  static CipherContext iv128(iv::Iv128 iv) { return CipherContext(std::move(iv)); }
  bool is_none() const { return !iv_.has_value(); }
  // Points into this context, or is null when there is no IV. The pointer must not be kept once
  // the context is moved from or destroyed.
  const iv::Iv128 *iv() const { return iv_ ? &*iv_ : nullptr; }
  // Names the variant without printing the IV bytes.
  std::string debug() const { return iv_ ? "Iv128" : "None"; }

 private:
  // Private, so that a context without an IV has to be asked for by name through none() and cannot
  // arise from a forgotten argument.
  CipherContext() = default;
  explicit CipherContext(iv::Iv128 iv) : iv_(std::move(iv)) {}
  std::optional<iv::Iv128> iv_;
};
// Empty types that exist to make the two contexts distinct. Both hold the same data, but a
// DecryptionContext returned by one encryption does not compile as the context of the next, which
// would reuse its IV.
struct EncryptionTag {};
struct DecryptionTag {};
using EncryptionContext = CipherContext<EncryptionTag>;
using DecryptionContext = CipherContext<DecryptionTag>;

// A fresh context for `mode`: none for ECB, else 16 random bytes.
wuk::Result<EncryptionContext, Unspecified> new_encryption_context(OperatingMode mode);

class UnboundCipherKey {
 public:
  // Returns a Result because the slice comes with a length of its own, which may not fit the
  // algorithm; from_okm has no such failure to report, as the algorithm itself supplies the length
  // of the derived output.
  static wuk::Result<UnboundCipherKey, Unspecified> create(const Algorithm &algorithm, std::span<const uint8_t> key);
  static UnboundCipherKey from_okm(const hkdf::Okm<Algorithm> &okm);
  // Written out because moving a std::array copies its elements: a defaulted move would leave the
  // raw key behind in the source object. With copying deleted and no move assignment declared, a
  // key can be handed on but not assigned over.
  UnboundCipherKey(UnboundCipherKey &&o) noexcept;
  UnboundCipherKey(const UnboundCipherKey &) = delete;
  UnboundCipherKey &operator=(const UnboundCipherKey &) = delete;
  ~UnboundCipherKey();

  const Algorithm &algorithm() const { return *algorithm_; }
  // Covers the first len_ bytes of the array, for example 16 of 32 for AES-128. It is a view into
  // this object and ends with it.
  std::span<const uint8_t> key_bytes() const { return {key_.data(), len_}; }
  // The expanded key; the raw bytes are wiped whatever the outcome.
  SymmetricCipherKey::Result try_into() &&;
  std::string debug() const { return "UnboundCipherKey { algorithm: " + algorithm_->debug() + " }"; }

 private:
  UnboundCipherKey(const Algorithm &algorithm, std::span<const uint8_t> key);
  const Algorithm *algorithm_;
  // Sized for the longest key, the 32 bytes of AES-256; shorter keys leave a zeroed tail that
  // key_bytes() excludes.
  std::array<uint8_t, 32> key_{};
  size_t len_ = 0;
};

// The mode dispatch under every key: the span is processed in place.
wuk::Result<DecryptionContext, Unspecified> encrypt(const Algorithm &algorithm, const SymmetricCipherKey &key,
                                                    OperatingMode mode, std::span<uint8_t> in_out,
                                                    EncryptionContext context);
// Works in place, so the ciphertext is overwritten, and the returned span views memory the caller
// owns.
wuk::Result<std::span<uint8_t>, Unspecified> decrypt(const Algorithm &algorithm, const SymmetricCipherKey &key,
                                                     OperatingMode mode, std::span<uint8_t> in_out,
                                                     DecryptionContext context);

// One-shot encryption without padding: the mode is fixed by the factory, and a span cannot grow,
// so the ciphertext takes the room of the plaintext. CBC and ECB work on whole 16-byte blocks, so
// a 20-byte message does not suit them here; the padded key below would extend it to 32.
class EncryptingKey {
 public:
  using Made = wuk::Result<EncryptingKey, Unspecified>;
  // Each factory takes the raw key by value. Since that type cannot be copied, the caller has to
  // std::move it in and gives it up even when the result is an error.
  static Made cbc(UnboundCipherKey key) { return make(std::move(key), OperatingMode::CBC); }
  static Made ctr(UnboundCipherKey key) { return make(std::move(key), OperatingMode::CTR); }
  static Made ecb(UnboundCipherKey key) { return make(std::move(key), OperatingMode::ECB); }
  static Made ofb(UnboundCipherKey key) { return make(std::move(key), OperatingMode::OFB); }
  static Made cfb1(UnboundCipherKey key) { return make(std::move(key), OperatingMode::CFB1); }
  static Made cfb8(UnboundCipherKey key) { return make(std::move(key), OperatingMode::CFB8); }
  static Made cfb128(UnboundCipherKey key) { return make(std::move(key), OperatingMode::CFB128); }

  // With a fresh context.
  wuk::Result<DecryptionContext, Unspecified> encrypt(std::span<uint8_t> in_out) const;
  // The caller answers for the IV. Under one key, a repeated IV in CTR or OFB repeats the
  // keystream, so the XOR of two such ciphertexts equals the XOR of their plaintexts.
  wuk::Result<DecryptionContext, Unspecified> less_safe_encrypt(std::span<uint8_t> in_out,
                                                                EncryptionContext context) const;
  const Algorithm &algorithm() const { return *algorithm_; }
  OperatingMode mode() const { return mode_; }
  std::string debug() const;

 private:
  static Made make(UnboundCipherKey key, OperatingMode mode);
  EncryptingKey(const Algorithm &algorithm, SymmetricCipherKey key, OperatingMode mode)
      : algorithm_(&algorithm), key_(std::move(key)), mode_(mode) {}
  // Not owned; it is the address of the Algorithm passed to the constructor.
  const Algorithm *algorithm_;
  SymmetricCipherKey key_;
  OperatingMode mode_;
};

// The counterpart of EncryptingKey. A context records an IV or its absence but not the mode, so
// the caller must pick the factory that matches the encryption. These modes carry no integrity
// check: a wrong key or IV gives different bytes, not a detectable mismatch.
class DecryptingKey {
 public:
  using Made = wuk::Result<DecryptingKey, Unspecified>;
  static Made cbc(UnboundCipherKey key) { return make(std::move(key), OperatingMode::CBC); }
  static Made ctr(UnboundCipherKey key) { return make(std::move(key), OperatingMode::CTR); }
  static Made ecb(UnboundCipherKey key) { return make(std::move(key), OperatingMode::ECB); }
  static Made ofb(UnboundCipherKey key) { return make(std::move(key), OperatingMode::OFB); }
  static Made cfb1(UnboundCipherKey key) { return make(std::move(key), OperatingMode::CFB1); }
  static Made cfb8(UnboundCipherKey key) { return make(std::move(key), OperatingMode::CFB8); }
  static Made cfb128(UnboundCipherKey key) { return make(std::move(key), OperatingMode::CFB128); }

  wuk::Result<std::span<uint8_t>, Unspecified> decrypt(std::span<uint8_t> in_out, DecryptionContext context) const;
  const Algorithm &algorithm() const { return *algorithm_; }
  OperatingMode mode() const { return mode_; }
  std::string debug() const;

 private:
  static Made make(UnboundCipherKey key, OperatingMode mode);
  DecryptingKey(const Algorithm &algorithm, SymmetricCipherKey key, OperatingMode mode)
      : algorithm_(&algorithm), key_(std::move(key)), mode_(mode) {}
  const Algorithm *algorithm_;
  SymmetricCipherKey key_;
  OperatingMode mode_;
};

namespace padded {

// Both schemes put the pad length in the last byte. PKCS#7 repeats it in every pad byte, so 13
// bytes of data end in 03 03 03; ISO 10126 leaves the others arbitrary, so the same data may end
// in 7a c1 03. PKCS#7 padding thus also satisfies ISO 10126, but seldom the reverse.
enum class PaddingStrategy : uint8_t { ISO10126 = 0, PKCS7 = 1 };
std::string_view name(PaddingStrategy strategy);

// The plaintext length once the padding of its last block is stripped, or
// nothing when the padding is invalid. The PKCS#7 check reads the whole
// last block and branches on nothing but the verdict.
std::optional<size_t> unpadded_len(std::span<const uint8_t> plaintext, size_t block_len, PaddingStrategy strategy);

// Takes a growable buffer instead of a span, because padding lengthens the message. There is no
// padding parameter: less_safe_encrypt writes PKCS#7 itself, and the factories offer just the two
// block modes.
class PaddedBlockEncryptingKey {
 public:
  using Made = wuk::Result<PaddedBlockEncryptingKey, Unspecified>;
  static Made cbc_pkcs7(UnboundCipherKey key) { return make(std::move(key), OperatingMode::CBC); }
  static Made ecb_pkcs7(UnboundCipherKey key) { return make(std::move(key), OperatingMode::ECB); }

  // Pads the buffer (which grows by 1-16 bytes) and encrypts it.
  template <aead::InOut B>
  wuk::Result<DecryptionContext, Unspecified> encrypt(B &in_out) const {
    // The context is drawn before the buffer is touched, so a failure here leaves the plaintext at
    // its original length.
    auto context = new_encryption_context(mode_);
    if (context.is_err()) return wuk::err(Unspecified{});
    return less_safe_encrypt(in_out, std::move(context).value());
  }
  // On success the buffer holds ciphertext of a whole number of blocks. The resize is not undone
  // if the cipher call then fails, so after such an error the caller must not assume the old
  // length.
  template <aead::InOut B>
  wuk::Result<DecryptionContext, Unspecified> less_safe_encrypt(B &in_out, EncryptionContext context) const {
    // Rejects both mismatches, ECB with an IV and CBC without one. It has to come before the
    // resize so that a refused call changes nothing.
    if (context.is_none() != (mode_ == OperatingMode::ECB)) return wuk::err(Unspecified{});
    const size_t len = in_out.size();
    const size_t b = algorithm_->block_len();
    // Ranges from 1 to b and is never 0: 13 bytes get 3, while 16 bytes get a full extra block of
    // 16, as does an empty buffer. Without that extra block, the last byte of an aligned message
    // would be read as a pad length on decryption.
    const size_t pad = b - len % b;
    // Growing may move the storage, so data() is called again below; a pointer taken before this
    // line could dangle.
    in_out.resize(len + pad);
    for (size_t i = 0; i < pad; ++i) in_out.data()[len + i] = static_cast<uint8_t>(pad);
    return cipher::encrypt(*algorithm_, key_, mode_, std::span<uint8_t>(in_out.data(), len + pad), std::move(context));
  }
  const Algorithm &algorithm() const { return *algorithm_; }
  OperatingMode mode() const { return mode_; }
  std::string debug() const;

 private:
  static Made make(UnboundCipherKey key, OperatingMode mode);
  PaddedBlockEncryptingKey(const Algorithm &algorithm, SymmetricCipherKey key, OperatingMode mode)
      : algorithm_(&algorithm), key_(std::move(key)), mode_(mode) {}
  const Algorithm *algorithm_;
  SymmetricCipherKey key_;
  OperatingMode mode_;
};

// Carries the padding scheme beside the mode, since CBC can be read with either one. It must suit
// what the sender wrote; ISO 10126 is offered for decryption and with CBC alone.
class PaddedBlockDecryptingKey {
 public:
  using Made = wuk::Result<PaddedBlockDecryptingKey, Unspecified>;
  static Made cbc_pkcs7(UnboundCipherKey key) { return make(std::move(key), OperatingMode::CBC, PaddingStrategy::PKCS7); }
  static Made ecb_pkcs7(UnboundCipherKey key) { return make(std::move(key), OperatingMode::ECB, PaddingStrategy::PKCS7); }
  static Made cbc_iso10126(UnboundCipherKey key) {
    return make(std::move(key), OperatingMode::CBC, PaddingStrategy::ISO10126);
  }

  // The unpadded plaintext, a prefix of the span.
  wuk::Result<std::span<uint8_t>, Unspecified> decrypt(std::span<uint8_t> in_out, DecryptionContext context) const;
  const Algorithm &algorithm() const { return *algorithm_; }
  OperatingMode mode() const { return mode_; }
  PaddingStrategy padding() const { return padding_; }
  std::string debug() const;

 private:
  static Made make(UnboundCipherKey key, OperatingMode mode, PaddingStrategy padding);
  PaddedBlockDecryptingKey(const Algorithm &algorithm, SymmetricCipherKey key, OperatingMode mode,
                           PaddingStrategy padding)
      : algorithm_(&algorithm), key_(std::move(key)), mode_(mode), padding_(padding) {}
  const Algorithm *algorithm_;
  SymmetricCipherKey key_;
  OperatingMode mode_;
  PaddingStrategy padding_;
};

}  // namespace padded

namespace streaming {

// What an update or finish wrote: the first n bytes of the output span,
// and the rest of it.
struct BufferUpdate {
  // Both spans view the caller's output buffer and own nothing. The remainder can be passed as the
  // output of the next call, which lays the pieces end to end.
  std::span<uint8_t> written;
  std::span<uint8_t> remainder;
};

// One library cipher context, released when it ends.
class LcCipherCtx {
 public:
  // Allocation can fail and the constructor does not report it, so test the object with operator
  // bool before using get().
  LcCipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {}
  EVP_CIPHER_CTX *get() const { return ctx_.get(); }
  explicit operator bool() const { return ctx_ != nullptr; }
  // Frees the library context early; afterwards get() is null and the object tests false.
  void reset() { ctx_.reset(); }

 private:
  // Lets unique_ptr release through the library's own function. It also makes the wrapper, and the
  // streaming keys that hold it, movable but not copyable, so two keys cannot advance or free one
  // context.
  struct Free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

// Encrypts a message in pieces: make the key, call update as often as needed, then finish once.
// The context for decryption comes out of finish, so a stream that is dropped earlier does not
// yield it.
class StreamingEncryptingKey {
 public:
  using Made = wuk::Result<StreamingEncryptingKey, Unspecified>;
  // With a fresh random IV.
  static Made ctr(UnboundCipherKey key) { return fresh(std::move(key), OperatingMode::CTR); }
  static Made ofb(UnboundCipherKey key) { return fresh(std::move(key), OperatingMode::OFB); }
  static Made cfb1(UnboundCipherKey key) { return fresh(std::move(key), OperatingMode::CFB1); }
  static Made cfb8(UnboundCipherKey key) { return fresh(std::move(key), OperatingMode::CFB8); }
  static Made cfb128(UnboundCipherKey key) { return fresh(std::move(key), OperatingMode::CFB128); }
  static Made cbc_pkcs7(UnboundCipherKey key) { return fresh(std::move(key), OperatingMode::CBC); }
  // Goes straight to create, as ECB has no IV for fresh to draw. For the same reason there is no
  // less_safe variant of it.
  static Made ecb_pkcs7(UnboundCipherKey key) { return create(std::move(key), OperatingMode::ECB, EncryptionContext::none()); }
  // With the caller's context.
  static Made less_safe_ctr(UnboundCipherKey key, EncryptionContext c) { return create(std::move(key), OperatingMode::CTR, std::move(c)); }
  static Made less_safe_ofb(UnboundCipherKey key, EncryptionContext c) { return create(std::move(key), OperatingMode::OFB, std::move(c)); }
  static Made less_safe_cfb1(UnboundCipherKey key, EncryptionContext c) { return create(std::move(key), OperatingMode::CFB1, std::move(c)); }
  static Made less_safe_cfb8(UnboundCipherKey key, EncryptionContext c) { return create(std::move(key), OperatingMode::CFB8, std::move(c)); }
  static Made less_safe_cfb128(UnboundCipherKey key, EncryptionContext c) { return create(std::move(key), OperatingMode::CFB128, std::move(c)); }
  static Made less_safe_cbc_pkcs7(UnboundCipherKey key, EncryptionContext c) { return create(std::move(key), OperatingMode::CBC, std::move(c)); }

  // The output holds at least input + 15 bytes.
  wuk::Result<BufferUpdate, Unspecified> update(std::span<const uint8_t> input, std::span<uint8_t> output);
  // The output holds the input rounded up so that the total so far is a
  // multiple of the block length.
  wuk::Result<BufferUpdate, Unspecified> less_safe_update(std::span<const uint8_t> input, std::span<uint8_t> output);
  // The output holds at least one block.
  wuk::Result<std::pair<DecryptionContext, BufferUpdate>, Unspecified> finish(std::span<uint8_t> output) &&;
  OperatingMode mode() const { return mode_; }
  const Algorithm &algorithm() const { return *algorithm_; }

 private:
  static Made fresh(UnboundCipherKey key, OperatingMode mode);
  static Made create(UnboundCipherKey key, OperatingMode mode, EncryptionContext context);
  StreamingEncryptingKey(const Algorithm &algorithm, OperatingMode mode, LcCipherCtx ctx, EncryptionContext context)
      : ctx_(std::move(ctx)), algorithm_(&algorithm), mode_(mode), context_(std::move(context)) {}
  // The two public updates differ in the output size they ask for. The 15 spare bytes of update
  // cover a partial block held from earlier calls: with 15 bytes held, 17 more complete two
  // blocks, and 32 is 17 + 15.
  wuk::Result<BufferUpdate, Unspecified> run(std::span<const uint8_t> input, std::span<uint8_t> output, size_t need);
  LcCipherCtx ctx_;
  uint64_t output_len_ = 0;
  const Algorithm *algorithm_;
  OperatingMode mode_;
  // Kept for the whole stream because finish must return it. The encryption and decryption
  // contexts are separate types, so it has to be converted there, not just moved out.
  EncryptionContext context_;
};

// Every factory needs the context from the encryption, ECB included, where it is none(). The
// constructor receives no context, so the IV must already be loaded into the library context by
// then.
class StreamingDecryptingKey {
 public:
  using Made = wuk::Result<StreamingDecryptingKey, Unspecified>;
  static Made ctr(UnboundCipherKey key, DecryptionContext c) { return create(std::move(key), OperatingMode::CTR, std::move(c)); }
  static Made ofb(UnboundCipherKey key, DecryptionContext c) { return create(std::move(key), OperatingMode::OFB, std::move(c)); }
  static Made cfb1(UnboundCipherKey key, DecryptionContext c) { return create(std::move(key), OperatingMode::CFB1, std::move(c)); }
  static Made cfb8(UnboundCipherKey key, DecryptionContext c) { return create(std::move(key), OperatingMode::CFB8, std::move(c)); }
  static Made cfb128(UnboundCipherKey key, DecryptionContext c) { return create(std::move(key), OperatingMode::CFB128, std::move(c)); }
  static Made cbc_pkcs7(UnboundCipherKey key, DecryptionContext c) { return create(std::move(key), OperatingMode::CBC, std::move(c)); }
  static Made ecb_pkcs7(UnboundCipherKey key, DecryptionContext c) { return create(std::move(key), OperatingMode::ECB, std::move(c)); }

  // May write less than it reads. With padding on, the library holds back the last full block, as
  // it could be padding: 32 bytes of CBC ciphertext give 16 here and the rest in finish.
  wuk::Result<BufferUpdate, Unspecified> update(std::span<const uint8_t> input, std::span<uint8_t> output);
  wuk::Result<BufferUpdate, Unspecified> less_safe_update(std::span<const uint8_t> input, std::span<uint8_t> output);
  // Callable on an rvalue, as in std::move(key).finish(out), which marks the key as spent. Padding
  // can be judged only at this point, so plaintext from earlier updates is provisional until this
  // succeeds.
  wuk::Result<BufferUpdate, Unspecified> finish(std::span<uint8_t> output) &&;
  OperatingMode mode() const { return mode_; }
  const Algorithm &algorithm() const { return *algorithm_; }

 private:
  static Made create(UnboundCipherKey key, OperatingMode mode, DecryptionContext context);
  StreamingDecryptingKey(const Algorithm &algorithm, OperatingMode mode, LcCipherCtx ctx)
      : algorithm_(&algorithm), ctx_(std::move(ctx)), mode_(mode) {}
  wuk::Result<BufferUpdate, Unspecified> run(std::span<const uint8_t> input, std::span<uint8_t> output, size_t need);
  const Algorithm *algorithm_;
  LcCipherCtx ctx_;
  uint64_t output_len_ = 0;
  OperatingMode mode_;
};

}  // namespace streaming

}  // namespace quzlc::api::cipher
