/*
 * Records the measurement and framebuffer calls in global vectors that tests inspect and must
 * clear between cases.
 */
#include "stub_recorders.h"

#include "efi/efi_types.h"
#include "efi/framebuffer_options.h"
#include "efi/tpm_measure.h"

namespace stub_recorders {

std::vector<measurement> measurements;
std::vector<std::string> framebuffer_options;
uint64_t measurement_status = boot::efi::EFI_UNSUPPORTED;

void clear() {
  measurements.clear();
  framebuffer_options.clear();
  // Undoes a status scripted by an earlier test.
  measurement_status = boot::efi::EFI_UNSUPPORTED;
}

}  // namespace stub_recorders

namespace boot::efi {

efi_status tpm_measure_tagged_data(uint64_t address, uint64_t size, uint32_t event_index) {
  stub_recorders::measurements.push_back({address, size, event_index});
  return stub_recorders::measurement_status;
}

// Stores a copy, so the entry outlives the caller's buffer; text must not be null.
void parse_framebuffer_options(const char* text) { stub_recorders::framebuffer_options.push_back(text); }

}  // namespace boot::efi
