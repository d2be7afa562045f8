#include "metrics/facade/sharded_counter.h"

namespace zul::metrics::detail {

std::size_t counter_slot() {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % 8;
  return mine;
}

}  // namespace zul::metrics::detail
