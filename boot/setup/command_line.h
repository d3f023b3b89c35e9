// Scanners over the kernel command line, read in place through a segment: the
// line at linear address L is reached as (L >> 4):(L & 0xf), so a scan ends at
// the end of that 64 KiB segment. Only for a command line below 1 MiB; callers
// test that first (command_line_readable).
#pragma once

#include <stdint.h>

namespace boot::setup {

inline constexpr uint32_t real_mode_limit = 0xfffff;

// The block's cmdline_address.
uint32_t command_line_address();
// Below 1 MiB, where real mode reaches it.
bool command_line_readable(uint32_t linear);

// Length of the value of the last "option=value" word (at most size - 1 bytes
// and a NUL stored); -1 when absent or when the address is 0.
int scan_option_value(uint32_t linear, const char* option, char* buffer, int32_t size);
// 1-based position of the first word equal to word; 0 when absent, -1 when the
// address is 0.
int scan_option_word(uint32_t linear, const char* word);

// A word option as the setup program's callers see it: present when found, and
// also when the command line cannot be read (at or above 1 MiB, or none).
bool option_word_present(const char* word);

}  // namespace boot::setup
