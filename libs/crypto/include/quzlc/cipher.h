/* Cipher descriptors (EVP_CIPHER) and cipher contexts (EVP_CIPHER_CTX): one
 * keyed encryption or decryption stream with block buffering, PKCS#7 padding
 * and the rule that a context is unusable after a failure until it is
 * initialised again. Descriptors are built once and shared by all threads;
 * a context belongs to one thread at a time. */
#ifndef QUZLC_CIPHER_H
#define QUZLC_CIPHER_H

#include <quzlc/base.h>

/* Callers take a read-only descriptor from one of the AES or DES getters, bind it to a context
   with an init call, pass data through updates and close the stream with a final call. The
   descriptor supplies sizes, flags and four hooks; what changes from stream to stream sits in the
   context, with the cipher's own state behind cipher_state. Extra parameters such as nonce and tag
   lengths go through control commands. Both struct layouts are public, so changing a field or
   array size means rebuilding callers. */
QUZLC_BEGIN_DECLS

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

/* Modes (flags & EVP_CIPH_MODE_MASK). */
#define EVP_CIPH_STREAM_CIPHER 0x0
/* Modes are numbers, not bits: CFB (0x3) equals ECB | CBC, so mask first and compare with ==.
   Descriptor flags of 0x642, for example, mask with 0x3f to 0x2, CBC, and leave the flag bits
   0x40, 0x200 and 0x400. */
#define EVP_CIPH_ECB_MODE 0x1
#define EVP_CIPH_CBC_MODE 0x2
#define EVP_CIPH_CFB_MODE 0x3
#define EVP_CIPH_OFB_MODE 0x4
#define EVP_CIPH_CTR_MODE 0x5
#define EVP_CIPH_GCM_MODE 0x6
#define EVP_CIPH_XTS_MODE 0x7
#define EVP_CIPH_CCM_MODE 0x8
#define EVP_CIPH_WRAP_MODE 0xa
#define EVP_CIPH_MODE_MASK 0x3f

/* Descriptor flags. */
#define EVP_CIPH_VARIABLE_LENGTH 0x40
#define EVP_CIPH_ALWAYS_CALL_INIT 0x80
/* The cipher looks after its IV itself, so the generic copy into the context's 16-byte IV arrays
   does not apply. */
#define EVP_CIPH_CUSTOM_IV 0x100
/* Requests an EVP_CTRL_INIT call on fresh state, which lets the ctrl hook set defaults before a
   key arrives. */
#define EVP_CIPH_CTRL_INIT 0x200
/* A custom cipher does its own buffering, and its cipher hook returns a byte count or -1 instead
   of 1 or 0. */
#define EVP_CIPH_FLAG_CUSTOM_CIPHER 0x400
/* Has the same value, 0x800, as the context flag EVP_CIPH_NO_PADDING. The two belong to different
   words, the descriptor's flags and the context's flags, which must therefore not be merged. */
#define EVP_CIPH_FLAG_AEAD_CIPHER 0x800
/* A plain byte copy of the state would leave inner pointers aimed at the source context; with this
   bit the copy also sends EVP_CTRL_COPY so that the cipher can repair them. */
#define EVP_CIPH_CUSTOM_COPY 0x1000

/* Context flag: padding off. */
#define EVP_CIPH_NO_PADDING 0x800

/* Control commands. */
#define EVP_CTRL_INIT 0x0
#define EVP_CTRL_COPY 0x8
#define EVP_CTRL_AEAD_SET_IVLEN 0x9
#define EVP_CTRL_AEAD_GET_TAG 0x10
#define EVP_CTRL_AEAD_SET_TAG 0x11
#define EVP_CTRL_AEAD_SET_IV_FIXED 0x12
#define EVP_CTRL_GCM_IV_GEN 0x13
#define EVP_CTRL_GCM_SET_IV_INV 0x18
#define EVP_CTRL_GET_IVLEN 0x19
/* In CCM the nonce and the L-byte length field share 15 bytes: L = 3 leaves a 12-byte nonce and
   limits the message to less than 2^24 bytes. */
