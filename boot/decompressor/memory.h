// Memory and string routines of the loader (the image has no C library).
// They follow the customary contracts except: memcmp/bcmp answer 0 or 1, strncmp
// answers -1, 0 or 1, and memcpy copies backwards, with a warning, when the
// destination starts inside the source.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot {

void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
int bcmp(const void* a, const void* b, size_t n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
char* strstr(const char* haystack, const char* needle);
char* strchr(const char* s, int c);

}  // namespace boot
