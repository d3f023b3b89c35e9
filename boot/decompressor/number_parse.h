// Number parsers: no white space is skipped; digits are 0-9, A-F and a-f only.
#pragma once

#include <stdint.h>

namespace boot {

uint64_t simple_strtoull(const char* s, char** end, uint32_t base);
int64_t simple_strtol(const char* s, char** end, uint32_t base);
// 0 on success (result written), -22 for a malformed number, -34 on overflow.
int boot_kstrtoul(const char* s, uint32_t base, uint64_t* result);

}  // namespace boot
