// The C names the compiler may call for block copies and clears (image only).
#include "setup/string.h"

extern "C" {
void* memcpy(void* dst, const void* src, size_t n) { return boot::setup::memcpy(dst, src, n); }
void* memset(void* dst, int c, size_t n) { return boot::setup::memset(dst, c, n); }
}
