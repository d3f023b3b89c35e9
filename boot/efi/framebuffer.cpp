/*
 * Chooses a graphics output, switches it to the mode asked for in fb_request and records the
 * resulting framebuffer and EDID for the kernel. configure_framebuffer drives this: it picks a
 * handle, lets target_mode settle on a mode number, sets that mode if it differs from the current
 * one, and then fills the caller's records. Searching, picking the largest mode and listing share
 * one loop, gop_scan_modes, which takes a match function and a value for it. The description is
 * read from the firmware's mode record, so it has to come after the switch.
 */
#include "efi/framebuffer.h"

#include <stddef.h>

#include "decompressor/memory.h"
#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/framebuffer_options.h"
#include "efi/key_wait.h"
#include "efi/stub_console.h"

namespace boot::efi {

namespace {

constexpr uint8_t display_kind_efi = 0x70;
constexpr uint32_t capability_64bit_base = 2;
constexpr uint32_t capability_skip_quirks = 1;
constexpr uint32_t edid_bytes = 128;
constexpr uint64_t list_wait_microseconds = 10000000;

// Formats 0 to 2 describe a linear framebuffer; Blt-only and unknown ones do not.
bool usable_format(uint32_t format) { return static_cast<int32_t>(format) <= 2; }

uint64_t gop_mode_record(uint64_t graphics_output) {
  return protocol_slot(graphics_output, static_cast<uint32_t>(graphics_output_slot::mode));
}
// The info member is a pointer, so its offset and width depend on the firmware; the structure it
// points to is read the same way in both cases.
const efi_graphics_mode_information* mode_info(uint64_t mode) {
  return reinterpret_cast<const efi_graphics_mode_information*>(EFI_WORD(mode, efi_graphics_output_mode, info));
}
// MaxMode and Mode lie at the same places in both widths.
uint32_t max_mode_of(uint64_t mode) { return reinterpret_cast<const efi_graphics_output_mode_64*>(mode)->max_mode; }
uint32_t current_mode_of(uint64_t mode) { return reinterpret_cast<const efi_graphics_output_mode_64*>(mode)->mode; }
// EFI_WORD would read just 32 bits on 32-bit firmware, while UEFI defines this physical address as
// 64 bits wide in both layouts.
uint64_t frame_buffer_base_of(uint64_t mode) {
  if (firmware_native()) return reinterpret_cast<const efi_graphics_output_mode_64*>(mode)->frame_buffer_base;
  return reinterpret_cast<const efi_graphics_output_mode_32*>(mode)->frame_buffer_base;
}

// On success the firmware allocates the info block and the caller frees it. 32-bit firmware writes
// four bytes into each 64-bit result, so the thunk path clears both first to leave the upper
// halves zero. It passes their addresses as 32-bit words, so both variables must lie below 4 GiB.
efi_status gop_query_mode(uint64_t graphics_output, uint32_t mode, uint64_t* size, uint64_t* info) {
  uint64_t function = protocol_slot(graphics_output, static_cast<uint32_t>(graphics_output_slot::query_mode));
  if (firmware_native()) return native_call(function, graphics_output, mode, address_of(size), address_of(info));
  *size = 0;
  *info = 0;
  return thunk_call(function, low_word(graphics_output), mode, low_word(address_of(size)),
                    low_word(address_of(info)));
}

efi_status gop_set_mode(uint64_t graphics_output, uint32_t mode) {
  uint64_t function = protocol_slot(graphics_output, static_cast<uint32_t>(graphics_output_slot::set_mode));
  if (firmware_native()) return native_call(function, graphics_output, mode);
  return thunk_call(function, low_word(graphics_output), mode);
}

// The bitmask name is empty because mode_print_entry prints the depth in its place: a line ends in
// "-32" for a 32-bit mask and in "-bgr" for a fixed format.
const char* format_name(uint32_t format) {
  switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor: return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor: return "bgr";
    case PixelBitMask: return "";
    case PixelBltOnly: return "blt";
    default: return "xxx";
  }
}

// The mode list, then a wait for a key (or ten seconds).
void list_modes(uint64_t graphics_output, uint32_t current) {
  stub_log("Available graphics modes are 0-%u\n", max_mode_of(gop_mode_record(graphics_output)) - 1);
  conout_write_utf8("  * = current mode\n  - = unusable mode\n");
  // mode_print_entry returns false for each mode, so the scan runs through the whole list and its
  // result is of no use here.
  gop_scan_modes(graphics_output, mode_print_entry, current);
  conout_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key key = {};
  efi_status status = await_key_with_timeout(list_wait_microseconds, &key);
  // A timeout is a normal end of the wait. On other errors the key wait may have returned at once,
  // so a plain stall keeps the list on screen.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log(STUB_LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    efi_stall(list_wait_microseconds);
  }
}

