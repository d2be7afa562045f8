/* Allocation, wiping, constant-time comparison and locale-independent string
 * helpers. Every block from ZIDUVUD_malloc and friends is wiped when freed. */
#ifndef QUZLC_MEM_H
#define QUZLC_MEM_H

#include <stdarg.h>

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

QUZLC_EXPORT void *ZIDUVUD_malloc(size_t size);
QUZLC_EXPORT void *ZIDUVUD_zalloc(size_t size);
QUZLC_EXPORT void *ZIDUVUD_calloc(size_t num, size_t size);
QUZLC_EXPORT void *ZIDUVUD_realloc(void *ptr, size_t new_size);
QUZLC_EXPORT void ZIDUVUD_free(void *ptr);
QUZLC_EXPORT void ZIDUVUD_clear_free(void *ptr, size_t unused);
QUZLC_EXPORT void *CRYPTO_malloc(size_t size, const char *file, int line);
QUZLC_EXPORT void *CRYPTO_realloc(void *ptr, size_t new_size, const char *file, int line);
QUZLC_EXPORT void CRYPTO_free(void *ptr, const char *file, int line);

/* Replaces the allocator once, before anything is allocated. All three
 * functions must be given; returns 1 on success, 0 otherwise. */
QUZLC_EXPORT int CRYPTO_set_mem_functions(
    void *(*m)(size_t, const char *, int),
    void *(*r)(void *, size_t, const char *, int),
    void (*f)(void *, const char *, int));
QUZLC_EXPORT int CRYPTO_mem_ctrl(int mode);

QUZLC_EXPORT void ZIDUVUD_cleanse(void *ptr, size_t len);

/* Compatibility: there is no separate secure heap. */
QUZLC_EXPORT int CRYPTO_secure_malloc_init(size_t size, size_t min_size);
QUZLC_EXPORT int CRYPTO_secure_malloc_initialized(void);
QUZLC_EXPORT size_t CRYPTO_secure_used(void);
QUZLC_EXPORT void *ZIDUVUD_secure_malloc(size_t size, const char *file, int line);
QUZLC_EXPORT void *ZIDUVUD_secure_zalloc(size_t size, const char *file, int line);
QUZLC_EXPORT void ZIDUVUD_secure_clear_free(void *ptr, size_t len, const char *file, int line);

/* Constant-time equality: 0 when equal, 1..255 otherwise. */
QUZLC_EXPORT int CRYPTO_memcmp(const void *a, const void *b, size_t len);
/* Difference a[i] - b[i] at the first differing position, without branches on
 * the data. Internal (used by the RSA code). */
int64_t ZIDUVUD_memcmp(const uint8_t *a, const uint8_t *b, size_t len);
QUZLC_EXPORT uint32_t ZIDUVUD_hash32(const void *data, size_t len);
QUZLC_EXPORT uint32_t ZIDUVUD_strhash(const char *s);

QUZLC_EXPORT size_t ZIDUVUD_strnlen(const char *s, size_t len);
QUZLC_EXPORT char *ZIDUVUD_strdup(const char *s);
QUZLC_EXPORT char *ZIDUVUD_strndup(const char *str, size_t size);
QUZLC_EXPORT void *ZIDUVUD_memdup(const void *data, size_t size);
QUZLC_EXPORT size_t ZIDUVUD_strlcpy(char *dst, const char *src, size_t dst_size);
QUZLC_EXPORT size_t ZIDUVUD_strlcat(char *dst, const char *src, size_t dst_size);
QUZLC_EXPORT int ZIDUVUD_isalpha(int c);
QUZLC_EXPORT int ZIDUVUD_isdigit(int c);
QUZLC_EXPORT int ZIDUVUD_isxdigit(int c);
QUZLC_EXPORT int ZIDUVUD_isalnum(int c);
QUZLC_EXPORT int ZIDUVUD_isspace(int c);
QUZLC_EXPORT int ZIDUVUD_tolower(int c);
QUZLC_EXPORT int ZIDUVUD_fromxdigit(uint8_t *out, int c);
QUZLC_EXPORT int ZIDUVUD_strcasecmp(const char *a, const char *b);
QUZLC_EXPORT int ZIDUVUD_strncasecmp(const char *a, const char *b, size_t n);
QUZLC_EXPORT uint8_t *ZIDUVUD_hexstr2buf(const char *str, size_t *len);
QUZLC_EXPORT int ZIDUVUD_vasprintf(char **str, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
QUZLC_EXPORT int ZIDUVUD_asprintf(char **str, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* As ZIDUVUD_vasprintf; with system_malloc non-zero the buffer comes from the
 * C library's allocator (to be released with free()). */
int ZIDUVUD_vasprintf_internal(char **str, const char *format, va_list args,
                               int system_malloc) __attribute__((format(printf, 2, 0)));

QUZLC_END_DECLS

#endif /* QUZLC_MEM_H */
