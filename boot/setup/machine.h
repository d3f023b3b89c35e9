// The privileged side of the setup program: segment registers, memory outside
// the setup segment (through FS), I/O ports, CPUID and MSRs, and the few
// instructions that change the machine state. The image executes them; the
// hosted build declares them only, and the simulated real-mode machine of the
// tests defines them.
//
// The setup program runs with CS = DS = ES = SS = the setup segment, whose
// offset 0 is the image's first byte, so a pointer to setup data is its offset
// in that segment.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot::setup {

struct [[gnu::packed]] descriptor_table_pointer {
  uint16_t limit;
  uint32_t base;
};

#if BOOT_HOSTED

uint16_t read_cs();
uint16_t read_ds();
uint16_t read_fs();
uint16_t read_gs();
uint32_t read_stack_pointer();

uint8_t far_read8(uint16_t segment, uint16_t offset);
uint16_t far_read16(uint16_t segment, uint16_t offset);
uint32_t far_read32(uint16_t segment, uint16_t offset);
void far_write8(uint16_t segment, uint16_t offset, uint8_t value);
void far_write16(uint16_t segment, uint16_t offset, uint16_t value);
void far_write32(uint16_t segment, uint16_t offset, uint32_t value);

uint8_t io_in8(uint16_t port);
void io_out8(uint8_t value, uint16_t port);
void io_out16(uint16_t value, uint16_t port);

void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
uint64_t read_msr(uint32_t msr);
void write_msr(uint32_t msr, uint64_t value);
// Clears CR0.TS and CR0.EM when set, then FNINIT and stores the status and
// control words (both preset to 0xffff).
void x87_probe(uint16_t* status, uint16_t* control);

void cpu_relax();
void disable_interrupts();
[[noreturn]] void halt_forever();
void load_idt(const descriptor_table_pointer* pointer);
void load_gdt(const descriptor_table_pointer* pointer);
// Far-calls the real-mode routine at *far_pointer (offset low, segment high).
void call_far_routine(const uint32_t* far_pointer);

// The setup segment's memory at a fixed offset, and the offset of setup data.
uint8_t* setup_segment_byte(uint32_t offset);
uint16_t setup_offset_of(const void* object);

#else  // the image

inline uint16_t read_cs() {
  uint16_t value;
  asm volatile("movw %%cs, %0" : "=rm"(value));
  return value;
}
inline uint16_t read_ds() {
  uint16_t value;
  asm volatile("movw %%ds, %0" : "=rm"(value));
  return value;
}
inline uint16_t read_fs() {
  uint16_t value;
  asm volatile("movw %%fs, %0" : "=rm"(value));
  return value;
}
inline uint16_t read_gs() {
  uint16_t value;
  asm volatile("movw %%gs, %0" : "=rm"(value));
  return value;
}
inline uint32_t read_stack_pointer() {
  uint32_t value;
  asm volatile("movl %%esp, %0" : "=rm"(value));
  return value;
}

// FS is loaded and used in one statement, so nothing can come in between.
inline uint8_t far_read8(uint16_t segment, uint16_t offset) {
  uint8_t value;
  asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%k2), %0" : "=q"(value) : "r"(segment), "r"(uint32_t(offset)) : "memory");
  return value;
}
inline uint16_t far_read16(uint16_t segment, uint16_t offset) {
  uint16_t value;
  asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%k2), %0" : "=r"(value) : "r"(segment), "r"(uint32_t(offset)) : "memory");
  return value;
}
inline uint32_t far_read32(uint16_t segment, uint16_t offset) {
  uint32_t value;
  asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%k2), %0" : "=r"(value) : "r"(segment), "r"(uint32_t(offset)) : "memory");
  return value;
}
inline void far_write8(uint16_t segment, uint16_t offset, uint8_t value) {
  asm volatile("movw %w0, %%fs\n\tmovb %2, %%fs:(%k1)" ::"r"(segment), "r"(uint32_t(offset)), "q"(value) : "memory");
}
inline void far_write16(uint16_t segment, uint16_t offset, uint16_t value) {
  asm volatile("movw %w0, %%fs\n\tmovw %2, %%fs:(%k1)" ::"r"(segment), "r"(uint32_t(offset)), "r"(value) : "memory");
}
inline void far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
  asm volatile("movw %w0, %%fs\n\tmovl %2, %%fs:(%k1)" ::"r"(segment), "r"(uint32_t(offset)), "r"(value) : "memory");
}

inline uint8_t io_in8(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline void io_out8(uint8_t value, uint16_t port) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
inline void io_out16(uint16_t value, uint16_t port) { asm volatile("outw %0, %1" ::"a"(value), "Nd"(port)); }

inline void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(leaf), "2"(subleaf));
}
inline uint64_t read_msr(uint32_t msr) {
  uint64_t value;
  asm volatile("rdmsr" : "=A"(value) : "c"(msr));
  return value;
}
inline void write_msr(uint32_t msr, uint64_t value) { asm volatile("wrmsr" ::"c"(msr), "A"(value) : "memory"); }
inline void x87_probe(uint16_t* status, uint16_t* control) {
  uint32_t cr0;
  asm volatile("movl %%cr0, %0" : "=r"(cr0));
  if (cr0 & 0xc) asm volatile("movl %0, %%cr0" ::"r"(cr0 & ~0xcu));
  uint16_t status_word = 0xffff, control_word = 0xffff;
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(status_word), "+m"(control_word));
  *status = status_word;
  *control = control_word;
}

inline void cpu_relax() { asm volatile("rep; nop" ::: "memory"); }
inline void disable_interrupts() { asm volatile("cli" ::: "memory"); }
[[noreturn]] inline void halt_forever() {
  for (;;) asm volatile("hlt");
}
inline void load_idt(const descriptor_table_pointer* pointer) { asm volatile("lidtl %0" ::"m"(*pointer)); }
inline void load_gdt(const descriptor_table_pointer* pointer) { asm volatile("lgdtl %0" ::"m"(*pointer)); }
// The routine may change any register; the segment registers and the general
// registers are kept around it, and the direction flag is cleared afterwards.
inline void call_far_routine(const uint32_t* far_pointer) {
  asm volatile(
      "pushal\n\tpushw %%ds\n\tpushw %%es\n\tpushw %%fs\n\tpushw %%gs\n\t"
      "lcallw *(%k0)\n\t"
      "popw %%gs\n\tpopw %%fs\n\tpopw %%es\n\tpopw %%ds\n\tpopal\n\tcld" ::"b"(far_pointer)
      : "memory", "cc");
}

inline uint8_t* setup_segment_byte(uint32_t offset) { return reinterpret_cast<uint8_t*>(uintptr_t(offset)); }
inline uint16_t setup_offset_of(const void* object) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(object)); }

#endif

// Continues at the protected-mode part's 32-bit entry with ESI = block.
extern "C" [[noreturn]] void protected_mode_switch(uint32_t entry_address, uint32_t block_address);

template <typename T>
inline T* setup_pointer(uint32_t offset) {
  return reinterpret_cast<T*>(setup_segment_byte(offset));
}
inline uint16_t setup_segment() { return read_ds(); }
inline uint32_t linear_address_of(const void* object) {
  return uint32_t(setup_segment()) * 16 + setup_offset_of(object);
}

}  // namespace boot::setup
