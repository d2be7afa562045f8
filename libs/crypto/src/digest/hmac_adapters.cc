// Adapters from the untyped context pointer of the HMAC method table to the
// hash functions, and the table itself.
#include "digest/evp_internal.h"
#include "digest/hmac_methods.h"
#include "digest/internal.h"

// Builds the table that lets HMAC drive different hashes through one set of function pointers. The
// macros generate wrappers that take an untyped context and forward to the typed hash functions;
// fill_methods then stores them beside each hash's descriptor. Filling happens once per process,
// on the first call to an accessor, and lookups afterwards scan the table by descriptor address.
// The wrappers have exactly the pointer types of the table, because calling a function through a
// pointer of another type is undefined.
#define TRAMPOLINES_MD(H, CTX)                                                                            \
  static int QUZ_LC_TRAMPOLINE_quz_lc_0_47_0_##H##_Init(void *ctx) {                                  \
    return H##_Init(static_cast<CTX *>(ctx));                                                             \
  }                                                                                                       \
  static int QUZ_LC_TRAMPOLINE_quz_lc_0_47_0_##H##_Update(void *ctx, const void *data, size_t len) {  \
    return H##_Update(static_cast<CTX *>(ctx), data, len);                                                \
  }                                                                                                       \
  static int QUZ_LC_TRAMPOLINE_quz_lc_0_47_0_##H##_Final(uint8_t *out, void *ctx) {                   \
    return H##_Final(out, static_cast<CTX *>(ctx));                                                       \
  }                                                                                                       \
  static int QUZ_LC_TRAMPOLINE_##H##_Init_from_state(void *ctx, const uint8_t *state, uint64_t n) {   \
    return H##_Init_from_state(static_cast<CTX *>(ctx), state, n);                                        \
  }                                                                                                       \
  static int QUZ_LC_TRAMPOLINE_##H##_get_state(void *ctx, uint8_t *out_state, uint64_t *out_n) {     \
    return H##_get_state(static_cast<CTX *>(ctx), out_state, out_n);                                      \
  }

// The second argument must be the type the named hash functions work on. Truncated variants use
// the context of their parent hash: SHA224 that of SHA256, and SHA384, SHA512_224 and SHA512_256
// that of SHA512.
TRAMPOLINES_MD(SHA256, SHA256_CONTEXT)
TRAMPOLINES_MD(SHA1, SHA1_CONTEXT)
TRAMPOLINES_MD(SHA384, SHA512_CONTEXT)
TRAMPOLINES_MD(SHA512, SHA512_CONTEXT)
TRAMPOLINES_MD(MD5, MD5_CONTEXT)
TRAMPOLINES_MD(SHA224, SHA256_CONTEXT)
TRAMPOLINES_MD(SHA512_224, SHA512_CONTEXT)
TRAMPOLINES_MD(SHA512_256, SHA512_CONTEXT)
#undef TRAMPOLINES_MD

#define TRAMPOLINES_SHA3(B)                                                                  \
  static int QUZ_LC_TRAMPOLINE_SHA3_##B##_Init(void *ctx) {                              \
    if (ctx == nullptr) return 0;                                                            \
    return SHA3_##B##_Init(static_cast<KECCAK1600_CONTEXT *>(ctx));                          \
  }                                                                                          \
  static int QUZ_LC_TRAMPOLINE_SHA3_##B##_Update(void *ctx, const void *data, size_t len) { \
    if (ctx == nullptr) return 0;                                                            \
    return SHA3_##B##_Update(static_cast<KECCAK1600_CONTEXT *>(ctx), data, len);             \
  }                                                                                          \
  static int QUZ_LC_TRAMPOLINE_SHA3_##B##_Final(uint8_t *out, void *ctx) {               \
    if (ctx == nullptr) return 0;                                                            \
    return SHA3_##B##_Final(out, static_cast<KECCAK1600_CONTEXT *>(ctx));                    \
  }

TRAMPOLINES_SHA3(224)
TRAMPOLINES_SHA3(256)
TRAMPOLINES_SHA3(384)
TRAMPOLINES_SHA3(512)
#undef TRAMPOLINES_SHA3

HmacInPlaceMethods QUZLC_hmac_in_place_methods_storage[QUZLC_HMAC_IN_PLACE_METHOD_COUNT];
// Guards the one filling of the table, so threads that arrive together do not write it at the same
// time.
static CRYPTO_once_t QUZLC_hmac_in_place_methods_once = CRYPTO_ONCE_INIT;

