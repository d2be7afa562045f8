// Whether a call leaves secret bytes in the stack below its caller: the
// stack there is zeroed first, the call made, and the dead area read back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quzlc_test {

// Zeroes `Clear` bytes of the stack below the caller's frame.
template <std::size_t Clear>
__attribute__((noinline)) void clear_dead_stack() {
  volatile std::uint8_t area[Clear];
  for (std::size_t i = 0; i < sizeof(area); i++) area[i] = 0;
}

// Whether any needle lies in the `Depth` bytes of stack below the caller's
// frame once `fn` has run there.
template <std::size_t Depth = 12288, class F>
__attribute__((noinline)) bool dead_stack_holds(const std::vector<std::vector<std::uint8_t>> &needles, F &&fn) {
  std::vector<std::uint8_t> copy(Depth);  // allocated first: no call runs between fn and the copy
  clear_dead_stack<Depth + Depth / 3>();
  fn();
  std::uint8_t *sp;
  __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
  for (std::size_t i = 0; i < Depth; i++) copy[i] = *(volatile std::uint8_t *)(sp - Depth + i);
  for (const auto &n : needles)
    if (std::search(copy.begin(), copy.end(), n.begin(), n.end()) != copy.end()) return true;
  return false;
}

}  // namespace quzlc_test
