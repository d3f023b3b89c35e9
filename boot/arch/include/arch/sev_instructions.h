// The instructions of an AMD SEV guest: VMGEXIT (the exit to the hypervisor
// after the GHCB MSR or page is filled), PVALIDATE and RMPADJUST, and the
// atomic byte exchange of the secure-service calling area. The image executes
// them; the hosted build links the simulated machine of tests/fakes instead.
#pragma once

#include <stdint.h>

namespace arch {

// Results of PVALIDATE and RMPADJUST (EAX), as AMD's manual lists them.
inline constexpr int rmp_success = 0;
inline constexpr int rmp_fail_input = 1;
inline constexpr int rmp_fail_permission = 2;
inline constexpr int rmp_fail_size_mismatch = 6;

struct pvalidate_result {
  int status;      // EAX
  bool unchanged;  // carry flag: the page's validated state already was the one asked for
};

// The registers of a call to the secure VM service module: loaded before the
// VMGEXIT of the run-at-VMPL request and read back after it.
struct svsm_registers {
  uint64_t rax, rcx, rdx, r8, r9;
};

#if BOOT_HOSTED
void vmgexit();
pvalidate_result pvalidate(uint64_t virtual_address, bool large_page, bool validate);
// RMPADJUST of the page at `virtual_address` for the VMPL and permissions in
// `attributes` (bits 7:0 target VMPL, 15:8 permission mask, bit 16 VMSA).
int rmpadjust(uint64_t virtual_address, bool large_page, uint64_t attributes);
uint8_t exchange_byte(volatile uint8_t* location, uint8_t value);
void vmgexit_with_registers(svsm_registers& registers);
#else
// REP VMMCALL is VMGEXIT's encoding; older assemblers do not know the mnemonic.
inline void vmgexit() { asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" ::: "memory"); }
inline pvalidate_result pvalidate(uint64_t virtual_address, bool large_page, bool validate) {
  pvalidate_result result;
  asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"  // PVALIDATE
               : "=a"(result.status), "=@ccc"(result.unchanged)
               : "a"(virtual_address), "c"(uint64_t(large_page)), "d"(uint64_t(validate))
               : "memory");
  return result;
}
inline int rmpadjust(uint64_t virtual_address, bool large_page, uint64_t attributes) {
  int status;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"  // RMPADJUST
               : "=a"(status)
               : "a"(virtual_address), "c"(uint64_t(large_page)), "d"(attributes)
               : "memory", "cc");
  return status;
}
inline uint8_t exchange_byte(volatile uint8_t* location, uint8_t value) {
  asm volatile("xchgb %0, %1" : "+q"(value), "+m"(*location) : : "memory");
  return value;
}
inline void vmgexit_with_registers(svsm_registers& registers) {
  register uint64_t r8 asm("r8") = registers.r8;
  register uint64_t r9 asm("r9") = registers.r9;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9"  // VMGEXIT
               : "+a"(registers.rax), "+c"(registers.rcx), "+d"(registers.rdx), "+r"(r8), "+r"(r9)
               :
               : "memory");
  registers.r8 = r8;
  registers.r9 = r9;
}
#endif

}  // namespace arch
