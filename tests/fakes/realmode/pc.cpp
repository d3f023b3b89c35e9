// The simulated machine's memory, processor and event records, and the hosted
// definitions of the setup program's privileged operations.
#include "pc.h"

#include <cstring>
#include <vector>

#include "setup/setup_data.h"

// The setup program's variables, gathered by SETUP_ZERO_DATA / SETUP_INIT_DATA.
extern "C" {
// The linker defines these bounds for sections whose names are C identifiers. Being weak, they are
// null when nothing was placed in a section, which reset_setup_variables tests for.
extern char __start_setup_zero_data[] __attribute__((weak));
extern char __stop_setup_zero_data[] __attribute__((weak));
extern char __start_setup_init_data[] __attribute__((weak));
extern char __stop_setup_init_data[] __attribute__((weak));
}

namespace realmode {

namespace {
// Borrowed, not owned: the caller keeps the machine alive while any operation below may run.
pc* installed;
std::vector<char> initial_init_data;
bool init_data_saved;

// Zeroes one section and restores the other from a snapshot taken on the first call. The snapshot
// holds load-time values only if no setup variable was changed before the first install().
void reset_setup_variables() {
  if (__start_setup_zero_data)
    std::memset(__start_setup_zero_data, 0, size_t(__stop_setup_zero_data - __start_setup_zero_data));
  if (!__start_setup_init_data) return;
  if (!init_data_saved) {
    initial_init_data.assign(__start_setup_init_data, __stop_setup_init_data);
    init_data_saved = true;
  }
  std::memcpy(__start_setup_init_data, initial_init_data.data(), initial_init_data.size());
}

// CPUID leaf 0 spells the vendor in the order EBX, EDX, ECX: "Genu", "ineI", "ntel". Exactly 12
// bytes are read, so a shorter string is not allowed.
void put_vendor(cpuid_leaf& leaf, const char* vendor) {
  std::memcpy(&leaf.ebx, vendor + 0, 4);
  std::memcpy(&leaf.edx, vendor + 4, 4);
  std::memcpy(&leaf.ecx, vendor + 8, 4);
}
}  // namespace

pc::pc() {
  // The BIOS data area of an 80x25 colour text screen.
  write16(0x44a, 80);
  at(0x449) = 3;
  // The BIOS keeps the row count minus one here, so 24 means 25 rows.
  at(0x484) = 24;
  write16(0x485, 16);
  // Each cell is a character byte followed by an attribute byte: 0x0720 is a space in grey on
  // black.
  for (uint32_t cell = 0; cell < 80 * 25; ++cell) write16(0xb8000 + 2 * cell, 0x0720);
}

uint8_t& pc::at(uint32_t linear) {
  // With A20 off, 0x100010 becomes 0x10. Only bit 20 is cleared, so addresses from 0x200000 up
  // still throw below.
  if (!a20) linear &= ~0x100000u;
  if (linear >= memory_size) throw std::out_of_range("linear address beyond real-mode memory");
  return memory[linear];
}

uint32_t pc::read32(uint32_t linear) {
  // The A20 loops spend their time here: one look-up for the common case.
  uint32_t masked = a20 ? linear : linear & ~0x100000u;
  // The first test keeps the four bytes from crossing a 1 MiB boundary, where they may not be
  // contiguous: with A20 off, a read at 0xffffe takes 0xffffe, 0xfffff, 0 and 1. Such reads go
  // byte by byte through at().
  if ((masked & 0xfffff) <= 0xffffc && masked + 4 <= memory_size) {
    uint32_t value;
    std::memcpy(&value, &memory[masked], 4);
    return value;
  }
  return at(linear) | uint32_t(at(linear + 1)) << 8 | uint32_t(at(linear + 2)) << 16 | uint32_t(at(linear + 3)) << 24;
}

void pc::write32(uint32_t linear, uint32_t value) {
  uint32_t masked = a20 ? linear : linear & ~0x100000u;
  if ((masked & 0xfffff) <= 0xffffc && masked + 4 <= memory_size) {
    std::memcpy(&memory[masked], &value, 4);
    return;
  }
  // Bytes are stored as they are reached, so a write that runs off the end is partly done when
  // at() throws: at 0x10ffee with A20 on, two bytes land first.
  for (int i = 0; i < 4; ++i) at(linear + i) = uint8_t(value >> (8 * i));
}

uint16_t pc::read16(uint32_t linear) { return uint16_t(at(linear) | at(linear + 1) << 8); }

void pc::write16(uint32_t linear, uint16_t value) {
  at(linear) = uint8_t(value);
  at(linear + 1) = uint8_t(value >> 8);
}

void pc::write_bytes(uint32_t linear, const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) at(uint32_t(linear + i)) = bytes[i];
}

