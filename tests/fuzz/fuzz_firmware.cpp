/*
 * Plays the boot services, console and loaded-image record of a 64-bit UEFI system through static
 * tables whose slots hold host function addresses. reset() fills the tables and publishes them in
 * stub_system_table, so it must run before the code under test calls the firmware. Those calls
 * then land in the handlers here, which share the set of live pool blocks, the transcript and a
 * one-shot failure flag. Misuse ends in fault(), which aborts, while a leaked block shows up only
 * at the next reset().
 */
#include "fuzz_firmware.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "efi/efi_types.h"
#include "efi/firmware_call.h"
#include "efi/stub_globals.h"

namespace fuzz_firmware {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz firmware: %s\n", what);
  std::abort();
}

namespace {

using namespace boot::efi;

std::set<uint64_t> live_blocks;
std::string transcript;
bool failing_allocation;

efi_status __attribute__((ms_abi)) allocate_pool(uint64_t type, uint64_t size, uint64_t buffer) {
  if (type != EfiLoaderData) fault("pool memory of an unexpected type");
  if (buffer == 0) fault("AllocatePool without a result pointer");
  if (failing_allocation) {
    // Cleared before returning, so one request fails one allocation and the next succeeds.
    failing_allocation = false;
    return EFI_OUT_OF_RESOURCES;
  }
  // A request for 0 bytes still gets a block of its own, which has to be freed like the others.
  uint64_t block = reinterpret_cast<uint64_t>(std::malloc(size == 0 ? 1 : size));
  live_blocks.insert(block);
  *reinterpret_cast<uint64_t*>(buffer) = block;
  return EFI_SUCCESS;
}

efi_status __attribute__((ms_abi)) free_pool(uint64_t buffer) {
  // Erasing first catches a double free or a foreign pointer before it reaches std::free.
  if (live_blocks.erase(buffer) == 0) fault("FreePool of a block that is not allocated");
  std::free(reinterpret_cast<void*>(buffer));
  return EFI_SUCCESS;
}

uint64_t console_protocol[uint32_t(text_output_slot::mode) + 1];

efi_status __attribute__((ms_abi)) output_string(uint64_t self, uint64_t text) {
  if (self != reinterpret_cast<uint64_t>(console_protocol)) fault("OutputString on another protocol");
  // Works per 16-bit unit, so a surrogate pair becomes two '?'.
  for (auto* unit = reinterpret_cast<const char16_t*>(text); *unit != 0; ++unit)
    transcript += *unit < 0x80 ? char(*unit) : '?';
  return EFI_SUCCESS;
}

// Every other slot faults when called.
efi_status __attribute__((ms_abi)) unmodelled() { fault("a service this firmware does not model"); }

// The service slots follow the table header, so each index is shifted by the header's size in
// 8-byte words.
constexpr uint32_t header_words = sizeof(efi_table_header) / 8;
uint64_t boot_services[header_words + uint32_t(boot_service::count)];
efi_system_table_64 system_table;
efi_loaded_image_64 image;

}  // namespace

void reset() {
  if (!live_blocks.empty()) fault("a pool block was never freed");
  transcript.clear();
  failing_allocation = false;
  // Fills everything first; the modelled services then replace their own slots, so this order
  // matters.
  for (uint64_t& slot : boot_services) slot = reinterpret_cast<uint64_t>(&unmodelled);
  boot_services[header_words + uint32_t(boot_service::allocate_pool)] = reinterpret_cast<uint64_t>(&allocate_pool);
  boot_services[header_words + uint32_t(boot_service::free_pool)] = reinterpret_cast<uint64_t>(&free_pool);
  for (uint64_t& slot : console_protocol) slot = reinterpret_cast<uint64_t>(&unmodelled);
  console_protocol[uint32_t(text_output_slot::output_string)] = reinterpret_cast<uint64_t>(&output_string);
  system_table = {};
  system_table.header.signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table.boot_services = reinterpret_cast<uint64_t>(boot_services);
  system_table.con_out = reinterpret_cast<uint64_t>(console_protocol);
  image = {};
  stub_system_table = reinterpret_cast<uint64_t>(&system_table);
}

}  // namespace fuzz_firmware

// This firmware is 64-bit only: the thunk is never taken.
extern "C" uint32_t call_firmware_32(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                     uint32_t) {
  fuzz_firmware::fault("a call through the 32-bit thunk");
}

namespace fuzz_firmware {

// Returns the live transcript, not a copy: later output and clearing show through the reference.
const std::string& console_text() { return transcript; }
void clear_console() { transcript.clear(); }
efi_loaded_image_64& loaded_image() { return image; }
void fail_next_allocation() { failing_allocation = true; }

}  // namespace fuzz_firmware
