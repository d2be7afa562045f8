// Calls fn(a, b, c, d, e, f) with xmm0..xmm15 cleared and stores the
// registers as they are on its return, before any compiled code can use
// them: what a kernel leaves in vector registers after it returned.
#pragma once

#include <cstdint>

extern "C" void quzlc_test_regs_after(std::uint8_t regs[256], const void *fn, std::uintptr_t a, std::uintptr_t b,
                                      std::uintptr_t c, std::uintptr_t d, std::uintptr_t e, std::uintptr_t f);
// One copy per program, whichever of its sources include this (a group the
// linker keeps once).
__asm__(R"(
  .pushsection .text.quzlc_test_regs_after,"axG",@progbits,quzlc_test_regs_after,comdat
  .weak quzlc_test_regs_after
  .type quzlc_test_regs_after, @function
  .p2align 4
quzlc_test_regs_after:
  push %rbx
  push %r12
  sub $8, %rsp
  mov %rdi, %rbx
  mov %rsi, %r12
  mov %rdx, %rdi
  mov %rcx, %rsi
  mov %r8, %rdx
  mov %r9, %rcx
  mov 32(%rsp), %r8
  mov 40(%rsp), %r9
  pxor %xmm0, %xmm0
  pxor %xmm1, %xmm1
  pxor %xmm2, %xmm2
  pxor %xmm3, %xmm3
  pxor %xmm4, %xmm4
  pxor %xmm5, %xmm5
  pxor %xmm6, %xmm6
  pxor %xmm7, %xmm7
  pxor %xmm8, %xmm8
  pxor %xmm9, %xmm9
  pxor %xmm10, %xmm10
  pxor %xmm11, %xmm11
  pxor %xmm12, %xmm12
  pxor %xmm13, %xmm13
  pxor %xmm14, %xmm14
  pxor %xmm15, %xmm15
  call *%r12
  movdqu %xmm0, 0(%rbx)
  movdqu %xmm1, 16(%rbx)
  movdqu %xmm2, 32(%rbx)
  movdqu %xmm3, 48(%rbx)
  movdqu %xmm4, 64(%rbx)
  movdqu %xmm5, 80(%rbx)
  movdqu %xmm6, 96(%rbx)
  movdqu %xmm7, 112(%rbx)
  movdqu %xmm8, 128(%rbx)
  movdqu %xmm9, 144(%rbx)
  movdqu %xmm10, 160(%rbx)
  movdqu %xmm11, 176(%rbx)
  movdqu %xmm12, 192(%rbx)
  movdqu %xmm13, 208(%rbx)
  movdqu %xmm14, 224(%rbx)
  movdqu %xmm15, 240(%rbx)
  add $8, %rsp
  pop %r12
  pop %rbx
  ret
  .size quzlc_test_regs_after, .-quzlc_test_regs_after
  .popsection
)");
