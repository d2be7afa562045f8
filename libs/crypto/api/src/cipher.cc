/*
 * Runs AES in seven modes over caller-owned buffers, by two routes. The one-shot keys expand an
 * UnboundCipherKey into a SymmetricCipherKey and go through cipher_run, which works in place with
 * the low-level AES routines; the padded decrypting key then strips the padding with unpadded_len.
 * The streaming keys give the raw key to an EVP context and are driven as create, updates, then
 * finish, which consumes them. Encryption yields a DecryptionContext with the IV that decryption
 * must be given, or none for ECB.
 */
#include "quzlc/api/cipher.h"

#include <limits.h>
#include <string.h>

#include <quzlc/aes.h>
#include <quzlc/mem.h>
#include <quzlc/rand.h>

#include "wuk/runtime/panic.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

namespace quzlc::api::cipher {

std::string_view name(AlgorithmId id) {
  switch (id) {
    case AlgorithmId::Aes128: return "Aes128";
    case AlgorithmId::Aes256: return "Aes256";
    case AlgorithmId::Aes192: return "Aes192";
  }
  return "?";
}

std::string_view name(OperatingMode mode) {
  switch (mode) {
    case OperatingMode::CBC: return "CBC";
    case OperatingMode::CTR: return "CTR";
    case OperatingMode::CFB128: return "CFB128";
    case OperatingMode::ECB: return "ECB";
    case OperatingMode::CFB8: return "CFB8";
    case OperatingMode::CFB1: return "CFB1";
    case OperatingMode::OFB: return "OFB";
  }
  return "?";
}

std::string Algorithm::debug() const {
  return "Algorithm { key_len: " + std::to_string(key_len_) + ", block_len: " + std::to_string(block_len_) +
         ", id: " + std::string(name(id_)) + " }";
}

const EVP_CIPHER *evp_cipher(OperatingMode mode, AlgorithmId id) {
  using F = const EVP_CIPHER *(*)();
  // Rows by mode, columns 128, 192, 256.
  static const F table[7][3] = {
      {EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc},          {EVP_aes_128_ctr, EVP_aes_192_ctr, EVP_aes_256_ctr},
      {EVP_aes_128_cfb128, EVP_aes_192_cfb128, EVP_aes_256_cfb128}, {EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb},
      {EVP_aes_128_cfb8, EVP_aes_192_cfb8, EVP_aes_256_cfb8},       {EVP_aes_128_cfb1, EVP_aes_192_cfb1, EVP_aes_256_cfb1},
      {EVP_aes_128_ofb, EVP_aes_192_ofb, EVP_aes_256_ofb},
  };
  // The row is the enumerator's value, so OperatingMode must be numbered in the table's order,
  // from CBC at 0 to OFB at 6. An id that is neither Aes128 nor Aes192 selects the 256-bit column.
  const int column = id == AlgorithmId::Aes128 ? 0 : id == AlgorithmId::Aes192 ? 1 : 2;
  const EVP_CIPHER *c = table[static_cast<int>(mode)][column]();
  if (c == nullptr) wuk::panic("cipher descriptor missing");
  return c;
}

// ECB has no IV, so its context is none; the other modes get one from iv::new_iv128, whose failure
// is passed on. cipher_run and streaming_ctx test the same pairing of mode and context.
wuk::Result<EncryptionContext, Unspecified> new_encryption_context(OperatingMode mode) {
  if (mode == OperatingMode::ECB) return EncryptionContext::none();
  auto iv = iv::new_iv128();
  if (iv.is_err()) return wuk::err(Unspecified{});
  return EncryptionContext::iv128(std::move(iv).value());
}

// --- raw keys -------------------------------------------------------------------

wuk::Result<UnboundCipherKey, Unspecified> UnboundCipherKey::create(const Algorithm &algorithm,
                                                                    std::span<const uint8_t> key) {
  // The constructor copies key.size() bytes into the fixed key_, so the length has to be settled
  // here.
  if (key.size() != algorithm.key_len()) return wuk::err(Unspecified{});
  return UnboundCipherKey(algorithm, key);
}

UnboundCipherKey UnboundCipherKey::from_okm(const hkdf::Okm<Algorithm> &okm) {
  const Algorithm &algorithm = okm.len();
  if (algorithm.key_len() > 32) wuk::panic("cipher key longer than 32 bytes");
  std::array<uint8_t, 32> scratch{};
  const std::span<uint8_t> bytes(scratch.data(), algorithm.key_len());
  // The length asked for comes from the algorithm in the Okm itself, so a failure here or in
  // create would be a broken invariant and panics.
  if (okm.fill(bytes).is_err()) wuk::panic("HKDF fill of a cipher key failed");
  auto key = create(algorithm, bytes);
  // Wiped before the result is looked at, so the panic path leaves no key in scratch.
  ZIDUVUD_cleanse(scratch.data(), scratch.size());
  if (key.is_err()) wuk::panic("cipher key of the right length refused");
  return std::move(key).value();
}

// algorithm_ is a plain pointer to the caller's object, which must outlive this key and the keys
// made from it.
UnboundCipherKey::UnboundCipherKey(const Algorithm &algorithm, std::span<const uint8_t> key)
    : algorithm_(&algorithm), len_(key.size()) {
  memcpy(key_.data(), key.data(), key.size());
}

// The key bytes are stored inline, so a move is a copy followed by a wipe of the source. With len_
// at 0 the source no longer claims a key of the old length.
UnboundCipherKey::UnboundCipherKey(UnboundCipherKey &&o) noexcept
    : algorithm_(o.algorithm_), key_(o.key_), len_(o.len_) {
  ZIDUVUD_cleanse(o.key_.data(), o.key_.size());
  o.len_ = 0;
}

UnboundCipherKey::~UnboundCipherKey() { ZIDUVUD_cleanse(key_.data(), key_.size()); }

SymmetricCipherKey::Result UnboundCipherKey::try_into() && {
  // Moving *this into a local ties the raw key to this call: bytes points into consumed, stays
  // valid while the schedule is built, and is wiped by the destructor on each return.
  UnboundCipherKey consumed(std::move(*this));
  const auto bytes = consumed.key_bytes();
  switch (consumed.algorithm_->id()) {
    case AlgorithmId::Aes128: return SymmetricCipherKey::aes128(bytes);
    case AlgorithmId::Aes256: return SymmetricCipherKey::aes256(bytes);
    case AlgorithmId::Aes192: return SymmetricCipherKey::aes192(bytes);
  }
  return wuk::err(Unspecified{});
}

// --- mode dispatch ----------------------------------------------------------------

namespace {

// A working copy of an IV for one library call, wiped afterwards.
struct IvCopy {
  uint8_t bytes[16];
  // The AES routines advance the IV buffer as they go. Working on a copy leaves the context's IV
  // as it was, which encrypt needs when it returns that IV for decryption.
  explicit IvCopy(const iv::Iv128 &iv) { memcpy(bytes, iv.data(), 16); }
  ~IvCopy() { ZIDUVUD_cleanse(bytes, sizeof bytes); }
};

// The length in bits must fit size_t: 2^60 × 8 = 2^63 fits, while 2^61 × 8 would wrap to 0.
// iv.bytes and num carry over between chunks, so the result equals one unbroken call.
void cipher_cfb1(std::span<uint8_t> in_out, const AES_KEY &key, IvCopy &iv, int enc) {
  // The library counts bits: chunks of at most 2^60 bytes.
  constexpr size_t kChunk = size_t{1} << 60;
  int num = 0;
  size_t done = 0;
  while (done < in_out.size()) {
    const size_t n = std::min(kChunk, in_out.size() - done);
    AES_cfb1_encrypt(in_out.data() + done, in_out.data() + done, n * 8, &key, iv.bytes, &num, enc);
    done += n;
  }
}

// Runs the key stream or block routine of `mode` over the span. CTR and OFB
// are their own inverse; the CFB modes take the encryption schedule both
// ways.
bool cipher_run(const SymmetricCipherKey &key, OperatingMode mode, std::span<uint8_t> in_out, const iv::Iv128 *iv,
                bool encrypting) {
  if (!key.is_aes()) wuk::panic("a ChaCha20 key in an AES mode");
  const int enc = encrypting ? AES_ENCRYPT : AES_DECRYPT;
  const bool blocks = mode == OperatingMode::CBC || mode == OperatingMode::ECB;
  // CBC and ECB need whole blocks: 32 bytes pass, 33 are refused. This test and the next come
  // before the buffer is touched, so a refusal leaves the data unchanged.
  if (blocks && in_out.size() % 16 != 0) return false;
  // ECB must come without an IV and the other modes with one; this also makes *iv valid in the
  // cases below.
  if ((mode == OperatingMode::ECB) != (iv == nullptr)) return false;
  if (in_out.empty()) return true;
  switch (mode) {
    case OperatingMode::ECB: {
      // ECB and CBC run the block cipher backwards to decrypt, so they need the decryption
      // schedule for that direction.
      const AES_KEY &k = encrypting ? key.aes_encrypt_key() : key.aes_decrypt_key();
      for (size_t at = 0; at < in_out.size(); at += 16) AES_ecb_encrypt(in_out.data() + at, in_out.data() + at, &k, enc);
      return true;
    }
    case OperatingMode::CBC: {
      IvCopy copy(*iv);
      AES_cbc_encrypt(in_out.data(), in_out.data(), in_out.size(),
                      encrypting ? &key.aes_encrypt_key() : &key.aes_decrypt_key(), copy.bytes, enc);
      return true;
    }
    case OperatingMode::CTR: {
      IvCopy copy(*iv);
      // stream and num hold the position inside a key stream block and start at zero, since one
      // call covers a whole message. stream ends up holding key stream, which would turn
      // ciphertext back into plaintext, so it is wiped.
      uint8_t stream[16] = {};
      unsigned num = 0;
      AES_ctr128_encrypt(in_out.data(), in_out.data(), in_out.size(), &key.aes_encrypt_key(), copy.bytes, stream,
                         &num);
      ZIDUVUD_cleanse(stream, sizeof stream);
      return true;
    }
    case OperatingMode::OFB: {
      IvCopy copy(*iv);
      int num = 0;
      AES_ofb128_encrypt(in_out.data(), in_out.data(), in_out.size(), &key.aes_encrypt_key(), copy.bytes, &num);
      return true;
    }
    case OperatingMode::CFB128: {
      IvCopy copy(*iv);
      int num = 0;
      // CFB feeds ciphertext back into the cipher, so enc must say whether that is the output or
      // the input, even though the schedule is the same.
      AES_cfb128_encrypt(in_out.data(), in_out.data(), in_out.size(), &key.aes_encrypt_key(), copy.bytes, &num, enc);
      return true;
    }
    case OperatingMode::CFB8: {
      IvCopy copy(*iv);
      int num = 0;
      AES_cfb8_encrypt(in_out.data(), in_out.data(), in_out.size(), &key.aes_encrypt_key(), copy.bytes, &num, enc);
      return true;
    }
    case OperatingMode::CFB1: {
      IvCopy copy(*iv);
      cipher_cfb1(in_out, key.aes_encrypt_key(), copy, enc);
      return true;
    }
  }
  return false;
}

}  // namespace

wuk::Result<DecryptionContext, Unspecified> encrypt(const Algorithm &, const SymmetricCipherKey &key,
                                                    OperatingMode mode, std::span<uint8_t> in_out,
                                                    EncryptionContext context) {
  // The data is replaced by ciphertext of the same length, with no padding added. The IV is read
  // from context again after the run, which works because cipher_run used a copy.
  if (!cipher_run(key, mode, in_out, context.iv(), true)) return wuk::err(Unspecified{});
  if (context.is_none()) return DecryptionContext::none();
  return DecryptionContext::iv128(*context.iv());
}

wuk::Result<std::span<uint8_t>, Unspecified> decrypt(const Algorithm &, const SymmetricCipherKey &key,
                                                     OperatingMode mode, std::span<uint8_t> in_out,
                                                     DecryptionContext context) {
  // A refusal means a bad length or a context that does not fit the mode. A wrong key is not
  // noticed and yields other bytes.
  if (!cipher_run(key, mode, in_out, context.iv(), false)) return wuk::err(Unspecified{});
  return in_out;
}

// --- one-shot keys --------------------------------------------------------------------

namespace {
// Serves both one-shot key types; K needs algorithm() and mode(). The key itself is left out and
// shown as "..".
template <class K>
std::string cipher_key_debug(const char *what, const K &k) {
  return std::string(what) + " { algorithm: " + k.algorithm().debug() + ", mode: " + std::string(name(k.mode())) +
         ", .. }";
}
}  // namespace

EncryptingKey::Made EncryptingKey::make(UnboundCipherKey key, OperatingMode mode) {
  // Taken before the key is moved. It refers to the Algorithm that the key points at and not to a
  // part of the key, so it stays valid once try_into has consumed the key. The other make and
  // create functions rely on the same thing.
  const Algorithm &alg = key.algorithm();
  auto expanded = std::move(key).try_into();
  if (expanded.is_err()) return wuk::err(Unspecified{});
  return EncryptingKey(alg, std::move(expanded).value(), mode);
}

// Makes a new context per call. The returned DecryptionContext is how the caller learns the IV, so
// it must be kept with the ciphertext.
wuk::Result<DecryptionContext, Unspecified> EncryptingKey::encrypt(std::span<uint8_t> in_out) const {
  auto context = new_encryption_context(mode_);
  if (context.is_err()) return wuk::err(Unspecified{});
  return cipher::encrypt(*algorithm_, key_, mode_, in_out, std::move(context).value());
}

// The caller brings the context, and with it the duty not to repeat an IV under one key.
wuk::Result<DecryptionContext, Unspecified> EncryptingKey::less_safe_encrypt(std::span<uint8_t> in_out,
                                                                             EncryptionContext context) const {
  return cipher::encrypt(*algorithm_, key_, mode_, in_out, std::move(context));
}

std::string EncryptingKey::debug() const { return cipher_key_debug("EncryptingKey", *this); }

DecryptingKey::Made DecryptingKey::make(UnboundCipherKey key, OperatingMode mode) {
  const Algorithm &alg = key.algorithm();
  auto expanded = std::move(key).try_into();
  if (expanded.is_err()) return wuk::err(Unspecified{});
  return DecryptingKey(alg, std::move(expanded).value(), mode);
}

wuk::Result<std::span<uint8_t>, Unspecified> DecryptingKey::decrypt(std::span<uint8_t> in_out,
                                                                    DecryptionContext context) const {
  return cipher::decrypt(*algorithm_, key_, mode_, in_out, std::move(context));
}

std::string DecryptingKey::debug() const { return cipher_key_debug("DecryptingKey", *this); }

// --- padded keys ------------------------------------------------------------------------

namespace padded {

namespace {
// The verdict of the padding check is public: under valgrind's
// constant-time check, tell memcheck so before branching on it.
uint32_t cipher_declassify(uint32_t v) {
#if __has_include(<valgrind/memcheck.h>)
  // This changes memcheck's bookkeeping alone; the value passes through unchanged.
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof(v));
#endif
  return v;
}
}  // namespace

std::string_view name(PaddingStrategy strategy) { return strategy == PaddingStrategy::PKCS7 ? "PKCS7" : "ISO10126"; }

// The last byte v is the number of padding bytes: 32 bytes ending in 04 04 04 04 give 28, and a
// block of sixteen bytes of value 16 is padding throughout and gives 0. ISO 10126 leaves the other
// padding bytes arbitrary, so for it the range of v is the whole test.
std::optional<size_t> unpadded_len(std::span<const uint8_t> plaintext, size_t block_len, PaddingStrategy strategy) {
  const size_t len = plaintext.size();
  // Keeps last(block_len) within the span. The length is not secret, so an ordinary branch will
  // do.
  if (len == 0 || len < block_len) return std::nullopt;
  const std::span<const uint8_t> last = plaintext.last(block_len);
  const uint32_t v = last[block_len - 1];
  // All-ones masks, built without a branch: bad when v is 0 or above the
  // block length.
  const uint32_t zero = (v - 1) >> 31 & 1;                      // v == 0
  // A subtraction that goes below zero wraps and sets the top bit: with a block of 16, v = 17
  // gives 0xFFFFFFFF and so 1, while v = 16 gives 0.
  const uint32_t over = (static_cast<uint32_t>(block_len) - v) >> 31 & 1;  // v > block_len
  uint32_t bad = zero | over;
  if (strategy == PaddingStrategy::PKCS7) {
    // Every byte of the last block is read; those within the padding must
    // equal v.
    for (size_t i = 0; i < block_len; ++i) {
      const uint32_t from_end = static_cast<uint32_t>(block_len - i);  // 16 .. 1
      // With v = 4, from_end 4 leaves the top bit clear, which flips to 1, inside the padding;
      // from_end 5 wraps and flips to 0, outside it.
      const uint32_t in_pad = (v - from_end) >> 31 ^ 1;               // from_end <= v
      // Equal bytes XOR to 0, and 0xFF >> 8 is 0. The smallest difference gives 1 + 0xFF = 0x100,
      // and so 1.
      const uint32_t differs = ((last[i] ^ v) + 0xFF) >> 8 & 1;        // last[i] != v
      bad |= in_pad & differs;
    }
  }
  // The checks are folded into one bit before this branch, so it does not show which byte or which
  // test failed.
  if (cipher_declassify(bad) != 0) return std::nullopt;
  return len - v;
}

PaddedBlockEncryptingKey::Made PaddedBlockEncryptingKey::make(UnboundCipherKey key, OperatingMode mode) {
  const Algorithm &alg = key.algorithm();
  auto expanded = std::move(key).try_into();
  if (expanded.is_err()) return wuk::err(Unspecified{});
  return PaddedBlockEncryptingKey(alg, std::move(expanded).value(), mode);
}

std::string PaddedBlockEncryptingKey::debug() const {
  return "PaddedBlockEncryptingKey { algorithm: " + algorithm_->debug() + ", mode: " + std::string(cipher::name(mode_)) +
         ", padding: PKCS7, .. }";
}

// The strategy is stored for unpadded_len and must be the one the data was padded with; under
// PKCS7, ISO 10126 data would mostly be refused.
PaddedBlockDecryptingKey::Made PaddedBlockDecryptingKey::make(UnboundCipherKey key, OperatingMode mode,
                                                              PaddingStrategy padding) {
  const Algorithm &alg = key.algorithm();
  auto expanded = std::move(key).try_into();
  if (expanded.is_err()) return wuk::err(Unspecified{});
  return PaddedBlockDecryptingKey(alg, std::move(expanded).value(), mode, padding);
}

wuk::Result<std::span<uint8_t>, Unspecified> PaddedBlockDecryptingKey::decrypt(std::span<uint8_t> in_out,
                                                                               DecryptionContext context) const {
  auto plain = cipher::decrypt(*algorithm_, key_, mode_, in_out, std::move(context));
  if (plain.is_err()) return wuk::err(Unspecified{});
  // The decryption was in place, so the length found here also applies to in_out.
  const auto n = unpadded_len(plain.value(), algorithm_->block_len(), padding_);
  // The same error as for a failed decryption, so the caller cannot tell the two apart.
  if (!n) return wuk::err(Unspecified{});
  return in_out.first(*n);
}

std::string PaddedBlockDecryptingKey::debug() const {
  return "PaddedBlockDecryptingKey { algorithm: " + algorithm_->debug() + ", mode: " + std::string(cipher::name(mode_)) +
         ", padding: " + std::string(name(padding_)) + ", .. }";
}

}  // namespace padded

