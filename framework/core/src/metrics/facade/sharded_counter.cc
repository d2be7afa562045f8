/*
 * Deals out slots 0 to 7 in turn; the modulus must not exceed kSlots, or ShardedCounter would
 * index past its array.
 */
#include "metrics/facade/sharded_counter.h"

namespace zul::metrics::detail {

std::size_t assign_slot() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % 8;
}

}  // namespace zul::metrics::detail
