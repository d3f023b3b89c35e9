// The files named by "initrd=" options in the image's load options, read one
// after the other into one page allocation.
#include <stddef.h>

#include "decompressor/memory.h"
#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/firmware_memory.h"
#include "efi/initrd.h"
#include "efi/load_options.h"
#include "efi/stub_console.h"
#include "efi/stub_options.h"

namespace boot::efi {

uint64_t text_to_path_protocol;

namespace {

constexpr uint32_t name_units = 256;
constexpr uint64_t page_mask = 0xfff;

// GetInfo writes the file's own name over the name buffer behind the header.
struct file_info_buffer {
  efi_file_info info;
  char16_t name[name_units];
};
static_assert(sizeof(file_info_buffer) == 592);
static_assert(offsetof(file_info_buffer, name) == sizeof(efi_file_info));

uint16_t unit_at(uint64_t text, uint64_t index) {
  uint16_t unit;
  memcpy(&unit, reinterpret_cast<const void*>(text + 2 * index), sizeof unit);
  return unit;
}

// Returns the new device path (not a status); 0 when the text is no path.
uint64_t convert_text_to_device_path(uint64_t protocol, const char16_t* text) {
  uint64_t function = protocol_slot(protocol, uint32_t(device_path_from_text_slot::convert_text_to_device_path));
  if (firmware_native()) return native_call(function, address_of(text));
  return call_firmware_32(low_word(function), low_word(address_of(text)), 0, 0, 0, 0, 0, 0, 0);
}

efi_status open_volume(uint64_t file_system, uint64_t* root) {
  uint64_t function = EFI_WORD(file_system, efi_simple_file_system, open_volume);
  if (firmware_native()) return native_call(function, file_system, address_of(root));
  *root = 0;
  return thunk_call(function, low_word(file_system), low_word(address_of(root)));
}

efi_status file_open(uint64_t directory, uint64_t* file, const char16_t* name) {
  uint64_t function = EFI_WORD(directory, efi_file_protocol, open);
  if (firmware_native())
    return native_call(function, directory, address_of(file), address_of(name), EFI_FILE_MODE_READ, uint64_t(0));
  *file = 0;
  return thunk_call(function, low_word(directory), low_word(address_of(file)), low_word(address_of(name)),
                    low_word(EFI_FILE_MODE_READ), high_word(EFI_FILE_MODE_READ), 0u, 0u);
}

void file_close(uint64_t file) {
  uint64_t function = EFI_WORD(file, efi_file_protocol, close);
  if (firmware_native())
    native_call(function, file);
  else
    thunk_call(function, low_word(file));
}

efi_status file_get_info(uint64_t file, file_info_buffer* buffer) {
  uint64_t function = EFI_WORD(file, efi_file_protocol, get_info);
  uint64_t size = sizeof(*buffer);
  if (firmware_native())
    return native_call(function, file, address_of(&EFI_FILE_INFO_ID), address_of(&size), address_of(buffer));
  return thunk_call(function, low_word(file), low_word(address_of(&EFI_FILE_INFO_ID)), low_word(address_of(&size)),
                    low_word(address_of(buffer)));
}

// *SIZE: in the bytes asked for, out the bytes read.
efi_status file_read(uint64_t file, uint64_t* size, uint64_t buffer) {
  uint64_t function = EFI_WORD(file, efi_file_protocol, read);
  if (firmware_native()) return native_call(function, file, address_of(size), buffer);
  *size &= 0xffffffffu;
  return thunk_call(function, low_word(file), low_word(address_of(size)), low_word(buffer));
}

// The root directory of the volume NAME lies on when it is device-path text
// (NAME then becomes the path on that volume), else of the image's own volume.
efi_status open_root_for(uint64_t loaded_image, char16_t* name, uint64_t* root) {
  if (text_to_path_protocol == 0) {
    uint64_t protocol = 0;
    if (!efi_failed(efi_locate_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol)))
      text_to_path_protocol = protocol;
  }
  uint64_t file_system = 0;
  if (text_to_path_protocol != 0) {
    uint64_t path = convert_text_to_device_path(text_to_path_protocol, name);
    uint64_t handle = 0;
    if (path != 0 && !efi_failed(efi_locate_device_path(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle)) &&
        !efi_failed(efi_handle_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system)) &&
        file_system != 0) {
      const auto* node = reinterpret_cast<const efi_device_path_node*>(path);
      if (node->type != EFI_MEDIA_DEVICE_PATH || node->sub_type != EFI_MEDIA_FILEPATH_DP) {
        stub_log(STUB_LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", node->type,
                 node->sub_type);
        return EFI_LOAD_ERROR;
      }
      uint32_t length = uint32_t(node->length[0]) | uint32_t(node->length[1]) << 8;
      uint32_t units = length > sizeof(*node) ? (length - uint32_t(sizeof(*node))) / 2 : 0;
      if (units > name_units - 1) units = name_units - 1;
      for (uint32_t i = 0; i < units; ++i) name[i] = unit_at(path + sizeof(*node), i);
      name[units] = 0;
      efi_status status = open_volume(file_system, root);
      if (efi_failed(status)) stub_log(STUB_LOG_ERROR "ERROR: Failed to open volume\n");
      return status;
    }
    file_system = 0;
  }
  uint64_t device = EFI_WORD(loaded_image, efi_loaded_image, device_handle);
  efi_status status = efi_handle_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
  if (efi_failed(status)) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = open_volume(file_system, root);
  if (efi_failed(status)) stub_log(STUB_LOG_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// Pages for BYTES: below the soft limit when it is the lower one and has room,
// else below the hard limit.
efi_status allocate_for_files(uint64_t bytes, uint64_t* address, uint64_t soft_limit, uint64_t hard_limit) {
  if (soft_limit < hard_limit) {
    efi_status status = alloc_pages_under(bytes, address, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return alloc_pages_under(bytes, address, hard_limit);
}

struct file_load {
  uint64_t allocation;        // 0 while none
  uint64_t allocation_bytes;  // the size it was allocated with
  uint64_t total;             // bytes loaded so far
  uint64_t piece;             // bytes asked for per Read
};

// Appends the file NAME (a path on the volume of ROOT) to LOAD.
efi_status append_file(uint64_t root, file_info_buffer* buffer, file_load* load, uint64_t soft_limit,
                       uint64_t hard_limit) {
  uint64_t file = 0;
  efi_status status = file_open(root, &file, buffer->name);
  if (efi_failed(status)) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to open file: %ls\n", buffer->name);
    return status;
  }
  status = file_get_info(file, buffer);
  if (efi_failed(status)) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to get file info\n");
    file_close(file);
    return status;
  }
  uint64_t file_size = buffer->info.file_size;
  // A size that would wrap the page-rounded total cannot be allocated anyway.
  if (file_size > ~uint64_t(0) - page_mask - load->total) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
    file_close(file);
    return EFI_OUT_OF_RESOURCES;
  }
  uint64_t new_total = load->total + file_size;
  if (((new_total + page_mask) & ~page_mask) > ((load->total + page_mask) & ~page_mask)) {
    uint64_t grown = 0;
    status = allocate_for_files(new_total, &grown, soft_limit, hard_limit);
    if (efi_failed(status)) {
      stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
      file_close(file);
      return status;
    }
    if (load->allocation != 0) {
      memcpy(reinterpret_cast<void*>(grown), reinterpret_cast<const void*>(load->allocation), load->total);
      release_pages(load->allocation_bytes, load->allocation);
    }
    load->allocation = grown;
    load->allocation_bytes = new_total;
  }

  uint64_t position = load->allocation + load->total;
  uint64_t remaining = file_size;
  while (remaining != 0) {
    uint64_t asked = remaining < load->piece ? remaining : load->piece;
    uint64_t count = asked;
    status = file_read(file, &count, position);
    // A Read that delivers nothing (or more than asked) before the announced
    // size is reached would never finish the file.
    if (!efi_failed(status) && (count == 0 || count > asked)) status = EFI_LOAD_ERROR;
    if (efi_failed(status)) {
      stub_log(STUB_LOG_ERROR "ERROR: Failed to read file\n");
      file_close(file);
      return status;
    }
    position += count;
    remaining -= count;
  }
  file_close(file);
  load->total = new_total;
  return EFI_SUCCESS;
}

}  // namespace