// Falls back to the current mode on every failure, so a bad request costs a log message and not
// the display. The current mode itself is accepted without a query.
uint32_t requested_mode_number(uint64_t graphics_output, uint32_t current, uint32_t max_mode) {
  uint32_t requested = fb_request.mode_or_width;
  if (requested == current) return current;
  if (requested >= max_mode) {
    stub_log(STUB_LOG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  uint64_t size = 0, info = 0;
  efi_status status = gop_query_mode(graphics_output, requested, &size, &info);
  uint32_t target = current;
  if (efi_failed(status) || info == 0) {
    stub_log(STUB_LOG_ERROR "ERROR: Couldn't get mode information\n");
  } else if (!usable_format(reinterpret_cast<const efi_graphics_mode_information*>(info)->pixel_format)) {
    stub_log(STUB_LOG_ERROR "ERROR: Invalid PixelFormat\n");
  } else {
    target = requested;
  }
  // Only a successful query hands out a block to give back.
  if (!efi_failed(status) && info != 0) efi_free_pool(info);
  return target;
}

// The mode the request asks for, or the current one.
uint32_t target_mode(uint64_t graphics_output) {
  uint64_t mode = gop_mode_record(graphics_output);
  uint32_t current = current_mode_of(mode);
  switch (fb_request.kind) {
    case fb_request_mode:
      return requested_mode_number(graphics_output, current, max_mode_of(mode));
    case fb_request_resolution:
      // Tested first so that a lower-numbered mode with the same properties does not cause a
      // needless switch. In the scan below, current is the result when nothing matches.
      if (mode_fits_request(mode_info(mode), current, 0)) return current;
      return gop_scan_modes(graphics_output, mode_fits_request, current);
    case fb_request_auto: {
      largest_mode_choice choice = {};
      // The address of choice travels as the scan's value. The tracker never reports a match, so
      // the answer is in choice and the return value, a truncated address, is ignored.
      gop_scan_modes(graphics_output, mode_track_largest, address_of(&choice));
      return choice.mode;  // mode 0 when no mode qualified
    }
    case fb_request_list:
      list_modes(graphics_output, current);
      return current;
    default:
      return current;
  }
}

void describe_mode(uint64_t graphics_output, screen_info* screen) {
  uint64_t mode = gop_mode_record(graphics_output);
  const efi_graphics_mode_information* info = mode_info(mode);
  uint64_t base = frame_buffer_base_of(mode);
  screen->display_kind = display_kind_efi;
  screen->frame_width = static_cast<uint16_t>(info->horizontal_resolution);
  screen->frame_height = static_cast<uint16_t>(info->vertical_resolution);
  screen->frame_base = low_word(base);
  screen->frame_base_high = high_word(base);
  // Capability bits are added to those already set, so the caller must pass a screen_info whose
  // field holds a meaningful value.
  if (high_word(base) != 0) screen->frame_capabilities |= capability_64bit_base;
  screen->frame_pages = 1;
  uint32_t line_bytes;
  if (info->pixel_format == PixelBitMask) {
    const efi_pixel_bitmask& masks = info->pixel_information;
    mask_shift_and_width(masks.red_mask, &screen->red_shift, &screen->red_bits);
    mask_shift_and_width(masks.green_mask, &screen->green_shift, &screen->green_bits);
    mask_shift_and_width(masks.blue_mask, &screen->blue_shift, &screen->blue_bits);
    mask_shift_and_width(masks.reserved_mask, &screen->pad_shift, &screen->pad_bits);
    // Adds up the channel widths, padding included: 5 + 6 + 5 + 0 gives a depth of 16, and 1024
    // pixels per scan line then take 2048 bytes.
    screen->frame_depth =
        static_cast<uint16_t>(screen->red_bits + screen->green_bits + screen->blue_bits + screen->pad_bits);
    line_bytes = (uint32_t(screen->frame_depth) * info->pixels_per_scan_line) / 8;
  } else {
    screen->red_bits = screen->green_bits = screen->blue_bits = screen->pad_bits = 8;
    screen->green_shift = 8;
    screen->pad_shift = 24;
    bool rgb = info->pixel_format == PixelRedGreenBlueReserved8BitPerColor;
    // Green and padding sit at bits 8 and 24 in both fixed formats; just red and blue trade places
    // between bits 0 and 16.
    screen->red_shift = rgb ? 0 : 16;
    screen->blue_shift = rgb ? 16 : 0;
    screen->frame_depth = 32;
    // Uses the scan line's pixel count and not the visible width, as firmware may pad lines: 1366
    // visible pixels in a line of 1376 give 5504 bytes.
    line_bytes = info->pixels_per_scan_line * 4;
  }
  screen->frame_line_bytes = static_cast<uint16_t>(line_bytes);
  screen->frame_capabilities |= capability_skip_quirks;
  screen->frame_size = uint32_t(screen->frame_height) * uint32_t(screen->frame_line_bytes);
}

// The first 128 bytes of the active EDID, else the discovered one; zeros when
// neither exists or it is short.
void copy_edid(uint64_t handle, uint8_t* edid) {
  uint64_t protocol = 0;
  // The discovered EDID is tried when the active protocol is absent, not when the active EDID is
  // too short; that case ends in zeros.
  if (efi_failed(efi_handle_protocol(handle, EFI_EDID_ACTIVE_PROTOCOL_GUID, &protocol)) &&
      efi_failed(efi_handle_protocol(handle, EFI_EDID_DISCOVERED_PROTOCOL_GUID, &protocol)))
    protocol = 0;
  uint32_t size = 0;
  uint64_t bytes = 0;
  if (protocol != 0) {
    size = reinterpret_cast<const efi_edid_protocol_64*>(protocol)->size_of_edid;  // same place in both widths
    bytes = EFI_WORD(protocol, efi_edid_protocol, edid);
  }
  if (bytes != 0 && size >= edid_bytes)
    memcpy(edid, reinterpret_cast<const void*>(bytes), edid_bytes);
  else
    memset(edid, 0, edid_bytes);
}

}  // namespace

// Fixed formats count as 32 bits. For a bitmask the result spans the lowest to the highest bit of
// all masks together: 0xf800, 0x07e0 and 0x001f combine to 0xffff, so 16. Unused bits between
// channels would be counted too.
uint8_t bitmask_depth(uint32_t format, const efi_pixel_bitmask& masks) {
  if (format != PixelBitMask) return 32;
  uint32_t all = masks.red_mask | masks.green_mask | masks.blue_mask | masks.reserved_mask;
  uint8_t shift, width;
  mask_shift_and_width(all, &shift, &width);
  return width;
}

// Takes the mask as one contiguous run of bits: 0x07e0 has its lowest bit at 5 and its highest at
// 10, giving shift 5 and width 6.
void mask_shift_and_width(uint32_t mask, uint8_t* shift, uint8_t* width) {
  // The bit-scan builtins below are undefined for 0, and a channel may well have no mask, such as
  // the padding of a 16-bit mode.
  if (mask == 0) {
    *shift = 0;
    *width = 0;
    return;
  }
  uint32_t low = static_cast<uint32_t>(__builtin_ctz(mask));
  uint32_t high = 31 - static_cast<uint32_t>(__builtin_clz(mask));
  *shift = static_cast<uint8_t>(low);
  *width = static_cast<uint8_t>(high + 1 - low);
}

// Returns the first mode that match accepts. The value serves twice: it is handed to match and,
// narrowed to 32 bits, is the result when no mode is accepted.
uint32_t gop_scan_modes(uint64_t graphics_output, mode_match_function match, uint64_t value) {
  uint32_t max_mode = max_mode_of(gop_mode_record(graphics_output));
  for (uint32_t mode = 0; mode < max_mode; ++mode) {
    uint64_t size = 0, info = 0;
    // A mode that cannot be queried is passed over and does not end the scan.
    if (efi_failed(gop_query_mode(graphics_output, mode, &size, &info)) || info == 0) continue;
    bool matched = match(reinterpret_cast<const efi_graphics_mode_information*>(info), mode, value);
    // Freed before the result is looked at, so a match function must copy what it needs and not
    // keep the pointer.
    efi_free_pool(info);
    if (matched) return mode;
  }
  return static_cast<uint32_t>(value);
}

// A negative requested format and a requested depth of 0 each mean that any will do; width and
// height must be equal to the request.
bool mode_fits_request(const efi_graphics_mode_information* info, uint32_t, uint64_t) {
  return usable_format(info->pixel_format) && info->horizontal_resolution == fb_request.mode_or_width &&
         info->vertical_resolution == fb_request.height &&
         (fb_request.format < 0 || uint32_t(fb_request.format) == info->pixel_format) &&
         (fb_request.depth == 0 || fb_request.depth == bitmask_depth(info->pixel_format, info->pixel_information));
}

// Expects a largest_mode_choice zeroed before the scan. A larger area wins and depth decides
// between equal areas; on a full tie the earlier mode stays. 1920x1080 (2073600 pixels) thus beats
// 1280x1024 (1310720) whatever their depths.
bool mode_track_largest(const efi_graphics_mode_information* info, uint32_t mode, uint64_t value) {
  if (!usable_format(info->pixel_format)) return false;
  largest_mode_choice* choice = reinterpret_cast<largest_mode_choice*>(value);
  uint32_t area = info->horizontal_resolution * info->vertical_resolution;
  uint8_t depth = bitmask_depth(info->pixel_format, info->pixel_information);
  if (area > choice->area || (area == choice->area && depth > choice->depth)) *choice = {mode, area, depth};
  return false;
}

// Here the value is the current mode's number, which gets the asterisk.
bool mode_print_entry(const efi_graphics_mode_information* info, uint32_t mode, uint64_t value) {
  uint32_t format = info->pixel_format;
  // Only PixelBitMask lines show a depth: precision 0 prints a zero as nothing.
  uint8_t depth = format == PixelBitMask ? bitmask_depth(format, info->pixel_information) : 0;
  stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == uint32_t(value) ? '*' : ' ',
           static_cast<int32_t>(format) >= 3 ? '-' : ' ', info->horizontal_resolution, info->vertical_resolution,
           format_name(format), depth);
  return false;
}

