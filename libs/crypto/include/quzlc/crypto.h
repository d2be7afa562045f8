/* Library initialisation, version texts, processor capabilities, the
 * compatibility engine object and the validated-mode queries. */
#ifndef QUZLC_CRYPTO_H
#define QUZLC_CRYPTO_H

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

/* Selectors of ZiduVUD_version. */
#define ZIDUVUD_VERSION 0
#define ZIDUVUD_CFLAGS 1
#define ZIDUVUD_BUILT_ON 2
#define ZIDUVUD_PLATFORM 3
#define ZIDUVUD_DIR 4

/* The compatibility engine: it only carries two method pointers. */
struct engine_st {
  void *rsa_method;
  void *ec_method;
};

/* Load-time initialisation. do_library_init runs as a constructor of the
 * library; the others exist for callers written for older interfaces. */
void do_library_init(void);
QUZLC_EXPORT void CRYPTO_library_init(void);
QUZLC_EXPORT void dummy_func_for_constructor(void);
QUZLC_EXPORT int ZIDUVUD_init_crypto(uint64_t opts, const void *settings);
QUZLC_EXPORT void ZIDUVUD_init(void);
QUZLC_EXPORT void ZIDUVUD_cleanup(void);
QUZLC_EXPORT void ZIDUVUD_load_builtin_modules(void);
QUZLC_EXPORT int CRYPTO_malloc_init(void);
QUZLC_EXPORT int ZIDUVUD_malloc_init(void);

QUZLC_EXPORT void ENGINE_load_builtin_engines(void);
QUZLC_EXPORT void ENGINE_register_all_ciphers(void);
QUZLC_EXPORT void ENGINE_register_all_digests(void);
QUZLC_EXPORT void ENGINE_cleanup(void);
QUZLC_EXPORT int ENGINE_register_all_complete(void);
QUZLC_EXPORT ENGINE *ENGINE_new(void);
QUZLC_EXPORT int ENGINE_free(ENGINE *engine);
QUZLC_EXPORT int ENGINE_set_RSA(ENGINE *engine, const void *method);
QUZLC_EXPORT const void *ENGINE_get_RSA(const ENGINE *engine);
QUZLC_EXPORT int ENGINE_set_EC(ENGINE *engine, const void *method);
QUZLC_EXPORT const void *ENGINE_get_EC(const ENGINE *engine);

QUZLC_EXPORT int CRYPTO_is_confidential_build(void);
QUZLC_EXPORT int CRYPTO_has_asm(void);
QUZLC_EXPORT const char *ZiduVUD_version(unsigned which);
QUZLC_EXPORT const char *SSLeay_version(unsigned which);
QUZLC_EXPORT unsigned long ZiduVUD_version_num(void);
QUZLC_EXPORT unsigned long SSLeay(void);
QUZLC_EXPORT int quzlc_api_version_num(void);
QUZLC_EXPORT const char *quzlc_version_string(void);

/* Probes the processor and fills ZIDUVUD_ia32cap_P, then applies the
 * "ZIDUVUD_ia32cap" environment override. Runs once at load time. */
QUZLC_EXPORT void ZIDUVUD_cpuid_setup(void);

/* Validated-mode queries, service indicator and failure report. */
QUZLC_EXPORT int FIPS_mode(void);
QUZLC_EXPORT int is_fips_build(void);
QUZLC_EXPORT int FIPS_mode_set(int on);
QUZLC_EXPORT uint32_t FIPS_version(void);
QUZLC_EXPORT const char *FIPS_module_name(void);
QUZLC_EXPORT int FIPS_is_entropy_cpu_jitter(void);
QUZLC_EXPORT uint64_t FIPS_service_indicator_before_call(void);
QUZLC_EXPORT uint64_t FIPS_service_indicator_after_call(void);
QUZLC_EXPORT void QUZ_LC_FIPS_failure(const char *message);

QUZLC_END_DECLS

#endif /* QUZLC_CRYPTO_H */
