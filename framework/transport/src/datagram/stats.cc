/*
 * Formats running sums, maxima and averages as text for display, and takes the current timestamp
 * from the datagram header code so that both use the same clock.
 */
#include "wuk/datagram/stats.h"

#include "datagram/log.h"
#include "wuk/datagram/header.h"

namespace wuk::datagram {

namespace {
// No samples gives 0.0 instead of a division by zero; a sum of 7 over 2 samples gives 3.5.
double avg(std::uint64_t sum, std::uint64_t count) {
  return count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
}
}  // namespace

std::string StatValue::display() const {
  return fmt::format("[sum: {}, last: {}, max: {}, avg: {:.2f}]", sum, last, max, avg(sum, count));
}

std::string StatInstValue::display() const {
  return fmt::format("[last: {}, max: {}, avg: {:.2f}]", last, max, avg(sum, count));
}

std::string MessageStats::display() const {
  return fmt::format("[messages: {}, bytes: {}]", messages.display(), bytes.display());
}

std::uint64_t timestamp_now_us() { return DgramHeader::new_timestamp(); }

}  // namespace wuk::datagram
