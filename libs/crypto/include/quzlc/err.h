/* The per-thread error queue. A failure pushes a packed code (library in bits
 * 24..31, reason in bits 0..11) with the source file and line; callers read or
 * print the queue afterwards. The queue holds at most 15 entries and drops
 * the oldest when full. */
#ifndef QUZLC_ERR_H
#define QUZLC_ERR_H

#include <stdio.h>

#include <quzlc/base.h>

/* Declares the calls that record failures and those that read them back. Code that fails pushes an
   entry through ZIDUVUD_PUT_ERROR, may attach text to it, and returns its own failure value. The
   caller then takes entries off or peeks at them, oldest or newest first, and turns the packed
   codes into text. Marks and saved states let code try something and drop or restore the errors
   around it. */
QUZLC_BEGIN_DECLS

enum {
  /* Numbering starts at 1, so a packed code with a listed library is nonzero, and 0 can stand for
     an empty queue. */
  ERR_LIB_NONE = 1,
  ERR_LIB_SYS = 2,
  ERR_LIB_BN = 3,
  ERR_LIB_RSA = 4,
  ERR_LIB_DH = 5,
  ERR_LIB_EVP = 6,
  ERR_LIB_BUF = 7,
  ERR_LIB_OBJ = 8,
  ERR_LIB_PEM = 9,
  ERR_LIB_DSA = 10,
  ERR_LIB_X509 = 11,
  ERR_LIB_ASN1 = 12,
  ERR_LIB_CONF = 13,
  ERR_LIB_CRYPTO = 14,
  ERR_LIB_EC = 15,
  ERR_LIB_SSL = 16,
  ERR_LIB_BIO = 17,
  ERR_LIB_PKCS7 = 18,
  ERR_LIB_PKCS8 = 19,
  ERR_LIB_X509V3 = 20,
  ERR_LIB_RAND = 21,
  ERR_LIB_ENGINE = 22,
  ERR_LIB_OCSP = 23,
  ERR_LIB_UI = 24,
  ERR_LIB_COMP = 25,
  ERR_LIB_ECDSA = 26,
  ERR_LIB_ECDH = 27,
  ERR_LIB_HMAC = 28,
  ERR_LIB_DIGEST = 29,
  ERR_LIB_CIPHER = 30,
  ERR_LIB_HKDF = 31,
  ERR_LIB_TRUST_TOKEN = 32,
  ERR_LIB_USER = 33,
  /* One past the last fixed library. A new fixed entry has to go before it and would shift this
     value. */
  ERR_NUM_LIBS = 34
};

/* Reasons common to every library. */
#define ERR_R_MALLOC_FAILURE 65
/* The common reasons stay below 100, where the lists of the individual libraries begin, so they
   can be used with any library number. */
#define ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED 66
#define ERR_R_PASSED_NULL_PARAMETER 67
#define ERR_R_INTERNAL_ERROR 68
#define ERR_R_OVERFLOW 69

/* These are bits and can be combined: 1 marks the data as text, 2 marks it as heap memory that the
   queue must free. */
#define ERR_FLAG_STRING 1
#define ERR_FLAG_MALLOCED 2

/* For 0x0e000041 the shift gives 14, the CRYPTO library, and ERR_GET_REASON gives 0x41 = 65, the
   malloc failure. */
#define ERR_GET_LIB(packed) ((int)(((uint32_t)(packed)) >> 24))
#define ERR_GET_REASON(packed) ((int)((packed) & 0xfff))
/* Both parts are masked, so a reason above 4095 loses its high bits: 4096 would be stored as 0. */
#define ERR_PACK(lib, reason) \
  ((((uint32_t)(lib)) & 0xff) << 24 | (((uint32_t)(reason)) & 0xfff))

/* Pushes (library, reason) with the caller's file and line, e.g.
 * ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_MALLOC_FAILURE). */
