// Scripted, recording versions of the steps the boot flow hands work to (SEV
// status, memory protection, initrd, firmware data, graphics, quirks, the
// unaccepted-memory table). Linked in place of the image's own, whole files at
// a time, so a test can make each step fail and see the order of the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efi/efi_types.h"
#include "efi/initrd.h"
#include "fake_firmware.h"

namespace flow_doubles {

struct answers {
  uint64_t unsupported_snp_bits = 0;
  boot::efi::efi_status setup_5level_status = boot::efi::EFI_SUCCESS;
  // By call: the first and the second range; a missing entry is EFI_SUCCESS.
  std::vector<boot::efi::efi_status> unprotect_statuses;
  boot::efi::efi_status initrd_status = boot::efi::EFI_SUCCESS;
  std::optional<boot::efi::initrd_table_record> initrd;  // installed when set
  uint8_t secure_boot_mode = 0;
};

struct call {
  std::string name;
  std::vector<uint64_t> args;
  bool after_exit;  // boot services were gone when it ran
};

extern answers script;
extern std::vector<call> calls;
// Run by the unaccepted-memory preparation, the last step before the exit from
// boot services.
extern std::function<void()> before_exit;
// The firmware whose exit from boot services the calls are compared with.
extern const fake::firmware* firmware;

void reset(const fake::firmware* current);
std::vector<std::string> call_names();
const call* find_call(const std::string& name);

}  // namespace flow_doubles