// Either pointer may be null to leave out that record. An error is returned just when no usable
// graphics output is found; a failed mode switch still ends in success.
efi_status configure_framebuffer(screen_info* screen, uint8_t* edid) {
  uint64_t count = 0, handles = 0;
  efi_status status = efi_locate_handle_buffer(ByProtocol, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &count, &handles);
  if (efi_failed(status)) return status;

  // The first usable handle with console output, else the first usable one.
  uint64_t chosen_handle = 0, chosen = 0, first_handle = 0, first = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // The firmware's handle array holds pointer-width elements, 8 bytes apart on 64-bit firmware
    // and 4 on 32-bit.
    uint64_t handle = firmware_word(handles, uint32_t(i * 8), uint32_t(i * 4));
    uint64_t graphics_output = 0;
    if (efi_failed(efi_handle_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &graphics_output)) ||
        graphics_output == 0)
      continue;
    uint64_t mode = gop_mode_record(graphics_output);
    if (mode == 0 || mode_info(mode) == nullptr || !usable_format(mode_info(mode)->pixel_format)) continue;
    uint64_t console_out = 0;
    // Presence of the protocol is what counts; the interface itself is not used. The break lets
    // this handle win over a usable one remembered earlier.
    if (!efi_failed(efi_handle_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &console_out))) {
      chosen_handle = handle;
      chosen = graphics_output;
      break;
    }
    if (first == 0) {
      first_handle = handle;
      first = graphics_output;
    }
  }
  if (chosen == 0) {
    chosen_handle = first_handle;
    chosen = first;
  }
  if (chosen == 0) {
    efi_free_pool(handles);
    return EFI_NOT_FOUND;
  }

  uint32_t current = current_mode_of(gop_mode_record(chosen));
  uint32_t target = target_mode(chosen);
  // After a failed switch the code goes on, and describe_mode records whatever mode the firmware
  // then reports.
  if (target != current && efi_failed(gop_set_mode(chosen, target)))
    stub_log(STUB_LOG_ERROR "ERROR: Failed to set requested mode\n");

  if (screen) describe_mode(chosen, screen);
  if (edid) copy_edid(chosen_handle, edid);
  // The handle buffer belongs to this function and is released here and on the not-found path
  // above; the EDID lookup needs just the chosen handle's value, copied out earlier.
  efi_free_pool(handles);
  return EFI_SUCCESS;
}

}  // namespace boot::efi
