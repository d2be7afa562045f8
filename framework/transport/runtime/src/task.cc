#include "wuk/runtime/task.h"

namespace wuk::rt::detail {

// Out of line on purpose: see the declaration.
Context *&current_context() noexcept {
  static thread_local Context *cx = nullptr;
  return cx;
}

template class FutureAwaiter<Task<void>>;
template class FutureAwaiter<Task<bool>>;

}  // namespace wuk::rt::detail

namespace wuk::rt {

template class Task<void>;
template class Task<bool>;

}  // namespace wuk::rt