// Without a terminating zero the walk goes on until at() throws.
std::string pc::read_string(uint32_t linear) {
  std::string text;
  while (char c = char(at(linear++))) text.push_back(c);
  return text;
}

// A negative ah matches every function of the vector. The records are copies, so later calls do
// not change the result.
std::vector<bios_call_record> pc::calls(uint8_t vector, int ah) const {
  std::vector<bios_call_record> found;
  for (const bios_call_record& call : bios_calls)
    if (call.vector == vector && (ah < 0 || call.ah() == ah)) found.push_back(call);
  return found;
}

std::vector<port_access> pc::accesses(uint16_t port) const {
  std::vector<port_access> found;
  for (const port_access& access : port_log)
    if (access.port == port) found.push_back(access);
  return found;
}

// Resets only the linked variables. The visible_data block lies in the machine's own memory, so it
// starts clean only with a fresh pc.
void install(pc* machine) {
  installed = machine;
  reset_setup_variables();
}

pc& current() {
  if (!installed) throw std::logic_error("no simulated pc installed");
  return *installed;
}

void give_x86_64_cpu(pc& machine, const char* vendor, uint32_t family, uint32_t model) {
  cpuid_leaf leaf0{0xd, 0, 0, 0};
  put_vendor(leaf0, vendor);
  machine.cpuid[0] = leaf0;
  // Family goes to bits 11:8, the model's low digit to 7:4 and its high digit to 19:16. Family 6,
  // model 0x4f gives 0x406f0; the defaults give 0x6d0. The extended family stays 0, so family must
  // not exceed 15.
  uint32_t signature = (family & 0xf) << 8 | (model & 0xf) << 4 | (model & 0xf0) << 12;
  // fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36
  // clflush mmx fxsr sse sse2
  machine.cpuid[1] = {signature, 0, 0x80202001, 0x078bfbff};
  machine.cpuid[7] = {0, 0, 0, 0};
  machine.cpuid[0x80000000] = {0x80000008, 0, 0, 0};
  machine.cpuid[0x80000001] = {0, 0, 0x00000001, 0x20100800};  // lm nx syscall
}

}  // namespace realmode

// --- The setup program's privileged operations ----------------------------------

namespace boot::setup {

using realmode::current;

uint16_t read_cs() { return current().cs; }
uint16_t read_ds() { return current().ds; }
uint16_t read_fs() { return current().fs; }
uint16_t read_gs() { return current().gs; }
uint32_t read_stack_pointer() { return current().esp; }

namespace {
uint32_t linear(uint16_t segment, uint16_t offset) {
  // Every far access leaves its segment in FS, where read_fs() and later code can see it. The sum
  // can pass 1 MiB: 0xffff:0x0010 is 0x100000, which at() folds to 0 while A20 is off.
  current().fs = segment;
  return uint32_t(segment) * 16 + offset;
}
}  // namespace

uint8_t far_read8(uint16_t segment, uint16_t offset) { return current().at(linear(segment, offset)); }
uint16_t far_read16(uint16_t segment, uint16_t offset) { return current().read16(linear(segment, offset)); }
uint32_t far_read32(uint16_t segment, uint16_t offset) { return current().read32(linear(segment, offset)); }
void far_write8(uint16_t segment, uint16_t offset, uint8_t value) { current().at(linear(segment, offset)) = value; }
void far_write16(uint16_t segment, uint16_t offset, uint16_t value) {
  current().write16(linear(segment, offset), value);
}
void far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
  current().write32(linear(segment, offset), value);
}