#define ZIDUVUD_PUT_ERROR(library, reason) \
  ERR_put_error(ERR_LIB_##library, 0, reason, __FILE__, __LINE__)

QUZLC_EXPORT void ERR_put_error(int library, int unused, int reason, const char *file,
                                unsigned line);
/* count must equal the number of strings that follow, since a variadic function cannot find out by
   itself. */
QUZLC_EXPORT void ERR_add_error_data(unsigned count, ...);
QUZLC_EXPORT void ERR_add_error_dataf(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
QUZLC_EXPORT void ERR_set_error_data(char *data, int flags);

QUZLC_EXPORT uint32_t ERR_get_error(void);
QUZLC_EXPORT uint32_t ERR_get_error_line(const char **file, int *line);
QUZLC_EXPORT uint32_t ERR_get_error_line_data(const char **file, int *line, const char **data,
                                              int *flags);
/* The peek calls leave the entry in place, while the get calls remove it. */
QUZLC_EXPORT uint32_t ERR_peek_error(void);
QUZLC_EXPORT uint32_t ERR_peek_error_line(const char **file, int *line);
QUZLC_EXPORT uint32_t ERR_peek_error_line_data(const char **file, int *line, const char **data,
                                               int *flags);
QUZLC_EXPORT uint32_t ERR_peek_last_error(void);
QUZLC_EXPORT uint32_t ERR_peek_last_error_line(const char **file, int *line);
QUZLC_EXPORT uint32_t ERR_peek_last_error_line_data(const char **file, int *line,
                                                    const char **data, int *flags);

QUZLC_EXPORT void ERR_clear_error(void);
QUZLC_EXPORT void ERR_remove_thread_state(const void *tid);
QUZLC_EXPORT void ERR_remove_state(unsigned long pid);
QUZLC_EXPORT void ERR_clear_system_error(void);
QUZLC_EXPORT int ERR_set_mark(void);
/* Drops the entries pushed since the last ERR_set_mark and keeps the older ones. */
QUZLC_EXPORT int ERR_pop_to_mark(void);
QUZLC_EXPORT int ERR_suppress_errors_begin(void);
QUZLC_EXPORT void ERR_suppress_errors_end(void);

/* The returned copy belongs to the caller. Restoring takes it as const and does not release it, so
   ERR_SAVE_STATE_free is still needed. */
QUZLC_EXPORT ERR_SAVE_STATE *ERR_save_state(void);
QUZLC_EXPORT void ERR_restore_state(const ERR_SAVE_STATE *state);
QUZLC_EXPORT void ERR_SAVE_STATE_free(ERR_SAVE_STATE *state);

QUZLC_EXPORT int ERR_get_next_error_library(void);
QUZLC_EXPORT const char *ERR_lib_error_string(uint32_t packed_error);
QUZLC_EXPORT const char *ERR_func_error_string(uint32_t packed_error);
QUZLC_EXPORT const char *ERR_reason_error_string(uint32_t packed_error);
QUZLC_EXPORT void ERR_error_string_n(uint32_t packed_error, char *buf, size_t len);
#define ERR_ERROR_STRING_BUF_LEN 120
/* Has no length argument: a caller's buf must hold ERR_ERROR_STRING_BUF_LEN bytes. */
QUZLC_EXPORT char *ERR_error_string(uint32_t packed_error, char *buf);

typedef int (*ERR_print_errors_callback_t)(const char *str, size_t len, void *ctx);
QUZLC_EXPORT void ERR_print_errors_cb(ERR_print_errors_callback_t callback, void *ctx);
QUZLC_EXPORT void ERR_print_errors_fp(FILE *file);

QUZLC_EXPORT void ERR_load_CRYPTO_strings(void);
QUZLC_EXPORT void ERR_load_crypto_strings(void);
QUZLC_EXPORT void ERR_free_strings(void);
QUZLC_EXPORT void ERR_load_BIO_strings(void);
QUZLC_EXPORT void ERR_load_ERR_strings(void);
QUZLC_EXPORT void ERR_load_RAND_strings(void);

QUZLC_END_DECLS

#endif /* QUZLC_ERR_H */
