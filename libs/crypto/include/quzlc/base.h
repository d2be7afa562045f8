/* Common definitions of QUZ-LC, the framework's cryptography library.
 *
 * Every C name of the library is renamed by <quzlc/prefix_symbols.h> (generated
 * from the lists in libs/crypto/symbols/) so that it carries the build prefix
 * QUZLC_SYMBOL_PREFIX; callers write the plain names. The library is built with
 * hidden visibility and only functions declared with QUZLC_EXPORT are exported
 * from the framework library. Every header of the library includes this one
 * first. */
#ifndef QUZLC_BASE_H
#define QUZLC_BASE_H

#include <stddef.h>
#include <stdint.h>

#include <quzlc/prefix_symbols.h>

#if defined(__GNUC__)
#define QUZLC_EXPORT __attribute__((visibility("default")))
#define QUZLC_HIDDEN __attribute__((visibility("hidden")))
#else
#define QUZLC_EXPORT
#define QUZLC_HIDDEN
#endif

#if defined(__cplusplus)
#define QUZLC_BEGIN_DECLS extern "C" {
#define QUZLC_END_DECLS }
#else
#define QUZLC_BEGIN_DECLS
#define QUZLC_END_DECLS
#endif

/* API version reported by quzlc_api_version_num(). */
#define QUZLC_API_VERSION 37

QUZLC_BEGIN_DECLS

typedef struct cbb_st CBB;
typedef struct cbs_st CBS;
typedef struct engine_st ENGINE;
typedef struct crypto_ex_data_st CRYPTO_EX_DATA;
typedef struct err_save_state_st ERR_SAVE_STATE;

QUZLC_END_DECLS

#endif /* QUZLC_BASE_H */
