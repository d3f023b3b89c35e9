// The check that a new top-level table maps memory with the encryption the
// current tables use: a random word written now must read back unchanged once
// the new table is loaded.
#include "arch/control_registers.h"
#include "arch/cpuid.h"
#include "arch/paging.h"
#include "sev/sev_guest.h"

namespace boot {

uint64_t check_encryption_bit(uint64_t new_top) {
  if (sme_me_mask == 0 || guest_encryption_status == 0) return new_top;

  // Without global pages, loading CR3 flushes every translation, so the read
  // below walks the new tables.
  uint64_t cr4 = arch::read_cr4();
  arch::write_cr4(cr4 & ~arch::cr4_global_pages);

  uint64_t value;
  while (!arch::rdrand64(&value)) {
  }
  volatile uint64_t* word = &cbit_probe_word;
  *word = value;

  uint64_t old_top = arch::read_cr3();
  arch::write_cr3(new_top);
  uint64_t seen = *word;
  arch::write_cr3(old_top);
  arch::write_cr4(cr4);

  // The new tables would hand out ciphertext: not even an exception handler
  // may run on them.
  if (seen != value) arch::halt_on_unmapped_stack();
  return new_top;
}

}  // namespace boot
