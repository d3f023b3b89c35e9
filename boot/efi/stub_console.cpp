#include "efi/stub_console.h"

#include <stdarg.h>
#include <stddef.h>

#include "arch/cpu.h"
#include "decompressor/console.h"
#include "decompressor/memory.h"
#include "efi/boot_services.h"
#include "efi/stub_format.h"

namespace boot::efi {

// Initialised data on purpose: the hand-over entries clear the zero-initialised
// data, and a threshold of 0 there would drop every levelled message.
int32_t stub_loglevel = default_stub_loglevel;

namespace {

constexpr char log_prefix[] = "EFI stub: ";
constexpr char truncated_notice[] = "[Message truncated]\n";
constexpr uint64_t log_buffer_size = 256;
constexpr int32_t longest_log_text = log_buffer_size - 1;
constexpr uint32_t staging_units = 128;
// A step appends at most two units (CR LF, or a surrogate pair), and one more
// is kept for the terminator.
constexpr uint32_t staging_flush_above = staging_units - 3;
constexpr char marker_byte = '\x01';
constexpr char continuation_marker = 'c';
constexpr int32_t no_level = -1;

constexpr uint64_t fatal_buffer_size = 1024;
// Zero-initialised data: one message, written only on the way to a halt.
char fatal_message[fatal_buffer_size];

int32_t message_level(const char* format) {
  if (format[0] == marker_byte && format[1] >= '0' && format[1] <= '7') return format[1] - '0';
  return no_level;
}

bool has_marker(const char* format) {
  return format[0] == marker_byte && ((format[1] >= '0' && format[1] <= '7') || format[1] == continuation_marker);
}

uint32_t leading_ones(uint8_t byte) {
  uint32_t count = 0;
  for (uint8_t bit = 0x80; bit != 0 && (byte & bit); bit >>= 1) ++count;
  return count;
}

bool is_continuation(uint8_t byte) { return byte >= 0x80 && byte <= 0xbf; }

struct decoded_character {
  uint32_t code_point;
  uint32_t length;  // bytes consumed
};

// One character at TEXT. Only a well-formed sequence of two to four bytes is
// decoded; anything else is that one byte taken as its own code point.
decoded_character decode_utf8(const uint8_t* text) {
  const decoded_character single{text[0], 1};
  uint32_t length = leading_ones(text[0]);
  if (length < 2 || length > 4) return single;
  uint32_t code_point = text[0] & ((1u << (8 - length)) - 1);
  for (uint32_t i = 1; i < length; ++i) {
    if (!is_continuation(text[i])) return single;  // also stops at the NUL
    code_point = (code_point << 6) | (text[i] & 0x3f);
  }
  if (code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) return single;
  uint32_t shortest = 1 + (code_point > 0x7f) + (code_point > 0x7ff) + (code_point > 0xffff);
  if (length != shortest) return single;  // an over-long form
  return {code_point, length};
}

}  // namespace

void conout_write_utf16(const char16_t* text) { efi_output_string(text); }

void conout_write_utf8(const char* text) {
  const uint8_t* at = reinterpret_cast<const uint8_t*>(text);
  char16_t staging[staging_units];
  uint32_t count = 0;
  while (*at != 0) {
    if (*at == '\n') {
      staging[count++] = u'\r';
      staging[count++] = u'\n';
      ++at;
    } else {
      decoded_character ch = decode_utf8(at);
      at += ch.length;
      if (ch.code_point > 0xffff) {
        staging[count++] = char16_t(0xd7c0 + (ch.code_point >> 10));
        staging[count++] = char16_t(0xdc00 + (ch.code_point & 0x3ff));
      } else {
        staging[count++] = char16_t(ch.code_point);
      }
    }
    if (*at == 0 || count > staging_flush_above) {
      staging[count] = 0;
      conout_write_utf16(staging);
      count = 0;
    }
  }
}

int32_t stub_log(const char* format, ...) {
  int32_t level = message_level(format);
  if (level != no_level && stub_loglevel <= level) return 0;
  if (level != no_level) conout_write_utf8(log_prefix);
  const char* text = has_marker(format) ? format + 2 : format;

  char message[log_buffer_size];
  va_list arguments;
  va_start(arguments, format);
  int32_t length = stub_vformat(message, sizeof message, text, arguments);
  va_end(arguments);
  conout_write_utf8(message);
  if (length > longest_log_text) {
    conout_write_utf8(truncated_notice);
    return -1;
  }
  return length;
}

void exit_to_firmware(uint64_t image_handle, efi_status status) {
  efi_exit(image_handle, status);
  arch::halt_forever();
}

void report_decompress_failure(const char* message) {
  stub_log(STUB_LOG_WARNING "WARNING: Decompression failed: %s\n", message);
}

void fatal_format_halt(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  stub_vformat(fatal_message, fatal_buffer_size, format, arguments);
  va_end(arguments);
  size_t length = strlen(fatal_message);
  if (length != 0 && fatal_message[length - 1] == '\n') fatal_message[length - 1] = '\0';
  fatal_error(fatal_message);
}

}  // namespace boot::efi