// --- streaming keys -----------------------------------------------------------------------

namespace streaming {

namespace {

template <class Context>
wuk::Result<LcCipherCtx, Unspecified> streaming_ctx(UnboundCipherKey key, OperatingMode mode, const Context &context,
                                                    bool encrypting) {
  // The raw key lives in this local and is wiped on each return; the library context keeps its own
  // expanded form.
  UnboundCipherKey consumed(std::move(key));
  if (context.is_none() != (mode == OperatingMode::ECB)) return wuk::err(Unspecified{});
  LcCipherCtx ctx;
  if (!ctx) return wuk::err(Unspecified{});
  const EVP_CIPHER *c = evp_cipher(mode, consumed.algorithm().id());
  const auto k = consumed.key_bytes();
  // The EVP init takes a bare key pointer and reads as many bytes as the cipher needs, so the span
  // must be exactly that long.
  if (k.size() != EVP_CIPHER_key_length(c)) return wuk::err(Unspecified{});
  const uint8_t *iv = context.iv() ? context.iv()->data() : nullptr;
  const int rc = encrypting ? EVP_EncryptInit_ex(ctx.get(), c, nullptr, k.data(), iv)
                            : EVP_DecryptInit_ex(ctx.get(), c, nullptr, k.data(), iv);
  if (rc != 1) return wuk::err(Unspecified{});
  return ctx;
}

// The output a plain update needs: input + block - 1.
bool streaming_update_need(size_t in, size_t block, size_t &need) {
  // The first test stops in + block from overflowing, the second stops 0 + 0 - 1 from wrapping.
  // With a block of 16, 5 bytes in need 20 of room, since up to 15 bytes may be waiting from
  // earlier updates.
  if (in > SIZE_MAX - block || in + block == 0) return false;
  need = in + block - 1;
  return true;
}

// The output a less-safe update needs: the input rounded up so that the
// total so far is a multiple of the block.
bool streaming_less_safe_need(uint64_t produced, size_t in, size_t block, size_t &need) {
  if (in > UINT64_MAX - produced) return false;
  const uint64_t total = produced + in;
  // The outer modulo turns a full block of extra into none. With 16 bytes produced, 20 more in and
  // a block of 16, total is 36, extra is 12 and need is 32. With nothing produced and 16 in, need
  // is 16, where the plain rule asks for 31.
  const size_t extra = (block - total % block) % block;
  if (in > SIZE_MAX - extra) return false;
  need = in + extra;
  return true;
}

}  // namespace

// Chooses the IV on the caller's behalf; it comes back from finish inside the DecryptionContext.
StreamingEncryptingKey::Made StreamingEncryptingKey::fresh(UnboundCipherKey key, OperatingMode mode) {
  auto context = new_encryption_context(mode);
  if (context.is_err()) return wuk::err(Unspecified{});
  return create(std::move(key), mode, std::move(context).value());
}

StreamingEncryptingKey::Made StreamingEncryptingKey::create(UnboundCipherKey key, OperatingMode mode,
                                                            EncryptionContext context) {
  const Algorithm &alg = key.algorithm();
  // context is lent here and moved into the key afterwards, because finish must give the IV back.
  auto ctx = streaming_ctx(std::move(key), mode, context, true);
  if (ctx.is_err()) return wuk::err(Unspecified{});
  return StreamingEncryptingKey(alg, mode, std::move(ctx).value(), std::move(context));
}

wuk::Result<BufferUpdate, Unspecified> StreamingEncryptingKey::run(std::span<const uint8_t> input,
                                                                  std::span<uint8_t> output, size_t need) {
  // EVP takes lengths as int, so a larger input would not survive the cast below.
  if (output.size() < need || input.size() > INT_MAX) return wuk::err(Unspecified{});
  int n = 0;
  if (EVP_EncryptUpdate(ctx_.get(), output.data(), &n, input.data(), static_cast<int>(input.size())) != 1 || n < 0)
    return wuk::err(Unspecified{});
  // Counts bytes written, not bytes read, so input that the context still holds is left out.
  // less_safe_update needs exactly this to find the next block boundary.
  output_len_ += static_cast<uint64_t>(n);
  // The first span is what was written, the second the room left over. In CBC, 5 bytes of first
  // input are held back, so the first span is empty.
  return BufferUpdate{output.first(static_cast<size_t>(n)), output.subspan(static_cast<size_t>(n))};
}

wuk::Result<BufferUpdate, Unspecified> StreamingEncryptingKey::update(std::span<const uint8_t> input,
                                                                     std::span<uint8_t> output) {
  size_t need = 0;
  if (!streaming_update_need(input.size(), algorithm_->block_len(), need)) return wuk::err(Unspecified{});
  return run(input, output, need);
}

// Needs no more than the room up to the next block boundary, worked out from output_len_; the
// encryption itself is the same run.
wuk::Result<BufferUpdate, Unspecified> StreamingEncryptingKey::less_safe_update(std::span<const uint8_t> input,
                                                                               std::span<uint8_t> output) {
  size_t need = 0;
  if (!streaming_less_safe_need(output_len_, input.size(), algorithm_->block_len(), need))
    return wuk::err(Unspecified{});
  return run(input, output, need);
}

wuk::Result<std::pair<DecryptionContext, BufferUpdate>, Unspecified> StreamingEncryptingKey::finish(
    std::span<uint8_t> output) && {
  // Moved into locals so that the cipher context and the IV end with this call, on a refusal too;
  // a failed finish cannot be tried again.
  LcCipherCtx ctx = std::move(ctx_);
  EncryptionContext context = std::move(context_);
  // A whole block of room is asked for whatever the mode. CBC and ECB fill it, as EVP pads by
  // default: 32 bytes of input end with 16 more of output. The stream modes write nothing here.
  if (output.size() < algorithm_->block_len()) return wuk::err(Unspecified{});
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), output.data(), &n) != 1 || n < 0) return wuk::err(Unspecified{});
  output_len_ += static_cast<uint64_t>(n);
  DecryptionContext back = context.is_none() ? DecryptionContext::none() : DecryptionContext::iv128(*context.iv());
  return std::pair<DecryptionContext, BufferUpdate>(
      std::move(back), BufferUpdate{output.first(static_cast<size_t>(n)), output.subspan(static_cast<size_t>(n))});
}

