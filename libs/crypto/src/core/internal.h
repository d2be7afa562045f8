// Internal helpers shared by the whole library (not installed).
#pragma once

#include <quzlc/base.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

namespace quzlc {

// Prints the function, source file, line and failed condition to standard
// error and aborts. Only for programming errors of the library's callers or
// broken internal invariants, never for bad input.
[[noreturn]] void check_failed(const char *function, const char *file, int line,
                               const char *condition) noexcept;

// Replaces the C library's free() as the place where the default allocator
// releases (already wiped) blocks; null restores it. Tests only.
void set_system_free_for_testing(void (*release)(void *));

}  // namespace quzlc

// Contract check that stays live in release builds.
#define QUZLC_CHECK(cond)                                                     \
  do {                                                                        \
    if (__builtin_expect(!(cond), 0))                                         \
      ::quzlc::check_failed(__func__, __FILE__, __LINE__, #cond);             \
  } while (0)
