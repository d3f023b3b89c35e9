// The SNP CPUID page and the loader's copy of it, and CPUID answers through
// the hypervisor (the MSR protocol or the GHCB page).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "arch/control_registers.h"
#include "vc_context.h"

namespace boot {

struct cpuid_leaf_record {
  uint32_t leaf, subleaf, eax, ebx, ecx, edx;
};

struct cpuid_table_entry {
  uint32_t leaf;
  uint32_t subleaf;
  uint64_t xcr0_in;
  uint64_t xss_in;
  uint32_t eax, ebx, ecx, edx;
  uint8_t reserved[8];
};
static_assert(sizeof(cpuid_table_entry) == 48);

inline constexpr uint32_t cpuid_table_capacity = 64;

// The first leaf of each CPUID range; its EAX is the range's highest leaf.
inline constexpr uint32_t cpuid_standard_base = 0x00000000;
inline constexpr uint32_t cpuid_hypervisor_base = 0x40000000;
inline constexpr uint32_t cpuid_extended_base = 0x80000000;

// IA32_XSS: the supervisor state components enabled for XSAVES.
inline constexpr uint32_t msr_xss = 0xda0;

// XCR0 as CPUID answers depend on it: 1 (x87 only) while XSAVE is off.
inline uint64_t enabled_xcr0() { return (arch::read_cr4() & arch::cr4_osxsave) ? arch::xgetbv(0) : 1; }

struct cpuid_table {
  uint32_t count;
  uint8_t reserved[12];
  cpuid_table_entry entries[cpuid_table_capacity];
};
static_assert(sizeof(cpuid_table) == 0xc10);
static_assert(offsetof(cpuid_table, entries) == 0x10);

extern "C" {
extern cpuid_table cpuid_table_copy;
extern uint32_t cpuid_std_max;
extern uint32_t cpuid_hyp_max;
extern uint32_t cpuid_ext_max;
}

// Errors, as negative errno values.
inline constexpr int cpuid_no_table = -95;
inline constexpr int cpuid_inconsistent = -22;
inline constexpr int cpuid_hv_failed = -5;

// Fills the record's registers with the hypervisor's answer, or ends the boot.
using cpuid_callback = void (*)(void* context, cpuid_leaf_record* record);

// Whether SUBLEAF selects a different answer for LEAF.
bool cpuid_leaf_has_subleaves(uint32_t leaf);
int cpuid_from_table(cpuid_callback callback, void* context, cpuid_leaf_record* record);
const cpuid_table* cpuid_table_address();

struct ghcb_cpuid_context {
  uint8_t* ghcb;
  vc_context* ctx;
};

int ghcb_msr_cpuid_leaf(cpuid_leaf_record* record);
void cpuid_callback_msr(void* context, cpuid_leaf_record* record);
void cpuid_callback_ghcb(void* context, cpuid_leaf_record* record);

}  // namespace boot
