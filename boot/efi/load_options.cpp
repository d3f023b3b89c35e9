#include "efi/load_options.h"

#include <stddef.h>

#include "decompressor/char_class.h"
#include "efi/boot_services.h"
#include "efi/efi_types.h"
#include "efi/firmware_call.h"
#include "efi/stub_console.h"
#include "efi/stub_format.h"
#include "efi/tpm_measure.h"

namespace boot::efi {

uint8_t load_option_bug_warned;
uint8_t optional_data_warned;

namespace {

// EFI_LOAD_OPTION: u32 Attributes, u16 FilePathListLength, then the Description.
constexpr uint32_t load_option_path_length_offset = 4;
constexpr uint32_t load_option_description_offset = 6;
// LOAD_OPTION_ACTIVE, LOAD_OPTION_HIDDEN and the category field; any other bit
// (force-reconnect included) means the options are plain text.
constexpr uint32_t load_option_wrapper_attributes = 0x00001f09;
// Device-path node header: u8 Type, u8 SubType, u16 Length.
constexpr uint32_t device_path_header_size = 4;
constexpr uint8_t device_path_end_type = 0x7f;
constexpr uint8_t device_path_end_type_alias = 0xff;
constexpr uint8_t device_path_end_entire_subtype = 0xff;

// Load options are 2-byte aligned at best and the OptionalData behind a wrapper
// not even that: every field is read a byte at a time.
uint16_t read_le16(const uint8_t* bytes) { return uint16_t(bytes[0] | (bytes[1] << 8)); }
uint32_t read_le32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

bool is_end_of_entire_path(const uint8_t* node) {
  return (node[0] == device_path_end_type || node[0] == device_path_end_type_alias) &&
         node[1] == device_path_end_entire_subtype;
}

// Offset of the byte after the Description's 0 unit; 0 when it does not end
// inside SIZE.
uint32_t description_end(const uint8_t* record, uint32_t size) {
  for (uint32_t offset = load_option_description_offset; size - offset >= 2; offset += 2) {
    if (read_le16(record + offset) == 0) return offset + 2;
  }
  return 0;
}

// Offset of the byte after the end-of-entire-path node of the list at START;
// 0 when a node is malformed or the bytes run out first.
uint32_t device_path_end(const uint8_t* record, uint32_t size, uint32_t start) {
  for (uint32_t offset = start;;) {
    uint32_t remaining = size - offset;
    if (remaining < device_path_header_size) return 0;
    const uint8_t* node = record + offset;
    uint32_t length = read_le16(node + 2);
    if (length < device_path_header_size || length > remaining) return 0;
    offset += length;
    if (is_end_of_entire_path(node)) return offset;
  }
}

bool is_high_surrogate(uint16_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(uint16_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// The UTF-8 length of the command line in the SIZE bytes of UTF-16 at OPTIONS,
// as the formatter converts it: up to a 0 unit or a line feed, cut at the last
// unquoted space (or to nothing) when it would pass command_line_limit.
int32_t command_line_length(const uint8_t* options, uint32_t size) {
  uint32_t units = size / 2;
  int32_t count = 0;
  int32_t cut = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < units; ++i) {
    uint16_t unit = read_le16(options + 2 * i);
    if (unit <= 0x7f) {
      if (unit == 0 || unit == '\n') return count;
      if (unit == '"')
        quoted = !quoted;
      else if (!quoted && is_space(char(unit)))
        cut = count;
      count += 1;
    } else {
      if (is_high_surrogate(unit)) {
        // A pair cut in half by the end of the options is left out.
        if (i + 1 == units) return count;
        if (is_low_surrogate(read_le16(options + 2 * (i + 1)))) {
          count += 1;
          ++i;
        }
      }
      count += unit <= 0x7ff ? 2 : 3;
    }
    if (count > command_line_limit) {
      stub_log(STUB_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
      return cut;
    }
  }
  return count;
}

}  // namespace

void read_load_options(uint64_t loaded_image, uint64_t* options, uint32_t* size) {
  *options = EFI_WORD(loaded_image, efi_loaded_image, load_options);
  uint64_t size_offset = firmware_native() ? offsetof(efi_loaded_image_64, load_options_size)
                                           : offsetof(efi_loaded_image_32, load_options_size);
  *size = *reinterpret_cast<const volatile uint32_t*>(loaded_image + size_offset);
}

void strip_load_option_wrapper(uint64_t* options, uint32_t* size) {
  const uint8_t* record = reinterpret_cast<const uint8_t*>(*options);
  uint32_t total = *size;
  if (record == nullptr || total < load_option_description_offset) return;
  if ((read_le32(record) & ~load_option_wrapper_attributes) != 0) return;
  uint32_t path_start = description_end(record, total);
  if (path_start == 0) return;
  uint32_t path_end = device_path_end(record, total, path_start);
  if (path_end == 0) return;
  if (path_end - path_start != read_le16(record + load_option_path_length_offset)) return;

  uint32_t optional_size = total - path_end;
  *options = optional_size == 0 ? 0 : *options + path_end;
  *size = optional_size;
  if (!load_option_bug_warned) {
    load_option_bug_warned = 1;
    stub_log(STUB_LOG_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  }
  if (!optional_data_warned) {
    optional_data_warned = 1;
    stub_log(STUB_LOG_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
}

char* load_options_to_cmdline(uint64_t loaded_image) {
  uint64_t options;
  uint32_t size;
  read_load_options(loaded_image, &options, &size);
  // A size without options is firmware garbage: there is nothing to read, and
  // measuring it would read from address 0.
  if (options == 0) size = 0;
  // The raw options are measured, wrapper and all; a failure is not ours to report.
  if (size != 0) tpm_measure_tagged_data(options, size, tagged_event_load_options);
  strip_load_option_wrapper(&options, &size);

  int32_t length = options == 0 ? 0 : command_line_length(reinterpret_cast<const uint8_t*>(options), size);
  uint64_t buffer;
  if (efi_allocate_pool(EfiLoaderData, uint64_t(length) + 1, &buffer) != EFI_SUCCESS) return nullptr;
  char* line = reinterpret_cast<char*>(buffer);
  stub_format(line, uint64_t(length) + 1, "%.*ls", length, reinterpret_cast<const char16_t*>(options));
  return line;
}

}  // namespace boot::efi