StreamingDecryptingKey::Made StreamingDecryptingKey::create(UnboundCipherKey key, OperatingMode mode,
                                                            DecryptionContext context) {
  const Algorithm &alg = key.algorithm();
  // The IV is wiped once the library context holds it (when `context` ends).
  auto ctx = streaming_ctx(std::move(key), mode, context, false);
  if (ctx.is_err()) return wuk::err(Unspecified{});
  return StreamingDecryptingKey(alg, mode, std::move(ctx).value());
}

wuk::Result<BufferUpdate, Unspecified> StreamingDecryptingKey::run(std::span<const uint8_t> input,
                                                                  std::span<uint8_t> output, size_t need) {
  if (output.size() < need || input.size() > INT_MAX) return wuk::err(Unspecified{});
  int n = 0;
  // In CBC and ECB the library holds back the last full block, as it may be padding: 16 bytes in
  // can give 0 out.
  if (EVP_DecryptUpdate(ctx_.get(), output.data(), &n, input.data(), static_cast<int>(input.size())) != 1 || n < 0)
    return wuk::err(Unspecified{});
  output_len_ += static_cast<uint64_t>(n);
  return BufferUpdate{output.first(static_cast<size_t>(n)), output.subspan(static_cast<size_t>(n))};
}

wuk::Result<BufferUpdate, Unspecified> StreamingDecryptingKey::update(std::span<const uint8_t> input,
                                                                     std::span<uint8_t> output) {
  size_t need = 0;
  if (!streaming_update_need(input.size(), algorithm_->block_len(), need)) return wuk::err(Unspecified{});
  return run(input, output, need);
}

