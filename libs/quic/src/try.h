// Early return of a Result's error, for the decoders.
#pragma once

// Binds the value of `expr` to `var`, or returns its error.
#define QUIC_TRY(var, expr)                  \
  auto var##_r = (expr);                     \
  if (!var##_r) return err(var##_r.error()); \
  auto var = std::move(var##_r).value()

// Returns the error of `expr`, if any.
#define QUIC_CHECK(expr)                        \
  do {                                          \
    auto quic_check_r_ = (expr);                \
    if (!quic_check_r_) return err(quic_check_r_.error()); \
  } while (0)
