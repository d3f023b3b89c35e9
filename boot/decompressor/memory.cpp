// Memory and string routines. The compiler must not turn these loops back into
// calls to memcpy/memset (the image's C names forward here), which is why the
// build passes -fno-tree-loop-distribute-patterns. Large forward copies and
// fills use rep movsq / rep stosq; the direction flag is clear on every entry
// (the ABI guarantees it; the one place that sets it clears it again).
#include "decompressor/memory.h"

#include "decompressor/console.h"

namespace boot {

namespace {

// Eight-byte words at any alignment; may_alias lets them overlay any object.
typedef uint64_t unaligned_word __attribute__((may_alias, aligned(1)));

// The destination starts inside the source: a forward copy would overwrite
// source bytes before reading them.
bool needs_backward_copy(const void* dst, const void* src, size_t n) {
  auto d = reinterpret_cast<uintptr_t>(dst);
  auto s = reinterpret_cast<uintptr_t>(src);
  return s < d && d - s < n;
}

// Below this size the start-up cost of a string instruction outweighs it.
constexpr size_t string_instruction_threshold = 128;

// Each word is read before it is written, so a destination below an
// overlapping source is still copied correctly. rep movsq keeps that order
// (the architecture defines it as the same ascending word loop) and is what
// both hardware and software CPUs run fastest for large blocks.
void copy_forward(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t words = n / 8;
  if (n >= string_instruction_threshold) {
    asm volatile("rep movsq" : "+D"(dst), "+S"(src), "+c"(words) : : "memory");
  } else {
    for (size_t i = 0; i < words; ++i) {
      uint64_t word = *reinterpret_cast<const unaligned_word*>(src);
      *reinterpret_cast<unaligned_word*>(dst) = word;
      src += 8;
      dst += 8;
    }
  }
  for (size_t i = 0; i < n % 8; ++i) dst[i] = src[i];
}

void copy_backward(uint8_t* dst, const uint8_t* src, size_t n) {
  while (n != 0) {
    --n;
    dst[n] = src[n];
  }
}

}  // namespace

void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  if (needs_backward_copy(d, s, n))
    copy_backward(d, s, n);
  else
    copy_forward(d, s, n);
  return dst;
}

void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  if (needs_backward_copy(d, s, n)) {
    warn("Avoiding potentially unsafe overlapping memcpy()!");
    copy_backward(d, s, n);
  } else {
    copy_forward(d, s, n);
  }
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  uint8_t byte = static_cast<uint8_t>(c);
  uint64_t pattern = 0x0101010101010101ull * byte;
  size_t words = n / 8;
  if (n >= string_instruction_threshold) {
    asm volatile("rep stosq" : "+D"(d), "+c"(words) : "a"(pattern) : "memory");
  } else {
    for (size_t i = 0; i < words; ++i) {
      *reinterpret_cast<unaligned_word*>(d) = pattern;
      d += 8;
    }
  }
  for (size_t i = 0; i < n % 8; ++i) d[i] = byte;
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  auto* x = static_cast<const uint8_t*>(a);
  auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return 1;
  return 0;
}

int bcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }

int strcmp(const char* a, const char* b) {
  auto* x = reinterpret_cast<const uint8_t*>(a);
  auto* y = reinterpret_cast<const uint8_t*>(b);
  size_t i = 0;
  while (x[i] == y[i] && x[i] != 0) ++i;
  return int(x[i]) - int(y[i]);
}

int strncmp(const char* a, const char* b, size_t n) {
  auto* x = reinterpret_cast<const uint8_t*>(a);
  auto* y = reinterpret_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    if (x[i] == 0) break;
  }
  return 0;
}

size_t strlen(const char* s) {
  size_t length = 0;
  while (s[length] != '\0') ++length;
  return length;
}

// The first byte is looked at before the bound, so s must be readable even for
// max 0; beyond that nothing past s[max - 1] is read.
size_t strnlen(const char* s, size_t max) {
  if (s[0] == '\0' || max == 0) return 0;
  size_t length = 1;
  while (length < max && s[length] != '\0') ++length;
  return length;
}

char* strstr(const char* haystack, const char* needle) {
  size_t needle_length = strlen(needle);
  if (needle_length == 0) return const_cast<char*>(haystack);
  for (const char* p = haystack; *p != '\0'; ++p)
    if (*p == *needle && memcmp(p, needle, needle_length) == 0) return const_cast<char*>(p);
  return nullptr;
}

char* strchr(const char* s, int c) {
  char wanted = static_cast<char>(c);
  for (;; ++s) {
    if (*s == wanted) return const_cast<char*>(s);
    if (*s == '\0') return nullptr;
  }
}

}  // namespace boot
