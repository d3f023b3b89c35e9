// Memory, string and number routines of the setup program. Contracts as the
// decompressor's, except: memcpy copies forwards only (no caller overlaps),
// simple_strtol is 32-bit, and boot_kstrtoul stores a 32-bit result and refuses
// values of 2^32 or more with -34.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot::setup {

void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
// Copies between the setup segment and any other segment.
void copy_from_far(void* dst, uint16_t src_segment, uint16_t src_offset, size_t n);
void copy_to_far(uint16_t dst_segment, uint16_t dst_offset, const void* src, size_t n);

bool is_hex_digit(char ch);
int memcmp(const void* a, const void* b, size_t n);  // 0 or 1
int bcmp(const void* a, const void* b, size_t n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);  // -1, 0 or 1
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
char* strstr(const char* haystack, const char* needle);
char* strchr(const char* s, int c);

uint64_t simple_strtoull(const char* s, char** end, uint32_t base);
int32_t simple_strtol(const char* s, char** end, uint32_t base);
// 0 (result written), -22 malformed, -34 out of range.
int boot_kstrtoul(const char* s, uint32_t base, uint32_t* result);

}  // namespace boot::setup
