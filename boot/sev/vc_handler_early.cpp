// The communication-exception handler of the time before the GHCB page
// exists: CPUID only, answered from the SNP CPUID table or through the GHCB
// MSR protocol. It runs in the image as loaded and writes no global state.
#include "sev/cpuid_table.h"
#include "sev/paging_hooks.h"
#include "sev/sev_detect.h"
#include "sev/vc_handlers.h"

namespace boot {

extern "C" void vc_handler_early(boot_regs* regs, uint64_t exit_code) {
  const auto* ip = reinterpret_cast<const uint8_t*>(regs->rip);
  // The second byte is looked at only once the first is CPUID's.
  if (exit_code != exit_cpuid || ip[0] != 0x0f || ip[1] != 0xa2) vc_terminate();

  cpuid_leaf_record record{uint32_t(regs->rax), uint32_t(regs->rcx), 0, 0, 0, 0};
  int result = cpuid_from_table(cpuid_callback_msr, nullptr, &record);
  if (result == cpuid_no_table) result = ghcb_msr_cpuid_leaf(&record);
  if (result != 0) vc_terminate();

  regs->rax = record.eax;
  regs->rbx = record.ebx;
  regs->rcx = record.ecx;
  regs->rdx = record.edx;

  // The hypervisor must not talk the guest out of SEV: detection relies on
  // these two answers.
  if (record.leaf == cpuid_extended_base && record.eax < cpuid_sev_leaf) vc_terminate();
  if (record.leaf == cpuid_sev_leaf && (record.eax & sev_leaf_sev_supported) == 0) vc_terminate();

  regs->rip += 2;
}

}  // namespace boot
