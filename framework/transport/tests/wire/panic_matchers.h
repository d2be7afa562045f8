// Checks that a statement panics with an exact text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "wuk/runtime/panic.h"

// Catches only wuk::Panic, so any other exception leaves the macro and reaches the test. Both
// checks are non-fatal: later lines still run after a wrong text or a missing panic. A comma
// outside parentheses in the statement would split the macro's arguments.
#define EXPECT_PANIC(statement, text)                                    \
  do {                                                                   \
    bool panicked_ = false;                                              \
    try {                                                                \
      statement;                                                         \
    } catch (const ::wuk::Panic &p_) {                                   \
      panicked_ = true;                                                  \
      EXPECT_EQ(std::string(p_.what()), std::string(text));              \
    }                                                                    \
    EXPECT_TRUE(panicked_) << "no panic: " #statement;                   \
  } while (0)