efi_status read_files_named_by_option(uint64_t loaded_image, const char16_t* option, uint64_t option_bytes,
                                      uint64_t soft_limit, uint64_t hard_limit, uint64_t* base, uint64_t* size) {
  if (base == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t options = 0;
  uint32_t options_size = 0;
  read_load_options(loaded_image, &options, &options_size);
  strip_load_option_wrapper(&options, &options_size);
  uint64_t units = options != 0 ? options_size / 2 : 0;
  uint64_t option_units = option_bytes / 2;

  file_load load = {0, 0, 0, stub_nochunk ? ~uint64_t(0) : initrd_read_piece};
  file_info_buffer buffer;
  efi_status status = EFI_SUCCESS;
  uint64_t position = 0;
  // A match counts only when at least one unit follows it.
  while (position + option_units < units) {
    if (memcmp(reinterpret_cast<const void*>(options + 2 * position), option, option_bytes) != 0) {
      ++position;
      continue;
    }
    uint64_t at = position + option_units;
    while (at < units && (unit_at(options, at) == '/' || unit_at(options, at) == '\\')) ++at;
    uint32_t length = 0;
    while (length < name_units - 1 && at < units) {
      uint16_t unit = unit_at(options, at);
      if (unit == 0 || unit == '\n' || unit == ' ') break;
      buffer.name[length++] = unit;
      ++at;
    }
    buffer.name[length] = 0;
    // Behind the delimiter, or behind the last copied unit.
    position = length < name_units - 1 && at < units ? at + 1 : at;

    uint64_t root = 0;
    status = open_root_for(loaded_image, buffer.name, &root);
    if (efi_failed(status)) break;
    for (uint32_t i = 0; buffer.name[i] != 0; ++i)
      if (buffer.name[i] == '/') buffer.name[i] = '\\';
    status = append_file(root, &buffer, &load, soft_limit, hard_limit);
    file_close(root);
    if (efi_failed(status)) break;
  }
  if (efi_failed(status)) {
    // Every page taken so far, whether or not a byte was read into it yet.
    release_pages(load.allocation_bytes, load.allocation);
    return status;
  }
  *base = load.allocation;
  *size = load.total;
  return load.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}

}  // namespace boot::efi