uint8_t io_in8(uint16_t port) { return current().read_port(port); }
void io_out8(uint8_t value, uint16_t port) { current().write_port(realmode::port_op::out8, port, value); }
void io_out16(uint16_t value, uint16_t port) { current().write_port(realmode::port_op::out16, port, value); }

// The sub-leaf is ignored, and a leaf missing from the map answers with zeros.
void cpuid(uint32_t leaf, uint32_t, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  realmode::pc& machine = current();
  realmode::cpuid_leaf answer{};
  auto found = machine.cpuid.find(leaf);
  if (found != machine.cpuid.end()) answer = found->second;
  *eax = answer.eax;
  *ebx = answer.ebx;
  *ecx = answer.ecx;
  *edx = answer.edx;
}

uint64_t read_msr(uint32_t msr) {
  // Looking up with find() keeps a read from adding an entry to the map.
  auto found = current().msr.find(msr);
  return found == current().msr.end() ? 0 : found->second;
}

void write_msr(uint32_t msr, uint64_t value) {
  realmode::pc& machine = current();
  machine.msr[msr] = value;
  machine.msr_writes.push_back({msr, value});
  // The hook runs after the value is stored and logged, so it sees the new state and may replace
  // the stored value.
  if (machine.on_msr_write) machine.on_msr_write(machine, msr, value);
}

void x87_probe(uint16_t* status, uint16_t* control) {
  ++current().fpu_probes;
  *status = current().fpu_status;
  *control = current().fpu_control;
}

void cpu_relax() {}
void disable_interrupts() { ++current().cli_count; }

void halt_forever() {
  ++current().halts;
  // Throwing returns control to the test, where a real halt loop would hang it.
  throw realmode::halted{};
}

// The pointed-to record is copied, so the log outlives the caller's variable.
void load_idt(const descriptor_table_pointer* pointer) { current().idt_loads.push_back(*pointer); }
void load_gdt(const descriptor_table_pointer* pointer) { current().gdt_loads.push_back(*pointer); }
void call_far_routine(const uint32_t* far_pointer) { current().far_calls.push_back(*far_pointer); }

uint8_t* setup_segment_byte(uint32_t offset) {
  // The limit is one 64 KiB segment. Even with DS at 0xffff the last byte is 0x10ffef, still
  // inside memory.
  if (offset >= 0x10000) throw std::out_of_range("offset beyond the setup segment");
  return current().setup_bytes(offset);
}

uint16_t setup_offset_of(const void* object) {
  realmode::pc& machine = current();
  const uint8_t* base = machine.setup_bytes(0);
  const uint8_t* p = static_cast<const uint8_t*>(object);
  // Only what lies in the simulated setup segment has an address the BIOS or
  // the protected-mode part could use.
  if (p < base || p >= base + 0x10000) throw std::logic_error("address handed out of data outside the setup segment");
  // The check above makes the difference fit 16 bits; for visible() it is 0x4780.
  return uint16_t(p - base);
}

// The reference points into the installed pc at its current DS, so take it again after another
// install() or a change of DS.
visible_data& visible() { return *reinterpret_cast<visible_data*>(current().setup_bytes(realmode::visible_data_offset)); }

extern "C" void bios_call(uint8_t vector, const bios_call_frame* in, bios_call_frame* out) {
  realmode::pc& machine = current();
  // The BIOS changes a copy, so the record keeps the input intact even when in and out are the
  // same object. A call that throws is not recorded.
  bios_call_frame frame = *in;
  machine.answer_bios(vector, frame);
  // DS and ES come back equal to CS, as from the real routine.
  machine.bios_calls.push_back({vector, *in, frame});
  if (out) *out = frame;
}

extern "C" void protected_mode_switch(uint32_t entry_address, uint32_t block_address) {
  realmode::pc& machine = current();
  // Nothing after the switch runs; the exception carries the linear stack address, 0x1fff0 for the
  // default SS and ESP.
  throw realmode::entered_protected_mode{entry_address, block_address, uint32_t(machine.ss) * 16 + machine.esp};
}

}  // namespace boot::setup
