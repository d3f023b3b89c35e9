// The stub's output channel and its ways out: levelled messages on the firmware's
// text console (UTF-8 turned into UTF-16, a carriage return before each line
// feed), the Exit service, and a formatted stop on the decompressor's console.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

// Level markers that open a message: the byte 0x01, then the level digit. Split
// from the text that follows, so that no hex escape swallows its first letters.
#define STUB_LOG_ERROR "\x01" "3"
#define STUB_LOG_WARNING "\x01" "4"
#define STUB_LOG_INFO "\x01" "6"
#define STUB_LOG_DEBUG "\x01" "7"
// A continuation of the previous message: no level, no prefix.
#define STUB_LOG_CONTINUATION "\x01" "c"

namespace boot::efi {

// A levelled message is printed only when its level is below this threshold;
// the stub's options lower it for "quiet" and raise it for "efi=debug".
extern int32_t stub_loglevel;
inline constexpr int32_t default_stub_loglevel = 5;

// Prints one message. Returns 0 when its level dropped it, -1 when it was cut
// to 255 bytes, else the number of bytes formatted (the prefix not counted).
int32_t stub_log(const char* format, ...);

// ConOut's OutputString; the status is not looked at.
void conout_write_utf16(const char16_t* text);
// UTF-8 text through conout_write_utf16, in pieces of at most 127 units. Bytes
// that are no valid UTF-8 show as the character of the same value.
void conout_write_utf8(const char* text);

// The Exit service with STATUS; halts should Exit come back.
[[noreturn]] void exit_to_firmware(uint64_t image_handle, efi_status status);

// The error callback the stub hands to the kernel unpacker.
void report_decompress_failure(const char* message);

// Formats, then stops in fatal_error on the decompressor's console (silent on
// the UEFI road, where that console is never set up).
[[noreturn]] void fatal_format_halt(const char* format, ...);

}  // namespace boot::efi
