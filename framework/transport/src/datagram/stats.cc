#include "wuk/datagram/stats.h"

#include "wuk/datagram/fmt.h"
#include "wuk/datagram/header.h"

namespace zul::transport::datagrams::fwx {

namespace {
std::string avg(std::uint64_t sum, std::uint64_t count) {
  return fixed2(count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count));
}
}  // namespace

std::string StatValue::display() const {
  return fmt("[sum: {}, last: {}, max: {}, avg: {:.2}]", sum, last, max, avg(sum, count));
}

std::string StatInstValue::display() const {
  return fmt("[last: {}, max: {}, avg: {:.2}]", last, max, avg(sum, count));
}

std::string MessageStats::display() const {
  return fmt("[messages: {}, bytes: {}]", messages.display(), bytes.display());
}

std::uint64_t timestamp_now_us() { return DgramHeader::new_timestamp(); }

}  // namespace zul::transport::datagrams::fwx
