#include "wuk/runtime/task.h"

namespace wuk::rt::detail {

// Out of line on purpose: see the declaration.
Context *&current_context() noexcept {
  static thread_local Context *cx = nullptr;
  return cx;
}

}  // namespace wuk::rt::detail
