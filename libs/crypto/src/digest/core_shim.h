// Stand-in declarations for the library core (capability vector, memory,
// error queue, once). Removed when the core lands.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <pthread.h>

// Gives the core functions and the capability vector prefixed symbol names through macros. These
// must precede the declarations below, so that declarations, definitions and calls all use the
// same symbol.
#define ZIDUVUD_ia32cap_P quz_lc_0_47_0_ZIDUVUD_ia32cap_P
#define ZIDUVUD_malloc quz_lc_0_47_0_ZIDUVUD_malloc
#define ZIDUVUD_zalloc quz_lc_0_47_0_ZIDUVUD_zalloc
#define ZIDUVUD_free quz_lc_0_47_0_ZIDUVUD_free
#define ZIDUVUD_cleanse quz_lc_0_47_0_ZIDUVUD_cleanse
#define ERR_put_error quz_lc_0_47_0_ERR_put_error
#define CRYPTO_once quz_lc_0_47_0_CRYPTO_once
typedef pthread_once_t CRYPTO_once_t;
#define CRYPTO_ONCE_INIT PTHREAD_ONCE_INIT

extern "C" {
extern uint32_t ZIDUVUD_ia32cap_P[4];
// Release memory from either allocator with ZIDUVUD_free, not plain free: the pointer handed out
// lies 8 bytes inside the real block.
void *ZIDUVUD_malloc(size_t size);
void *ZIDUVUD_zalloc(size_t size);
void ZIDUVUD_free(void *ptr);
void ZIDUVUD_cleanse(void *ptr, size_t len);
void ERR_put_error(int library, int unused, int reason, const char *file, unsigned line);
void CRYPTO_once(CRYPTO_once_t *once, void (*init)(void));
}

#define ERR_LIB_DIGEST 29
#define ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED 66
#define ERR_R_PASSED_NULL_PARAMETER 67
