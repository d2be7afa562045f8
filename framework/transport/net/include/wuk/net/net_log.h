// Log helpers of the network layer. Events go through the one front-end with
// the transport's target: ZUL_LOG_INFO(wuk::transport::log_target(), ...).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "wuk/net/addr.h"
#include "wuk/runtime/log.h"
#include "wuk/transport/log.h"

namespace wuk::net::detail {

// Whole milliseconds, fractions dropped.
inline long long whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// "[a, b, c]" of the addresses' text forms.
template <class T>
std::string list_form(const std::vector<T> &v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i].to_string();
  }
  return out + "]";
}

// A span at info level on the transport's target, or none when info is off.
inline log::Span info_span(std::string_view name, std::vector<log::Field> fields = {},
                           std::string_view target = log::kTransportTarget) {
  if (!log::enabled(log::Level::Info)) return log::Span();
  return log::Span(log::Level::Info, target, name, std::move(fields));
}

// A duration as whole units with up to nine fraction digits: "75s", "2.5s",
// "1.5ms", "1µs".
std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace wuk::net::detail
