// Test helpers: hand a command line to the block, and a mapped region whose end
// is followed by an inaccessible page, so that any read past the bytes a scanner
// may look at ends the test with a fault.
#pragma once

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "boot/boot_params.h"

namespace test {

inline uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

inline void set_command_line(boot::boot_params& block, uint64_t address) {
  block.header_copy.cmdline_address = uint32_t(address);
  block.cmdline_address_high = uint32_t(address >> 32);
}

struct guarded_region {
  size_t size = 0;  // accessible bytes; a PROT_NONE page follows
  char* base = nullptr;

  explicit guarded_region(size_t accessible_bytes) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size = (accessible_bytes + page - 1) / page * page;
    void* mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    base = static_cast<char*>(mapping);
    mprotect(base + size, page, PROT_NONE);
  }
  ~guarded_region() {
    if (base) munmap(base, size + size_t(sysconf(_SC_PAGESIZE)));
  }
  guarded_region(const guarded_region&) = delete;
  guarded_region& operator=(const guarded_region&) = delete;

  char* guard() const { return base + size; }

  // Copies text (without its NUL) so that it ends right at the guard page.
  char* place_at_end(const std::string& text) const {
    char* start = guard() - text.size();
    text.copy(start, text.size());
    return start;
  }
};

}  // namespace test
