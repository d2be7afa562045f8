// Minimal "{}" formatting for the protocol's fixed texts (GCC 12 has no
// <format>). Each "{}"-style placeholder ("{}", "{:?}", "{:X}", "{:.2}") takes
// the next argument already turned into text by the caller or by `to_text`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace zul::transport::datagrams {

inline std::string to_text(const std::string &s) { return s; }
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const char *s) { return s; }
template <class T>
  requires std::is_integral_v<T>
std::string to_text(T v) {
  if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
  else return std::to_string(v);
}
inline std::string to_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) { s.insert(s.begin(), char('0' + int(v % 10))); v /= 10; }
  return s;
}

std::string hex_upper(unsigned __int128 v);
// Fixed two-decimal rendering of a floating value.
std::string fixed2(double v);

namespace detail {
void format_into(std::string &out, std::string_view pattern, const std::string *args, std::size_t n);
}

template <class... A>
std::string fmt(std::string_view pattern, const A &...args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(pattern);
  } else {
    const std::string texts[] = {to_text(args)...};
    std::string out;
    detail::format_into(out, pattern, texts, sizeof...(A));
    return out;
  }
}

}  // namespace zul::transport::datagrams
