// C names of the memory routines, for the image only: the compiler emits calls to
// them for structure copies, and the zstd library is given them. The hosted
// build uses the host C library's.
#include <stddef.h>

#include "decompressor/memory.h"

extern "C" {
void* memcpy(void* dst, const void* src, size_t n) { return boot::memcpy(dst, src, n); }
void* memmove(void* dst, const void* src, size_t n) { return boot::memmove(dst, src, n); }
void* memset(void* dst, int c, size_t n) { return boot::memset(dst, c, n); }
int memcmp(const void* a, const void* b, size_t n) { return boot::memcmp(a, b, n); }
int bcmp(const void* a, const void* b, size_t n) { return boot::bcmp(a, b, n); }
size_t strlen(const char* s) { return boot::strlen(s); }
}
