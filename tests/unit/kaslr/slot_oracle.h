// An independent account of where the kernel may go, for the memory-walk
// property test and the fuzzer: which 2 MiB-aligned addresses a brute-force
// enumeration of the same memory finds, in walk order (the usable regions in
// map order, each cut to the immovable ranges in table order, ascending within).
#pragma once

#include <stdint.h>

#include <vector>

#include "decompressor/firmware_tables.h"

namespace test {

struct walk_input {
  std::vector<boot::memory_range> usable;     // in walk order, already filtered by type
  std::vector<boot::memory_range> immovable;  // empty: no SRAT ranges known
  std::vector<boot::memory_range> avoided;    // every candidate; size 0 avoids nothing
  uint64_t minimum = 0;
  uint64_t image_size = 0;  // at most 1 GiB
  uint64_t memory_limit = 0;
  uint64_t gb_pages_to_reserve = 0;
};

// The places, each cut to the allowed window, that the walk looks at in order.
std::vector<boot::memory_range> walk_pieces(const walk_input& in);

// Every slot in walk order.
std::vector<uint64_t> enumerate_slots(const walk_input& in);

// Whether `address` is one of the slots (the check the fuzzer applies to a pick).
bool slot_is_valid(const walk_input& in, uint64_t address);

}  // namespace test