wuk::Result<BufferUpdate, Unspecified> StreamingDecryptingKey::less_safe_update(std::span<const uint8_t> input,
                                                                               std::span<uint8_t> output) {
  size_t need = 0;
  // output_len_ counts plaintext here, so a held-back block is not in it. The rounding still makes
  // room for that block: after 16 bytes in and 0 out, 1 more byte needs 16.
  if (!streaming_less_safe_need(output_len_, input.size(), algorithm_->block_len(), need))
    return wuk::err(Unspecified{});
  return run(input, output, need);
}

wuk::Result<BufferUpdate, Unspecified> StreamingDecryptingKey::finish(std::span<uint8_t> output) && {
  LcCipherCtx ctx = std::move(ctx_);
  if (output.size() < algorithm_->block_len()) return wuk::err(Unspecified{});
  int n = 0;
  // Removes the padding and writes what is left of the last block, 0 to 15 bytes in CBC and ECB.
  // Bad padding or an incomplete block fails here, after updates have already handed out
  // plaintext, so the message is complete only once this succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), output.data(), &n) != 1 || n < 0) return wuk::err(Unspecified{});
  output_len_ += static_cast<uint64_t>(n);
  return BufferUpdate{output.first(static_cast<size_t>(n)), output.subspan(static_cast<size_t>(n))};
}

}  // namespace streaming

}  // namespace quzlc::api::cipher