#define EVP_CTRL_CCM_SET_L 0x14
/* The CCM and GCM names repeat the AEAD numbers, so a switch in a ctrl hook can list just one name
   for each value. */
#define EVP_CTRL_CCM_SET_IVLEN EVP_CTRL_AEAD_SET_IVLEN
#define EVP_CTRL_CCM_GET_TAG EVP_CTRL_AEAD_GET_TAG
#define EVP_CTRL_CCM_SET_TAG EVP_CTRL_AEAD_SET_TAG
#define EVP_CTRL_GCM_SET_IVLEN EVP_CTRL_AEAD_SET_IVLEN
#define EVP_CTRL_GCM_GET_TAG EVP_CTRL_AEAD_GET_TAG
#define EVP_CTRL_GCM_SET_TAG EVP_CTRL_AEAD_SET_TAG
#define EVP_CTRL_GCM_SET_IV_FIXED EVP_CTRL_AEAD_SET_IV_FIXED

/* 64 bytes is the size of an AES-256-XTS key, which is two 32-byte AES keys in a row. */
#define EVP_MAX_KEY_LENGTH 64
#define EVP_MAX_IV_LENGTH 16
#define EVP_MAX_BLOCK_LENGTH 32

/* Reasons of the cipher library (ERR_LIB_CIPHER). */
#define CIPHER_R_AES_KEY_SETUP_FAILED 100
/* Reason numbers are unique only within one library: 101 is a failed decryption here and
   DH_R_INVALID_PUBKEY in library 5, so compare the library as well. */
#define CIPHER_R_BAD_DECRYPT 101
#define CIPHER_R_BAD_KEY_LENGTH 102
#define CIPHER_R_BUFFER_TOO_SMALL 103
#define CIPHER_R_CTRL_NOT_IMPLEMENTED 104
#define CIPHER_R_CTRL_OPERATION_NOT_IMPLEMENTED 105
#define CIPHER_R_DATA_NOT_MULTIPLE_OF_BLOCK_LENGTH 106
#define CIPHER_R_INITIALIZATION_ERROR 107
#define CIPHER_R_INPUT_NOT_INITIALIZED 108
#define CIPHER_R_INVALID_KEY_LENGTH 110
#define CIPHER_R_INVALID_OPERATION 112
#define CIPHER_R_NO_CIPHER_SET 114
#define CIPHER_R_WRONG_FINAL_BLOCK_LENGTH 123
#define CIPHER_R_XTS_DUPLICATED_KEYS 138
#define CIPHER_R_XTS_DATA_UNIT_IS_TOO_LARGE 139

/* Shared between threads, so hooks must keep whatever they need per stream in the context they are
   given. */
struct evp_cipher_st {
  int nid;
  unsigned block_size;
  unsigned key_length;
  unsigned iv_length;
  unsigned ctx_size;
  uint32_t flags;
  int (*init)(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *iv, int enc);
  int (*cipher)(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len);
  void (*cleanup)(EVP_CIPHER_CTX *ctx);
  int (*ctrl)(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr);
};

/* cipher_state is a pointer, so a struct assignment would leave two contexts sharing one state;
   use EVP_CIPHER_CTX_copy. */
struct evp_cipher_ctx_st {
  const EVP_CIPHER *cipher;
  void *app_data;
  void *cipher_state;
  unsigned key_length;
  int encrypting;
  uint32_t flags;
  /* Keeps the IV as it was given, while iv moves on with the chaining, so that a later init
     without an IV can start again from it. */
  uint8_t original_iv[EVP_MAX_IV_LENGTH];
  uint8_t iv[EVP_MAX_IV_LENGTH];
  uint8_t buf[EVP_MAX_BLOCK_LENGTH];
  int buf_len;
  /* Position inside the current keystream block for modes that can stop midway: after 20 bytes
     with 16-byte blocks it is 4. */
  unsigned num;
  /* PKCS#7 padding can be recognised only in the last block, so decryption keeps the newest full
     block in final until more data or the final call shows whether it was the last. */
  int final_held;
  uint8_t final[EVP_MAX_BLOCK_LENGTH];
  int unusable;
};

