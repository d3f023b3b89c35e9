// BIOS services through a register record: every register is loaded from the
// input record, the software interrupt runs, and every register as the BIOS left
// it is stored into the output record.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot::setup {

// The order in which the processor pushes the registers (PUSHAD, then the
// segment registers, then the flags), read from the low address up.
struct [[gnu::packed]] bios_call_frame {
  uint32_t edi;
  uint32_t esi;
  uint32_t ebp;
  uint32_t esp_ignored;
  uint32_t ebx;
  uint32_t edx;
  uint32_t ecx;
  uint32_t eax;
  uint16_t gs;
  uint16_t fs;
  uint16_t es;
  uint16_t ds;
  uint32_t eflags;
};
static_assert(sizeof(bios_call_frame) == 44);
static_assert(offsetof(bios_call_frame, eax) == 28);
static_assert(offsetof(bios_call_frame, gs) == 32);
static_assert(offsetof(bios_call_frame, ds) == 38);
static_assert(offsetof(bios_call_frame, eflags) == 40);

inline constexpr uint32_t flag_carry = 1u << 0;
inline constexpr uint32_t flag_zero = 1u << 6;
inline constexpr uint32_t flag_interrupts = 1u << 9;

// Byte registers inside the 32-bit slots (AL/AH in EAX, and so on).
inline uint8_t low_byte(uint32_t reg) { return static_cast<uint8_t>(reg); }
inline uint8_t high_byte(uint32_t reg) { return static_cast<uint8_t>(reg >> 8); }
inline uint16_t low_word(uint32_t reg) { return static_cast<uint16_t>(reg); }
inline bool carry_set(const bios_call_frame& frame) { return (frame.eflags & flag_carry) != 0; }

// Issues INT vector with the registers of `in`; stores the registers afterwards
// into `out` when it is not null. The caller's general registers, FS, GS and
// flags survive; DS and ES come back equal to CS.
extern "C" void bios_call(uint8_t vector, const bios_call_frame* in, bios_call_frame* out);

// Every register zero, the carry flag set (a service that leaves the carry flag
// alone reads as failed), DS and ES = the current DS, FS and GS as they are.
void clear_call_frame(bios_call_frame* frame);

}  // namespace boot::setup
