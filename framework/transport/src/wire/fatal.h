// Programming-error stops of the wire code. They guard preconditions of our
// own callers (a length above a type's limit, consuming more than is held);
// nothing a peer sends can reach them. They are panics: inside a runtime task
// the task boundary catches them, elsewhere they stop the process.
#pragma once

#include <string>

#include "wuk/runtime/panic.h"

#define WUK_ASSERT(cond, text)          \
  do {                                  \
    if (!(cond)) ::wuk::panic(text);    \
  } while (0)

#define WUK_UNREACHABLE() ::wuk::panic("internal error: entered unreachable code")
