/*
 * Answers the boot flow's calls from a script and logs most of them, so a test can steer each step
 * and then inspect the order. A test calls reset, fills in script, runs the flow and reads calls.
 * All state is global and shared by the doubles, so without a reset one test's answers and log
 * would leak into the next.
 */
#include "boot_flow_doubles.h"

#include "efi/firmware_data.h"
#include "efi/firmware_quirks.h"
#include "efi/framebuffer.h"
#include "efi/memory_protection.h"
#include "efi/unaccepted_table.h"
#include "sev/sev_status.h"

namespace flow_doubles {

answers script;
std::vector<call> calls;
std::function<void()> before_exit;
const fake::firmware* firmware = nullptr;

// Keeps only the pointer, so the firmware must outlive the calls made against it.
void reset(const fake::firmware* current) {
  script = answers{};
  calls.clear();
  before_exit = nullptr;
  firmware = current;
}

std::vector<std::string> call_names() {
  std::vector<std::string> names;
  for (const call& c : calls) names.push_back(c.name);
  return names;
}

// Returns the first match. The pointer goes into calls and may dangle once another call is
// recorded.
const call* find_call(const std::string& name) {
  for (const call& c : calls)
    if (c.name == name) return &c;
  return nullptr;
}

namespace {

void record(const char* name, std::vector<uint64_t> args = {}) {
  // The exit state is sampled now, at the time of the call; without a firmware it counts as not
  // exited.
  calls.push_back({name, std::move(args), firmware != nullptr && firmware->boot_services_exited()});
}

bool all_zero(const void* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (static_cast<const uint8_t*>(bytes)[i] != 0) return false;
  return true;
}

}  // namespace

}  // namespace flow_doubles

using flow_doubles::record;
using flow_doubles::script;

namespace boot {

uint64_t sev_read_status_msr() { return script.unsupported_snp_bits ? 0x4 : 0; }
uint64_t snp_unsupported_status_bits(uint64_t) { return script.unsupported_snp_bits; }

efi::efi_status prepare_unaccepted_table(uint32_t, const efi::boot_memory_map*) {
  // The hook runs here without a log entry, so calls does not show this step.
  if (flow_doubles::before_exit) flow_doubles::before_exit();
  return efi::EFI_SUCCESS;
}
void note_unaccepted_range(uint64_t, uint64_t) {}

}  // namespace boot

namespace boot::efi {

efi_status efi_setup_5level_paging() {
  record("efi_setup_5level_paging");
  return script.setup_5level_status;
}

efi_status unprotect_exec_range(uint64_t start, uint64_t size) {
  size_t index = 0;
  // Counts the earlier calls before this one is recorded; counting afterwards would make the first
  // call read the second answer.
  for (const auto& c : flow_doubles::calls) index += c.name == "unprotect_exec_range";
  record("unprotect_exec_range", {start, size});
  return index < script.unprotect_statuses.size() ? script.unprotect_statuses[index] : EFI_SUCCESS;
}

void switch_paging_depth() { record("switch_paging_depth"); }

efi_status acquire_initrd(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                          initrd_table_record** record_out) {
  // Static, because the caller keeps the pointer after the return. A later call with a scripted
  // record overwrites it.
  static initrd_table_record installed;
  record("acquire_initrd", {loaded_image, soft_limit, hard_limit});
  if (script.initrd && record_out) {
    installed = *script.initrd;
    *record_out = &installed;
  }
  return script.initrd_status;
}

uint8_t probe_secure_boot() {
  record("probe_secure_boot");
  return script.secure_boot_mode;
}

efi_status publish_random_seed() {
  record("publish_random_seed");
  return EFI_NOT_FOUND;
}

void publish_tpm_event_log() { record("publish_tpm_event_log"); }

// Records the two areas and whether the flow had cleared them.
efi_status configure_framebuffer(screen_info* screen, uint8_t* edid) {
  // Must be evaluated on entry; tests find the result as the third argument, 1 for cleared.
  bool cleared = flow_doubles::all_zero(screen, sizeof *screen) && flow_doubles::all_zero(edid, 128);
  record("configure_framebuffer", {reinterpret_cast<uint64_t>(screen), reinterpret_cast<uint64_t>(edid), cleared});
  return EFI_NOT_FOUND;
}

void preserve_pci_roms(boot_params* block) { record("preserve_pci_roms", {reinterpret_cast<uint64_t>(block)}); }
void collect_apple_device_properties(boot_params* block) {
  record("collect_apple_device_properties", {reinterpret_cast<uint64_t>(block)});
}
void announce_os_to_apple_firmware() { record("announce_os_to_apple_firmware"); }

}  // namespace boot::efi
