// The register frame that the exception entry stubs build on the current stack
// and hand to their handler. A handler may change any field except cs and ss;
// the stub reloads the general registers from the frame and returns through it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot {

struct boot_regs {
  // Pushed by the stub, in reverse.
  uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
  // The processor's error code (the exit code of a communication exception), 0 for an NMI.
  uint64_t error_code;
  // The interrupt frame.
  uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(boot_regs) == 21 * 8);
static_assert(offsetof(boot_regs, rdi) == 14 * 8);
static_assert(offsetof(boot_regs, error_code) == 15 * 8);
static_assert(offsetof(boot_regs, rip) == 16 * 8);
static_assert(offsetof(boot_regs, ss) == 20 * 8);

}  // namespace boot
