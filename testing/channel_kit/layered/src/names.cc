/*
 * Checks a name byte by byte, ASCII only: "a-1" passes, while "-a", "a_b" and 33 letters fail.
 */
#include "names.hpp"

namespace zul::layered::names {

bool is_name(std::string_view text) {
  if (text.empty() || text.size() > 32 || text.front() == '-') return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

}  // namespace zul::layered::names