// Has to run as code because the descriptor addresses come from function calls. Those calls go
// through once controls of their own, so they do not re-enter the one guarding this function.
static void fill_methods(void) {
// The pasted names must match those generated by TRAMPOLINES_MD, so a new entry here needs its
// expansion above as well.
#define MD_ENTRY(H, md, len)                                                                            \
  HmacInPlaceMethods{md(), len, QUZ_LC_TRAMPOLINE_quz_lc_0_47_0_##H##_Init,                             \
                     QUZ_LC_TRAMPOLINE_quz_lc_0_47_0_##H##_Update, QUZ_LC_TRAMPOLINE_quz_lc_0_47_0_##H##_Final, \
                     QUZ_LC_TRAMPOLINE_##H##_Init_from_state, QUZ_LC_TRAMPOLINE_##H##_get_state}
// SHA-3 entries have chaining length 0 and null init_from_state and get_state. Users of the table
// must check for this before they try to save or restore a precomputed key state.
#define SHA3_ENTRY(B)                                                                              \
  HmacInPlaceMethods{EVP_sha3_##B(), 0, QUZ_LC_TRAMPOLINE_SHA3_##B##_Init, QUZ_LC_TRAMPOLINE_SHA3_##B##_Update, \
                     QUZ_LC_TRAMPOLINE_SHA3_##B##_Final, nullptr, nullptr}
  HmacInPlaceMethods *t = QUZLC_hmac_in_place_methods_storage;
  // The indexes must run without gaps up to QUZLC_HMAC_IN_PLACE_METHOD_COUNT - 1. Adding a hash
  // means raising that count too, or the write lands past the end of the array.
  t[0] = MD_ENTRY(SHA256, EVP_sha256, SHA256_CHAINING_LENGTH);
  t[1] = MD_ENTRY(SHA1, EVP_sha1, SHA1_CHAINING_LENGTH);
  // The chaining length concerns the internal state, which is not always as long as the digest:
  // SHA-1 has five 32-bit words, 20 bytes for both, while SHA-384 keeps eight 64-bit words, 64
  // bytes, for a 48-byte digest.
  t[2] = MD_ENTRY(SHA384, EVP_sha384, SHA384_CHAINING_LENGTH);
  t[3] = MD_ENTRY(SHA512, EVP_sha512, SHA512_CHAINING_LENGTH);
  t[4] = MD_ENTRY(MD5, EVP_md5, MD5_CHAINING_LENGTH);
  t[5] = MD_ENTRY(SHA224, EVP_sha224, SHA224_CHAINING_LENGTH);
  t[6] = MD_ENTRY(SHA512_224, EVP_sha512_224, SHA512_224_CHAINING_LENGTH);
  t[7] = MD_ENTRY(SHA512_256, EVP_sha512_256, SHA512_256_CHAINING_LENGTH);
  t[8] = SHA3_ENTRY(224);
  t[9] = SHA3_ENTRY(256);
  t[10] = SHA3_ENTRY(384);
  t[11] = SHA3_ENTRY(512);
#undef MD_ENTRY
#undef SHA3_ENTRY
}

// Code that reads the storage array directly must call this first; until then the entries are all
// zero. Repeated calls are harmless.
void QUZLC_hmac_in_place_methods_init(void) { CRYPTO_once(&QUZLC_hmac_in_place_methods_once, fill_methods); }

namespace quzlc::digest {

const HmacInPlaceMethods *hmac_in_place_methods() {
  QUZLC_hmac_in_place_methods_init();
  return QUZLC_hmac_in_place_methods_storage;
}

// Returns null for a digest with no entry, such as MD4, RIPEMD-160 or SHAKE, so callers must test
// the result before using it.
const HmacInPlaceMethods *hmac_in_place_methods_for(const EVP_MD *md) {
  const HmacInPlaceMethods *t = hmac_in_place_methods();
  for (int i = 0; i < QUZLC_HMAC_IN_PLACE_METHOD_COUNT; i++) {
    // Works because each descriptor function returns the same object every time; a copy of an
    // EVP_MD would not match.
    if (t[i].evp_md == md) return &t[i];
  }
  return nullptr;
}

}  // namespace quzlc::digest