/* Lifecycle. */
QUZLC_EXPORT EVP_CIPHER_CTX *EVP_CIPHER_CTX_new(void);
/* For a context in the caller's own storage, which must be initialised before other calls use it
   and ends with cleanup, not free. */
QUZLC_EXPORT void EVP_CIPHER_CTX_init(EVP_CIPHER_CTX *ctx);
QUZLC_EXPORT int EVP_CIPHER_CTX_cleanup(EVP_CIPHER_CTX *ctx);
QUZLC_EXPORT int EVP_CIPHER_CTX_reset(EVP_CIPHER_CTX *ctx);
QUZLC_EXPORT void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX *ctx);
QUZLC_EXPORT int EVP_CIPHER_CTX_copy(EVP_CIPHER_CTX *out, const EVP_CIPHER_CTX *in);

/* Set-up. enc: 1 encrypt, 0 decrypt, -1 keep the current direction. */
QUZLC_EXPORT int EVP_CipherInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *engine,
                                   const uint8_t *key, const uint8_t *iv, int enc);
/* An ENGINE holds only an RSA and an EC method pointer, so this argument cannot bring in another
   cipher implementation. */
QUZLC_EXPORT int EVP_EncryptInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl,
                                    const uint8_t *key, const uint8_t *iv);
QUZLC_EXPORT int EVP_DecryptInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl,
                                    const uint8_t *key, const uint8_t *iv);
QUZLC_EXPORT int EVP_CipherInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const uint8_t *key,
                                const uint8_t *iv, int enc);
QUZLC_EXPORT int EVP_EncryptInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const uint8_t *key,
                                 const uint8_t *iv);
QUZLC_EXPORT int EVP_DecryptInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const uint8_t *key,
                                 const uint8_t *iv);

/* Data. out needs room for in_len plus one block; finals need one block. */
QUZLC_EXPORT int EVP_EncryptUpdate(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len,
                                   const uint8_t *in, int in_len);
/* With padding on, 13 bytes gain three bytes of value 3, and a full 16-byte block gains a whole
   block of 16s, so the output is always longer than the input. */
QUZLC_EXPORT int EVP_EncryptFinal_ex(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len);
QUZLC_EXPORT int EVP_DecryptUpdate(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len,
                                   const uint8_t *in, int in_len);
QUZLC_EXPORT int EVP_DecryptFinal_ex(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len);
QUZLC_EXPORT int EVP_CipherUpdate(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len,
                                  const uint8_t *in, int in_len);
QUZLC_EXPORT int EVP_CipherFinal_ex(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len);
QUZLC_EXPORT int EVP_CipherFinal(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len);
QUZLC_EXPORT int EVP_EncryptFinal(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len);
QUZLC_EXPORT int EVP_DecryptFinal(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len);
QUZLC_EXPORT int EVP_Cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t in_len);

/* Control and settings. */
QUZLC_EXPORT int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX *ctx, int command, int arg, void *ptr);
QUZLC_EXPORT int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX *ctx, int pad);
/* The length lives in the context, not in the shared descriptor, and has to be set before the key
   is given. */
QUZLC_EXPORT int EVP_CIPHER_CTX_set_key_length(EVP_CIPHER_CTX *ctx, unsigned key_len);
QUZLC_EXPORT void EVP_CIPHER_CTX_set_flags(const EVP_CIPHER_CTX *ctx, uint32_t flags);
QUZLC_EXPORT int EVP_add_cipher_alias(const char *a, const char *b);

