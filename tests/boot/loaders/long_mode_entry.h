// How the loader enters the image's 64-bit entry: through a long mode of its own
// making, in which it first does the copies that reach above 4 GiB (or that it
// simply leaves to that mode).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace test_loader {

struct staged_copy {
  uint64_t destination;
  uint32_t source;  // in the loader's 32-bit reach
  uint32_t length;
};
static_assert(sizeof(staged_copy) == 16);

// Copies waiting for the mode that reaches their destination.
struct copy_list {
  static constexpr uint32_t capacity = 8;
  staged_copy items[capacity];
  uint32_t count = 0;
  bool add(uint64_t destination, const void* source, uint32_t length);
  uint64_t highest_end() const;
  // The head32 road: every destination lies below 4 GiB.
  void run_in_protected_mode() const;
};

struct long_mode_entry {
  uint64_t entry;       // the image's entry64
  uint64_t block;       // RSI
  uint32_t top_table;   // CR3
  uint32_t cr4_la57;    // 0, or CR4.LA57 for 5-level paging
  uint32_t copies;      // staged_copy array, done in 64-bit mode before the jump
  uint32_t copy_count;
};
// multiboot_entry.S reads these offsets.
static_assert(offsetof(long_mode_entry, entry) == 0x00);
static_assert(offsetof(long_mode_entry, block) == 0x08);
static_assert(offsetof(long_mode_entry, top_table) == 0x10);
static_assert(offsetof(long_mode_entry, cr4_la57) == 0x14);
static_assert(offsetof(long_mode_entry, copies) == 0x18);
static_assert(offsetof(long_mode_entry, copy_count) == 0x1c);

// Whether the processor offers 57-bit linear addresses (5-level paging).
bool processor_has_la57();

}  // namespace test_loader

extern "C" [[noreturn]] void enter_head64(const test_loader::long_mode_entry* entry);
