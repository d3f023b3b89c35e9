// CPUID answers from the loader's copy of the SNP CPUID page. The page fixes
// what the guest may see; the few values that depend on the running processor
// (APIC identifiers) or on the guest's own control registers are patched in.
#include "sev/cpuid_table.h"

#include "arch/control_registers.h"
#include "arch/msr.h"
#include "boot/sections.h"

namespace boot {

extern "C" {
// Filled by the detection before the head code moves the loader.
SURVIVES_COPY cpuid_table cpuid_table_copy = {};
SURVIVES_COPY uint32_t cpuid_std_max = 0;
SURVIVES_COPY uint32_t cpuid_hyp_max = 0;
SURVIVES_COPY uint32_t cpuid_ext_max = 0;
}

namespace {

constexpr uint32_t leaf_features = 0x1;
constexpr uint32_t leaf_extended_features = 0x7;
constexpr uint32_t leaf_topology = 0xb;
constexpr uint32_t leaf_xsave = 0xd;
constexpr uint32_t leaf_amd_topology = 0x8000001e;

constexpr uint32_t xsave_legacy_and_header_size = 0x240;
constexpr uint32_t xsave_first_extended_feature = 2;
constexpr uint32_t xsave_max_feature = 63;
constexpr uint32_t xsave_subleaf1_xsavec = 1u << 1;
constexpr uint32_t xsave_subleaf1_xsaves = 1u << 3;

uint32_t entry_count() {
  uint32_t count = cpuid_table_copy.count;
  return count < cpuid_table_capacity ? count : cpuid_table_capacity;
}

bool osxsave_enabled() { return arch::read_cr4() & arch::cr4_osxsave; }

// The size answers of XSAVE leaf sub-leaves 0 and 1 depend on XCR0 and XSS; the
// page holds them only for the smallest state (x87, or x87 and SSE).
bool entry_matches(const cpuid_table_entry& entry, const cpuid_leaf_record& record) {
  if (entry.leaf != record.leaf) return false;
  if (!cpuid_leaf_has_subleaves(record.leaf)) return true;
  if (entry.subleaf != record.subleaf) return false;
  if (record.leaf == leaf_xsave && entry.subleaf <= 1)
    return (entry.xcr0_in == 1 || entry.xcr0_in == 3) && entry.xss_in == 0;
  return true;
}

bool within_table_ranges(uint32_t leaf) {
  if (leaf <= cpuid_std_max) return true;
  if (leaf >= cpuid_hypervisor_base && leaf <= cpuid_hyp_max) return true;
  return leaf >= cpuid_extended_base && leaf <= cpuid_ext_max;
}

// The hypervisor's answer for the same request, starting from what is known so far.
cpuid_leaf_record hypervisor_copy(cpuid_callback callback, void* context,
                                  const cpuid_leaf_record& record, uint32_t subleaf) {
  cpuid_leaf_record copy = record;
  copy.subleaf = subleaf;
  callback(context, &copy);
  return copy;
}

// The XSAVE area size for the enabled features: the largest end of a
// component in the standard format, the sum of the components in the
// compacted one.
int xsave_area_size(const cpuid_leaf_record& record, uint32_t* size_out) {
  uint64_t features = enabled_xcr0();
  bool compacted = false;
  if (record.subleaf == 1) {
    if (record.eax & xsave_subleaf1_xsaves) {
      features |= arch::read_msr(msr_xss);
      compacted = true;
    } else if (record.eax & xsave_subleaf1_xsavec) {
      compacted = true;
    } else {
      return cpuid_inconsistent;
    }
  }

  // Wide enough that no sum of 32-bit sizes wraps round to a small area.
  uint64_t size = xsave_legacy_and_header_size;
  uint64_t counted = 0;
  for (uint32_t i = 0; i < entry_count(); ++i) {
    const cpuid_table_entry& entry = cpuid_table_copy.entries[i];
    if (entry.leaf != leaf_xsave) continue;
    uint32_t n = entry.subleaf;
    if (n < xsave_first_extended_feature || n > xsave_max_feature) continue;
    uint64_t bit = 1ull << n;
    if (!(features & bit) || (counted & bit)) continue;
    counted |= bit;
    if (compacted) {
      size += entry.eax;
    } else if (uint64_t(entry.ebx) + entry.eax > size) {
      size = uint64_t(entry.ebx) + entry.eax;
    }
  }

  uint64_t needed = features & ~((1ull << xsave_first_extended_feature) - 1);
  if ((needed & ~counted) != 0 || size == 0 || size > UINT32_MAX) return cpuid_inconsistent;
  *size_out = uint32_t(size);
  return 0;
}

int post_process(cpuid_callback callback, void* context, cpuid_leaf_record* record) {
  switch (record->leaf) {
    case leaf_features: {
      cpuid_leaf_record copy = hypervisor_copy(callback, context, *record, record->subleaf);
      constexpr uint32_t initial_apic_id = 0xff000000;
      constexpr uint32_t local_apic = 1u << 9;
      record->ebx = (record->ebx & ~initial_apic_id) | (copy.ebx & initial_apic_id);
      record->edx = (record->edx & ~local_apic) | (copy.edx & local_apic);
      if (osxsave_enabled()) record->ecx |= 1u << 27;
      return 0;
    }
    case leaf_extended_features: {
      constexpr uint32_t ospke = 1u << 4;
      record->ecx &= ~ospke;
      if (arch::read_cr4() & arch::cr4_pke) record->ecx |= ospke;
      return 0;
    }
    case leaf_topology:
      // Every sub-leaf reports the same x2APIC identifier.
      record->edx = hypervisor_copy(callback, context, *record, 0).edx;
      return 0;
    case leaf_xsave: {
      if (record->subleaf > 1) return 0;
      uint32_t size;
      int result = xsave_area_size(*record, &size);
      if (result != 0) return result;
      record->ebx = size;
      return 0;
    }
    case leaf_amd_topology: {
      cpuid_leaf_record copy = hypervisor_copy(callback, context, *record, record->subleaf);
      record->eax = copy.eax;
      record->ebx = (record->ebx & ~0xffu) | (copy.ebx & 0xff);
      record->ecx = (record->ecx & ~0xffu) | (copy.ecx & 0xff);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace

bool cpuid_leaf_has_subleaves(uint32_t leaf) {
  // Bit n stands for leaf n, from leaf 4 to leaf 0x24.
  constexpr uint64_t standard_leaves_with_subleaves = 0x18e195a890;
  if (leaf >= 4 && leaf <= 0x24) return (standard_leaves_with_subleaves >> leaf) & 1;
  return leaf == 0x8000001d;
}

int cpuid_from_table(cpuid_callback callback, void* context, cpuid_leaf_record* record) {
  uint32_t count = entry_count();
  if (count == 0) return cpuid_no_table;

  for (uint32_t i = 0; i < count; ++i) {
    const cpuid_table_entry& entry = cpuid_table_copy.entries[i];
    if (!entry_matches(entry, *record)) continue;
    record->eax = entry.eax;
    record->ebx = entry.ebx;
    record->ecx = entry.ecx;
    record->edx = entry.edx;
    return post_process(callback, context, record);
  }

  record->eax = record->ebx = record->ecx = record->edx = 0;
  // A leaf beyond every range the page covers does not exist for the guest.
  if (!within_table_ranges(record->leaf)) return 0;
  return post_process(callback, context, record);
}

const cpuid_table* cpuid_table_address() { return &cpuid_table_copy; }

}  // namespace boot
