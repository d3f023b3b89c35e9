// Read-only scanners over the kernel command line in place. A word is a run of
// bytes above 0x20; every byte from 0x01 to 0x20 separates words and the NUL
// ends the line. A scan stops at the NUL or 64 KiB past the start rounded down
// to 16 bytes, whichever comes first.
#pragma once

#include <stdint.h>

namespace boot {

inline constexpr uint64_t command_line_scan_window = 0x10000;
inline constexpr uint64_t command_line_scan_alignment = 16;

// The block's command-line address; 0 when there is none.
uint64_t command_line_address();

// Length of the value of the last "option=value" word, of which at most
// size - 1 bytes and a NUL are stored in buffer; -1 when absent (the buffer
// then holds just the NUL) or when the address is 0 (the buffer is untouched).
int scan_option_value(uint64_t command_line, const char* option, char* buffer, int32_t size);

// 1-based position of the first word equal to word; 0 when absent, -1 when
// the address is 0.
int scan_option_word(uint64_t command_line, const char* word);

int find_option_value(const char* option, char* buffer, int32_t size);
int find_option_word(const char* word);

}  // namespace boot
