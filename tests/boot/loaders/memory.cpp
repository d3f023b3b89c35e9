// The compiler may call these for struct copies and clears; there is no C library.
#include "memory.h"

#include <stdint.h>

extern "C" void* memcpy(void* destination, const void* source, size_t count) {
  auto* to = static_cast<uint8_t*>(destination);
  auto* from = static_cast<const uint8_t*>(source);
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
  return destination;
}

extern "C" void* memset(void* destination, int value, size_t count) {
  auto* to = static_cast<uint8_t*>(destination);
  asm volatile("rep stosb" : "+D"(to), "+c"(count) : "a"(value) : "memory");
  return destination;
}

extern "C" size_t strlen(const char* text) {
  size_t length = 0;
  while (text[length]) ++length;
  return length;
}
