/*
 * Text helpers: hexadecimal and two-decimal numbers, and substitution of arguments into a pattern.
 */
#include "wuk/datagram/fmt.h"

#include <cstdio>

namespace zul::transport::datagrams {

std::string hex_upper(unsigned __int128 v) {
  static const char digits[] = "0123456789ABCDEF";
  // Zero needs its own case, since the loop would leave the string empty.
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), digits[int(v & 15)]);
    v >>= 4;
  }
  return s;
}

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

namespace detail {
// Arguments are used in order and text inside the braces is ignored. Doubled braces give one:
// "a{{{}" with "7" becomes "a{7". When arguments run out, the braces are copied as they are.
void format_into(std::string &out, std::string_view pattern, const std::string *args, std::size_t n) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '{') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      std::size_t close = pattern.find('}', i);
      if (close != std::string_view::npos && next < n) {
        out += args[next++];
        i = close;
        continue;
      }
    } else if (c == '}' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      out += '}';
      ++i;
      continue;
    }
    out += c;
  }
}
}  // namespace detail

}  // namespace zul::transport::datagrams
