// Overwriting the stack a kernel used, after it returns.
#pragma once

#include <cstddef>
#include <cstring>

namespace quzlc::ec_kernels {

// Called right after a kernel that ran in a noinline frame of its own, from
// the same caller: this frame lies over the kernel's (and its callees'),
// and its area overwrites what they left there, the secret scalar and its
// recoded digits among it (ScalarMulStack.SecretScalarLeavesNoCopyOnTheStack).
// N must cover the kernel's deepest use of the stack.
template <size_t N>
__attribute__((noinline)) void wipe_stack_below() {
  alignas(64) unsigned char area[N];
  std::memset(area, 0, sizeof(area));
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

}  // namespace quzlc::ec_kernels
