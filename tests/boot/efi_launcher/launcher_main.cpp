// The .compat launcher: a 32-bit EFI application that loads the image from its
// own volume and enters it through the .compat record, as 32-bit firmware that
// honours the record would (Debian's ia32 firmware refuses an x86-64 image). The
// image runs with the launcher's handle, so its load options are the launcher's.
//
// On a processor with long mode the entry does not return: the image exits to
// the firmware itself. Without long mode it returns a status, which the launcher
// reports together with the state of the callee-saved registers, and passes on.
#include <stdint.h>

#include "compat_call.h"
#include "firmware.h"
#include "message.h"
#include "pe_image.h"

namespace launcher {

namespace {

using boot::efi::efi_loaded_image_32;
using boot::efi::efi_system_table_32;

constexpr char16_t IMAGE_PATH[] = u"\\zemri.efi";
constexpr uint32_t PAGE_SIZE = 4096;
constexpr uint32_t FILE_INFO_BUFFER = 512;

struct launch {
  void* image_handle;
  const efi_system_table_32& system_table;
  boot_services services;

  void say(const message& line) const { console_write(system_table, line.text); }

  efi_status32 fail(const char* what, efi_status32 status = EFI_LOAD_ERROR) const {
    say(message().add("compat-launcher: error: ").add(what).add(" (status ").hex(status).add(")\r\n"));
    return failed(status) ? status : EFI_LOAD_ERROR;
  }

  // The image file from the launcher's own volume, in a pool buffer.
  efi_status32 read_image_file(uint8_t** file, uint32_t* file_size) const {
    void* interface = nullptr;
    efi_status32 status = services.handle_protocol(image_handle, &boot::efi::EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    if (failed(status)) return fail("no loaded-image protocol", status);
    auto* own = static_cast<const efi_loaded_image_32*>(interface);
    status = services.handle_protocol(reinterpret_cast<void*>(own->device_handle),
                                      &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
    if (failed(status)) return fail("no file system on the launcher's device", status);
    auto* volume = static_cast<efi_simple_file_system*>(interface);
    efi_file* root = nullptr;
    status = volume->open_volume(volume, &root);
    if (failed(status)) return fail("cannot open the volume", status);
    efi_file* image = nullptr;
    status = root->open(root, &image, IMAGE_PATH, EFI_FILE_MODE_READ, 0);
    root->close(root);
    if (failed(status)) return fail("cannot open \\zemri.efi", status);

    alignas(8) uint8_t info[FILE_INFO_BUFFER];
    uint32_t info_size = sizeof(info);
    status = image->get_info(image, &EFI_FILE_INFO_ID, &info_size, info);
    uint64_t size = reinterpret_cast<const efi_file_info_head*>(info)->file_size;
    if (!failed(status) && (size == 0 || size >= 0x80000000u)) status = EFI_LOAD_ERROR;
    if (!failed(status)) status = services.allocate_pool(boot::efi::EfiLoaderData, uint32_t(size), &interface);
    if (failed(status)) {
      image->close(image);
      return fail("cannot size or buffer \\zemri.efi", status);
    }
    *file = static_cast<uint8_t*>(interface);
    *file_size = uint32_t(size);
    for (uint32_t done = 0; !failed(status) && done < *file_size;) {
      uint32_t chunk = *file_size - done;
      status = image->read(image, &chunk, *file + done);
      if (!failed(status) && chunk == 0) status = EFI_LOAD_ERROR;  // shorter than its size
      done += chunk;
    }
    image->close(image);
    if (failed(status)) {
      services.free_pool(*file);
      return fail("cannot read \\zemri.efi", status);
    }
    return EFI_SUCCESS;
  }

  void report_return(efi_status32 status, const callee_saved& seen) const {
    const callee_saved& want = CALLEE_SAVED_PATTERNS;
    message line;
    line.add("compat-launcher: entry returned ").hex(status);
    message changed;
    if (seen.ebx != want.ebx) changed.add(" EBX");
    if (seen.esi != want.esi) changed.add(" ESI");
    if (seen.edi != want.edi) changed.add(" EDI");
    if (seen.ebp != want.ebp) changed.add(" EBP");
    if (seen.esp_after != seen.esp_before) changed.add(" ESP");
    if (changed.length == 0) line.add(", callee-saved registers intact");
    else line.add(", callee-saved registers changed:").add(changed.text);
    say(line.add("\r\n"));
  }

  efi_status32 run() const {
    uint8_t* file = nullptr;
    uint32_t file_size = 0;
    efi_status32 status = read_image_file(&file, &file_size);
    if (failed(status)) return status;

    pe_layout layout;
    if (const char* complaint = read_pe_layout(file, file_size, &layout)) {
      services.free_pool(file);
      return fail(complaint);
    }
    uint32_t pages = (layout.size_of_image + PAGE_SIZE - 1) / PAGE_SIZE;
    uint64_t address = 0;
    status = services.allocate_pages(boot::efi::AllocateAnyPages, boot::efi::EfiLoaderCode, pages, &address);
    if (failed(status)) {
      services.free_pool(file);
      return fail("cannot allocate SizeOfImage", status);
    }
    auto* base = reinterpret_cast<uint8_t*>(uint32_t(address));
    for (uint32_t i = 0; i < pages * PAGE_SIZE; ++i) base[i] = 0;
    place_sections(file, layout, base);
    services.free_pool(file);

    const char* complaint = nullptr;
    uint32_t entry = find_compat_entry(base, layout, &complaint);
    if (entry == 0) {
      services.free_pages(address, pages);
      return fail(complaint);
    }
    say(message().add("compat-launcher: image at ").hex(uint32_t(address)).add(", entering .compat entry at RVA ")
            .hex(entry).add("\r\n"));
    callee_saved seen;
    status = call_compat_entry(uint32_t(address) + entry, image_handle, const_cast<efi_system_table_32*>(&system_table),
                               &seen);
    report_return(status, seen);
    services.free_pages(address, pages);
    return status;
  }
};

}  // namespace

extern "C" efi_status32 launcher_main(void* image_handle, const efi_system_table_32* system_table) {
  launch launcher{image_handle, *system_table, find_boot_services(*system_table)};
  return launcher.run();
}

}  // namespace launcher
