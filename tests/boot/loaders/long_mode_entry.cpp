/*
 * Queues copies and runs them in 32-bit mode when the head32 road is taken; for the other road the
 * array is handed on as it is. It also asks CPUID about 5-level paging.
 */
#include "long_mode_entry.h"

namespace test_loader {

bool copy_list::add(uint64_t destination, const void* source, uint32_t length) {
  if (count == capacity) return false;
  // Just the source's address is kept, so its bytes must stay unchanged until the copies run.
  items[count++] = {destination, reinterpret_cast<uint32_t>(source), length};
  return true;
}

uint64_t copy_list::highest_end() const {
  uint64_t end = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (items[i].destination + items[i].length > end) end = items[i].destination + items[i].length;
  return end;
}

void copy_list::run_in_protected_mode() const {
  for (uint32_t i = 0; i < count; ++i) {
    // Four bytes at a time: the software CPU copies wide strings much faster.
    auto* to = reinterpret_cast<uint8_t*>(uint32_t(items[i].destination));
    auto* from = reinterpret_cast<const uint8_t*>(items[i].source);
    uint32_t words = items[i].length / 4, rest = items[i].length % 4;
    // This leaves both registers behind the last whole word, where the byte copy goes on: length
    // 10 is two words and 2 bytes.
    asm volatile("rep movsl" : "+D"(to), "+S"(from), "+c"(words) : : "memory");
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(rest) : : "memory");
  }
}

bool processor_has_la57() {
  uint32_t max_leaf, ebx, ecx, edx;
  asm volatile("cpuid" : "=a"(max_leaf), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0), "c"(0));
  // Leaf 7 means something only if leaf 0 reports it as available.
  if (max_leaf < 7) return false;
  uint32_t eax;
  asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(0));
  return (ecx & (1u << 16)) != 0;
}

}  // namespace test_loader