/* Accessors. */
QUZLC_EXPORT const EVP_CIPHER *EVP_CIPHER_CTX_cipher(const EVP_CIPHER_CTX *ctx);
QUZLC_EXPORT int EVP_CIPHER_CTX_nid(const EVP_CIPHER_CTX *ctx);
QUZLC_EXPORT int EVP_CIPHER_CTX_encrypting(const EVP_CIPHER_CTX *ctx);
QUZLC_EXPORT unsigned EVP_CIPHER_CTX_block_size(const EVP_CIPHER_CTX *ctx);
QUZLC_EXPORT unsigned EVP_CIPHER_CTX_key_length(const EVP_CIPHER_CTX *ctx);
/* EVP_CTRL_AEAD_SET_IVLEN can change the nonce length of one context, so the descriptor's
   iv_length may not be the length in use. */
QUZLC_EXPORT unsigned EVP_CIPHER_CTX_iv_length(const EVP_CIPHER_CTX *ctx);
QUZLC_EXPORT void *EVP_CIPHER_CTX_get_app_data(const EVP_CIPHER_CTX *ctx);
QUZLC_EXPORT void EVP_CIPHER_CTX_set_app_data(EVP_CIPHER_CTX *ctx, void *data);
QUZLC_EXPORT uint32_t EVP_CIPHER_CTX_flags(const EVP_CIPHER_CTX *ctx);
QUZLC_EXPORT uint32_t EVP_CIPHER_CTX_mode(const EVP_CIPHER_CTX *ctx);
QUZLC_EXPORT int EVP_CIPHER_nid(const EVP_CIPHER *cipher);
QUZLC_EXPORT unsigned EVP_CIPHER_block_size(const EVP_CIPHER *cipher);
QUZLC_EXPORT unsigned EVP_CIPHER_key_length(const EVP_CIPHER *cipher);
QUZLC_EXPORT unsigned EVP_CIPHER_iv_length(const EVP_CIPHER *cipher);
QUZLC_EXPORT uint32_t EVP_CIPHER_flags(const EVP_CIPHER *cipher);
QUZLC_EXPORT uint32_t EVP_CIPHER_mode(const EVP_CIPHER *cipher);
QUZLC_EXPORT const char *EVP_CIPHER_name(const EVP_CIPHER *cipher);

/* 1 when AES-NI, FXSR and PCLMULQDQ are all present. */
QUZLC_EXPORT int EVP_has_aes_hardware(void);

/* AES descriptors. */
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_128_ecb(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_192_ecb(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_256_ecb(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_128_cbc(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_192_cbc(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_256_cbc(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_128_ctr(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_192_ctr(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_256_ctr(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_128_ofb(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_192_ofb(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_256_ofb(void);
/* The number is the feedback width in bits. The three widths give different ciphertexts but share
   EVP_CIPH_CFB_MODE, so the mode alone does not tell them apart. */
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_128_cfb1(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_192_cfb1(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_256_cfb1(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_128_cfb8(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_192_cfb8(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_256_cfb8(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_128_cfb128(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_192_cfb128(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_256_cfb128(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_128_cfb(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_192_cfb(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_256_cfb(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_128_gcm(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_192_gcm(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_256_gcm(void);
/* AES-CCM: set the nonce length (7..13) and tag length before the key and
 * nonce; then the message length (update with null input and output), the
 * additional data (null output) and the whole message in one update. */
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_128_ccm(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_192_ccm(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_256_ccm(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_256_xts(void);
/* Key wrap adds an 8-byte integrity block: a 32-byte key becomes 40 bytes. */
QUZLC_EXPORT const EVP_CIPHER *EVP_aes_256_wrap(void);

/* DES and triple-DES descriptors. */
QUZLC_EXPORT const EVP_CIPHER *EVP_des_ecb(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_des_cbc(void);
/* The two-key form uses its first key again for the third step; ede3 takes three keys, 24 bytes in
   all. */
QUZLC_EXPORT const EVP_CIPHER *EVP_des_ede(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_des_ede3(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_des_ede_cbc(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_des_ede3_cbc(void);
QUZLC_EXPORT const EVP_CIPHER *EVP_des_ede3_ecb(void);

QUZLC_END_DECLS

#endif /* QUZLC_CIPHER_H */
