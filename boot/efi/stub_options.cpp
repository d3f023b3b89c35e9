#include "efi/stub_options.h"

#include "decompressor/memory.h"
#include "decompressor/option_parse.h"
#include "efi/boot_services.h"
#include "efi/framebuffer_options.h"
#include "efi/stub_console.h"

namespace boot::efi {

namespace {

constexpr int32_t quiet_stub_loglevel = 1;
constexpr int32_t debug_stub_loglevel = 10;
constexpr char framebuffer_prefix[] = "efifb:";
constexpr uint64_t framebuffer_prefix_length = sizeof framebuffer_prefix - 1;

bool is(const char* param, const char* name) { return strcmp(param, name) == 0; }

// Each "efi" list sets nochunk and nosoftreserve afresh; the DMA and log items
// change their flag only when present, "no_disable_early_pci_dma" last.
void apply_efi_items(const char* list) {
  stub_nochunk = option_list_contains(list, "nochunk");
  stub_nosoftreserve = option_list_contains(list, "nosoftreserve");
  if (option_list_contains(list, "disable_early_pci_dma")) stub_disable_pci_dma = 1;
  if (option_list_contains(list, "no_disable_early_pci_dma")) stub_disable_pci_dma = 0;
  if (option_list_contains(list, "debug")) stub_loglevel = debug_stub_loglevel;
}

void apply_option(const char* param, const char* value) {
  if (is(param, "nokaslr")) {
    stub_nokaslr = 1;
  } else if (is(param, "quiet")) {
    stub_loglevel = quiet_stub_loglevel;
  } else if (is(param, "noinitrd")) {
    stub_noinitrd = 1;
  } else if (is(param, "no5lvl")) {
    stub_no5lvl = 1;
  } else if (value == nullptr) {
    // The remaining options mean nothing without a value.
  } else if (is(param, "mem_encrypt")) {
    if (option_list_contains(value, "on"))
      stub_mem_encrypt = 1;
    else if (option_list_contains(value, "off"))
      stub_mem_encrypt = -1;
  } else if (is(param, "efi")) {
    apply_efi_items(value);
  } else if (is(param, "video") && strncmp(value, framebuffer_prefix, framebuffer_prefix_length) == 0) {
    parse_framebuffer_options(value + framebuffer_prefix_length);
  }
}

}  // namespace

efi_status scan_stub_options(const char* text) {
  if (text == nullptr) return EFI_SUCCESS;
  // next_arg takes its text apart, and the command line must stay as it is.
  uint64_t length = strnlen(text, stub_option_scan_limit);
  uint64_t copy_address;
  efi_status status = efi_allocate_pool(EfiLoaderData, length + 1, &copy_address);
  if (status != EFI_SUCCESS) return status;
  char* copy = reinterpret_cast<char*>(copy_address);
  memcpy(copy, text, length);
  copy[length] = '\0';

  for (char* position = skip_spaces(copy); *position != '\0';) {
    char* param;
    char* value;
    position = next_arg(position, &param, &value);
    if (value == nullptr && is(param, "--")) break;  // the rest belongs to init
    apply_option(param, value);
  }

  efi_free_pool(copy_address);
  return EFI_SUCCESS;
}

}  // namespace boot::efi
