#include "efi/stub_placement.h"

#include "boot/boot_params.h"
#include "decompressor/char_class.h"
#include "decompressor/memory.h"
#include "decompressor/payload.h"
#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/stub_console.h"
#include "efi/stub_globals.h"
#include "kaslr/boot_random.h"

namespace boot::efi {

const char* kaslr_disabling_option;

namespace {

// NUL-separated and ended by an empty text: laid out without a pointer table.
constexpr char disabling_option_texts[] = "mem=\0memmap=\0hugepages=\0";

// The kernel mapping's first GiB above the default base holds the whole image.
constexpr uint64_t virtual_window = 0x3f000000;
constexpr uint64_t virtual_alignment = 0x200000;

// UEFI 2.0: the revision word holds major << 16 | minor.
constexpr uint32_t uefi_revision_2_0 = 0x20000;
// Compared with its terminating zero: 20 UTF-16 units, 40 bytes.
constexpr char16_t ami_vendor[] = u"American Megatrends";
static_assert(sizeof(ami_vendor) == 40);

constexpr uint64_t seed_physical_half = 0xffffffffull;

bool starts_a_word(const char* line, const char* at) { return at == line || is_space(at[-1]); }

bool holds_as_word(const char* line, const char* text) {
  for (const char* at = strstr(line, text); at != nullptr; at = strstr(at + 1, text))
    if (starts_a_word(line, at)) return true;
  return false;
}

}  // namespace

void scan_kaslr_disabling_options(const char* command_line) {
  kaslr_disabling_option = nullptr;
  if (command_line == nullptr) return;
  for (const char* text = disabling_option_texts; *text != '\0'; text += strlen(text) + 1) {
    if (holds_as_word(command_line, text)) {
      kaslr_disabling_option = text;
      return;
    }
  }
}

efi_status rng_protocol_fill(uint64_t size, void* buffer) {
  uint64_t protocol = 0;
  efi_status status = efi_locate_protocol(EFI_RNG_PROTOCOL_GUID, &protocol);
  if (efi_failed(status)) return status;
  if (protocol == 0) return EFI_NOT_FOUND;
  uint64_t get_rng = protocol_slot(protocol, static_cast<uint32_t>(rng_protocol_slot::get_rng));
  // A NULL algorithm asks for the firmware's default one.
  if (firmware_native()) return native_call(get_rng, protocol, uint64_t(0), size, address_of(buffer));
  return thunk_call(get_rng, low_word(protocol), 0u, low_word(size), low_word(address_of(buffer)));
}

uint64_t randomized_virtual_base(uint64_t seed, uint64_t image_span) {
  if (image_span >= virtual_window) return kernel_load_address;
  uint64_t offset = ((virtual_window - image_span) * (seed >> 32)) >> 32;
  return (offset + kernel_load_address) & ~(virtual_alignment - 1);
}

bool old_ami_firmware() {
  // The revision is the header's u32 in both layouts.
  const auto* header = reinterpret_cast<const efi_table_header*>(stub_system_table);
  if (header->revision > uefi_revision_2_0) return false;
  uint64_t vendor = EFI_WORD(stub_system_table, efi_system_table, firmware_vendor);
  if (vendor == 0) return false;
  // Unit by unit, so that a shorter vendor text is not read past its end.
  const auto* text = reinterpret_cast<const char16_t*>(vendor);
  for (size_t i = 0; i < sizeof(ami_vendor) / sizeof(ami_vendor[0]); ++i)
    if (text[i] != ami_vendor[i]) return false;
  return true;
}

kernel_placement choose_kernel_placement(boot_params* block) {
  uint64_t seed = 0;
  // Without the protocol (or when it fails) boot_random alone supplies entropy.
  rng_protocol_fill(sizeof(seed), &seed);
  seed ^= boot_random("EFI");

  kernel_placement placement;
  placement.virtual_base = randomized_virtual_base(seed, kernel_image_span);

  if (old_ami_firmware()) {
    stub_log(STUB_LOG_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
    seed &= ~seed_physical_half;
  } else if (kaslr_disabling_option != nullptr) {
    stub_log(STUB_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
             kaslr_disabling_option);
    seed &= ~seed_physical_half;
  }
  // The virtual base is random even when the physical address is not.
  block->header_copy.load_mode_flags |= load_flag_randomized;
  placement.seed = seed;
  return placement;
}

}  // namespace boot::efi
