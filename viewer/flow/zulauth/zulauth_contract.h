/* The functions, plain records and readiness values of the authentication
 * library. The viewer's binding and the library both compile this header, so
 * the contract version and the checksums of the two cannot drift apart. */
#ifndef ZULAUTH_CONTRACT_H
#define ZULAUTH_CONTRACT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZULAUTH_CONTRACT_VERSION 26u
#define ZULAUTH_CHECKSUM_FUNC_INIT 0x5c31u
#define ZULAUTH_CHECKSUM_METHOD_AUTHENTICATOR_AUTHENTICATE 0x8e07u
#define ZULAUTH_CHECKSUM_METHOD_AUTHENTICATOR_CONNECT 0x19a4u
#define ZULAUTH_CHECKSUM_METHOD_AUTHENTICATOR_HTTPS_STATUS 0xd262u
#define ZULAUTH_CHECKSUM_CONSTRUCTOR_AUTHENTICATOR_NEW 0x40fbu

/* Allocated by the library; an argument buffer is consumed by the callee, a
 * returned one belongs to the caller until zulauth_buffer_free. */
typedef struct ZulauthFfiBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t *data;
} ZulauthFfiBuffer;

/* Bytes lent for the length of one call. */
typedef struct ZulauthFfiBytes {
  int32_t len;
  const uint8_t *data;
} ZulauthFfiBytes;

/* code: 0 success, 1 error (errorBuffer holds it), 2 panic (errorBuffer
 * holds its text), 3 cancelled. The caller zero-fills it. */
typedef struct ZulauthFfiCallStatus {
  int8_t code;
  ZulauthFfiBuffer error_buffer;
} ZulauthFfiCallStatus;

typedef void (*ZulauthFutureContinuation)(uint64_t callback_data, int8_t poll_result);

uint32_t zulauth_contract_version(void);
uint16_t zulauth_checksum_func_init(void);
uint16_t zulauth_checksum_method_authenticator_authenticate(void);
uint16_t zulauth_checksum_method_authenticator_connect(void);
uint16_t zulauth_checksum_method_authenticator_https_status(void);
uint16_t zulauth_checksum_constructor_authenticator_new(void);

void zulauth_fn_func_init(ZulauthFfiBuffer sasl_plugin_dir, ZulauthFfiBuffer sasl_config_dir,
                          ZulauthFfiCallStatus *status);
uint64_t zulauth_fn_constructor_authenticator_new(ZulauthFfiBuffer config);
uint64_t zulauth_fn_method_authenticator_connect(uint64_t authenticator);
uint64_t zulauth_fn_method_authenticator_authenticate(uint64_t authenticator, ZulauthFfiBuffer username,
                                                      ZulauthFfiBuffer password);
ZulauthFfiBuffer zulauth_fn_method_authenticator_https_status(uint64_t authenticator, ZulauthFfiCallStatus *status);
uint64_t zulauth_fn_clone_authenticator(uint64_t authenticator, ZulauthFfiCallStatus *status);
void zulauth_fn_free_authenticator(uint64_t authenticator, ZulauthFfiCallStatus *status);

ZulauthFfiBuffer zulauth_buffer_from_bytes(ZulauthFfiBytes bytes, ZulauthFfiCallStatus *status);
void zulauth_buffer_free(ZulauthFfiBuffer buffer, ZulauthFfiCallStatus *status);

void zulauth_future_poll_u64(uint64_t future, ZulauthFutureContinuation callback, uint64_t callback_data);
void zulauth_future_poll_void(uint64_t future, ZulauthFutureContinuation callback, uint64_t callback_data);
void zulauth_future_poll_buffer(uint64_t future, ZulauthFutureContinuation callback, uint64_t callback_data);
uint64_t zulauth_future_complete_u64(uint64_t future, ZulauthFfiCallStatus *status);
void zulauth_future_complete_void(uint64_t future, ZulauthFfiCallStatus *status);
ZulauthFfiBuffer zulauth_future_complete_buffer(uint64_t future, ZulauthFfiCallStatus *status);
void zulauth_future_free_u64(uint64_t future);
void zulauth_future_free_void(uint64_t future);
void zulauth_future_free_buffer(uint64_t future);

#ifdef __cplusplus
}
#endif

#endif
