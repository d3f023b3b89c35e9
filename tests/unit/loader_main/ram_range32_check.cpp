// The 32-bit head's memory-map routine, run natively as a 32-bit freestanding
// host program over the shared table of maps. Prints each disagreement and
// exits with their number.
#include "memory_map_cases.h"

// Being freestanding, the program links no C library, yet the compiler may itself emit calls to
// memset and memcpy, so both need unmangled definitions here.
extern "C" void* memset(void* to, int value, unsigned long count) {
  auto* bytes = static_cast<unsigned char*>(to);
  while (count--) *bytes++ = static_cast<unsigned char>(value);
  return to;
}

extern "C" void* memcpy(void* to, const void* from, unsigned long count) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  while (count--) *out++ = *in++;
  return to;
}

namespace {

// An entry is packed: 8 bytes of base, 8 of length, 4 of type. Entry 128 thus starts at 0x2d0 +
// 128 * 20 = 0xcd0, still inside the 4096-byte block.
constexpr unsigned map_count_offset = 0x1e8, map_offset = 0x2d0, entry_size = 20;

void write_text(const char* text) {
  unsigned length = 0;
  while (text[length] != '\0') ++length;
  long ignored;
  asm volatile("int $0x80" : "=a"(ignored) : "a"(4), "b"(1), "c"(text), "d"(length) : "memory");
}

[[noreturn]] void exit_with(unsigned status) {
  asm volatile("int $0x80" : : "a"(1), "b"(status));
  __builtin_unreachable();
}

// Stores the value low byte first, the order x86 reads it in.
void put(unsigned char* at, unsigned long long value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

alignas(16) unsigned char block[4096];

// EAX = start, EDX = length, ESI = block; EBX, ECX, EDX, EDI must come back unchanged.
bool usable(unsigned start, unsigned length, bool& clobbered) {
  // Distinct patterns let a swapped or overwritten register show up; EDX carries the length, so
  // that is the value it must return with.
  unsigned result, b = 0x11111111, c = 0x22222222, d = length, di = 0x44444444;
  asm volatile("call ram_range_usable32"
               : "=a"(result), "+b"(b), "+c"(c), "+d"(d), "+D"(di)
               : "a"(start), "S"(block)
               : "memory", "cc");
  clobbered = b != 0x11111111 || c != 0x22222222 || d != length || di != 0x44444444;
  return result != 0;
}

}  // namespace

// Entered straight from the kernel with no return address on the stack, so it must end through
// exit_with.
extern "C" [[noreturn]] void _start() {
  unsigned failures = 0;
  for (const memory_map_cases::map_case& c : memory_map_cases::cases) {
    memset(block, 0, sizeof block);
    block[map_count_offset] = static_cast<unsigned char>(c.first + c.count);
    for (unsigned i = 0; i < c.count; ++i) {
      unsigned char* e = block + map_offset + (c.first + i) * entry_size;
      put(e, c.entries[i].base, 8);
      put(e + 8, c.entries[i].length, 8);
      put(e + 16, c.entries[i].type, 4);
    }
    bool clobbered;
    // The table's starts and lengths each fit in 32 bits, but their sum may not: the range across
    // 4 GiB starts at 0xffc75000.
    bool answer = usable(static_cast<unsigned>(c.start), static_cast<unsigned>(c.length), clobbered);
    if (answer != c.usable32 || clobbered) {
      write_text(clobbered ? "registers clobbered: " : answer ? "usable, expected not: " : "not usable, expected usable: ");
      write_text(c.name);
      write_text("\n");
      ++failures;
    }
  }
  write_text(failures == 0 ? "every map case agrees\n" : "some map cases disagree\n");
  // Only the low 8 bits of the status reach the parent; the table has far fewer than 256 cases, so
  // failures cannot wrap to 0.
  exit_with(failures);
}
