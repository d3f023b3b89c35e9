/*
 * Serves reads from a plain buffer, counting each one, and aborts the test when an address starts
 * at or past the buffer's end, 0x110000.
 */
#include "fake_low_memory.h"

#include <cstdio>
#include <cstdlib>

#include "arch/low_memory.h"

namespace fake {
uint8_t low_memory[low_memory_bytes];
uint64_t low_memory_reads;
}  // namespace fake

namespace arch {

const uint8_t* low_memory(uint64_t address) {
  if (address >= fake::low_memory_bytes) {
    std::fprintf(stderr, "fake low memory: read at %#llx\n", static_cast<unsigned long long>(address));
    std::abort();
  }
  ++fake::low_memory_reads;
  return fake::low_memory + address;
}

}  // namespace arch
